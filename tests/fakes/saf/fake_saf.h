// A risk service for tests and the local stack, on 127.0.0.1 over plain HTTP: it merges query and
// form parameters, rebuilds the version-1.0 signature with its own secret (a mismatch answers 400
// {"Code":"SignatureDoesNotMatch",...}), checks Action "ExecuteRequest", Version "2019-05-21" and
// Service "risk_intelligence" (400 otherwise), counts the requests that reach the table, and
// answers by the "mobile" of ServiceParameters from its table of replies. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"

namespace httplib {
class Server;
}

namespace tests::fakes::saf {

// One canned answer.
struct Answer {
  enum class Kind {
    kScore,      // {"Code":200,"Message":"OK","Data":{"score":<score>}}
    kCode,       // {"Code":<code>,"Message":<message>,"Data":{}}
    kNoScore,    // {"Code":200,"Message":"OK","Data":{"other":1}}
    kTextScore,  // {"Code":200,"Message":"OK","Data":{"score":"<score>"}}
    kGarbage,    // 200 with a body that is no JSON
  };
  Kind kind = Kind::kScore;
  double score = 0;
  int64_t code = 200;
  std::string message;
  int64_t delay_ms = 0;  // waits this long before answering (for time-outs)

  static Answer Score(double score, int64_t delay_ms = 0) {
    return Answer{Kind::kScore, score, 200, "", delay_ms};
  }
  static Answer Code(int64_t code, std::string message) {
    return Answer{Kind::kCode, 0, code, std::move(message), 0};
  }
  static Answer NoScore() { return Answer{Kind::kNoScore, 0, 200, "", 0}; }
  static Answer TextScore(double score) { return Answer{Kind::kTextScore, score, 200, "", 0}; }
  static Answer Garbage() { return Answer{Kind::kGarbage, 0, 200, "", 0}; }
};

struct Options {
  std::string access_key_id = "fake-id";
  std::string access_key_secret = "fake-secret";
  uint16_t port = 0;  // 0: a free port
  Answer unknown;     // the answer for a mobile not in the table (the score 0)
};

class FakeSAF {
 public:
  explicit FakeSAF(Options options = {});
  ~FakeSAF();
  FakeSAF(const FakeSAF&) = delete;
  FakeSAF& operator=(const FakeSAF&) = delete;

  uint16_t port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>/"

  void Set(const std::string& mobile, Answer answer);
  // Requests that passed the signature and parameter checks.
  int Count() const;
  // Every request received, refused ones included.
  int Received() const;
  // The mobiles asked, in order.
  std::vector<std::string> Mobiles() const;

 private:
  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable lib::sync::Mutex mu_;
  std::map<std::string, Answer> table_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
  int received_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> mobiles_ GUARDED_BY(mu_);
};

}  // namespace tests::fakes::saf
