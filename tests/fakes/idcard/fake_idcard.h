// An ID-card verification API for tests and the local stack, on 127.0.0.1 over plain HTTP. It
// answers GET /idCardCert?idCard=...&name=...: a request whose "Authorization" header is not
// "APPCODE " followed by its own code is answered 401 with a JSON refusal; otherwise the answer
// for the number comes from its script (a verified match by default). Every /idCardCert request is
// counted and recorded (also over GET /requests as a JSON list). Thread-safe.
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

namespace tests::fakes::idcard {

enum class Reply {
  kVerified,       // 200 {"status":"01",...,"sex":<sex>,"birthday":...,"addrCode":...}
  kMismatch,       // 200 {"status":"02","msg":<msg>}
  kNotJSON,        // 200 an HTML page
  kNumericStatus,  // 200 {"status":1,...}
  kServerError,    // 500 {"status":"05","msg":"服务器繁忙"}
  kStall,          // no answer until Release() or the fake's end
  kHuge,           // 200 a JSON text of 5 MiB
  kCut,            // 200 a body whose connection closes after its first bytes
  kDeep,           // 200 a JSON text nested 100,000 levels deep
};

// The reply kind for a script name ("verified", "mismatch", "notjson", "numeric", "500",
// "stall", "huge", "cut").
std::expected<Reply, std::string> ReplyByName(const std::string& name);

struct Answer {
  Reply reply = Reply::kVerified;
  std::string sex = "男";      // kVerified: the "sex" text
  std::string birthday;        // kVerified: empty gives the number's "YYYYMMDD" digits
  std::string addr_code;       // kVerified: empty gives the number's first 6 characters
  std::string msg = "不一致";  // kMismatch: the "msg" text
};

// An answer from its flag form "KIND[:SEX]" (for example "verified:女", "mismatch").
std::expected<Answer, std::string> AnswerByText(const std::string& text);

struct Options {
  std::string appcode = "fake-appcode";
  uint16_t port = 0;                     // 0: a free port
  std::map<std::string, Answer> script;  // ID-card number to answer
  Answer fallback;                       // for numbers outside the script
};

struct Request {
  std::string idcard;         // the "idCard" query parameter, decoded
  std::string name;           // the "name" query parameter, decoded
  std::string authorization;  // the header as received
  std::string target;         // path and query as received
};

class FakeIdcard {
 public:
  explicit FakeIdcard(Options options = {});
  ~FakeIdcard();  // releases stalled requests, stops the server and joins it
  FakeIdcard(const FakeIdcard&) = delete;
  FakeIdcard& operator=(const FakeIdcard&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>", without the path

  // The answer for `idcard` from now on.
  void Script(const std::string& idcard, Answer answer);
  // Lets every stalled request answer (with a verified body).
  void Release();

  size_t Count() const;
  std::vector<Request> Requests() const;

 private:
  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable lib::sync::Mutex mu_;
  mutable lib::sync::CondVar cv_;
  std::map<std::string, Answer> script_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

}  // namespace tests::fakes::idcard
