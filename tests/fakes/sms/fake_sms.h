// An SMS gateway in the manner of the TOP router for tests and the local stack, on 127.0.0.1 over
// plain HTTP: it parses the form of each POST, recomputes `sign` (upper-case hex MD5 of its own
// secret, every other parameter's name and value in ascending name order, the secret again; a
// mismatch answers an `error_response` with code 25), records every request (also over
// GET /requests as a JSON list of the forms) and answers from its script. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/sync/mutex.h"

namespace httplib {
class Server;
}

namespace tests::fakes::sms {

enum class Reply {
  kSuccess,       // 200 {"alibaba_aliqin_fc_sms_num_send_response":{"result":{...,"success":true}}}
  kError,         // 200 {"error_response":{"code":15,...}}
  kSuccessFalse,  // 200 a result with "success":false
  kServerError,   // 500 "internal error"
  kStall,         // no answer until Release() or the fake's end
  kHuge,          // 200 with a body of 2 MiB
};

// The reply kind for a script name ("success", "error", "false", "500", "stall", "huge").
std::expected<Reply, std::string> ReplyByName(const std::string& name);

struct Options {
  std::string secret = "fake-sms-secret";
  uint16_t port = 0;  // 0: a free port
  Reply reply = Reply::kSuccess;
};

struct Request {
  std::map<std::string, std::string> form;
  std::string content_type;
  bool sign_ok = false;
};

class FakeSms {
 public:
  explicit FakeSms(Options options = {});
  ~FakeSms();  // releases stalled requests, stops the server and joins it
  FakeSms(const FakeSms&) = delete;
  FakeSms& operator=(const FakeSms&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>/router/rest"

  // The reply for the requests from now on.
  void SetReply(Reply reply);
  // Lets every stalled request answer (with the success body).
  void Release();

  std::vector<Request> Requests() const;
  // Waits until request number `index` (from 0) has come; the error says how many came.
  [[nodiscard]] std::expected<Request, std::string> WaitRequest(
      size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The signature that the gateway expects for `form`.
  static std::string Sign(const std::map<std::string, std::string>& form,
                          const std::string& secret);

 private:
  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar cv_;
  Reply reply_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

}  // namespace tests::fakes::sms
