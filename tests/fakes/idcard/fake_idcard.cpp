/*
 * Imitates an identity check over HTTP, with the outcome chosen by the card number in the query.
 * The handler records the request and picks its scripted answer, or the fallback, in one step
 * under mu_, then checks the appcode and plays the answer, which may be a verdict or a fault.
 * Script changes the answers while the server runs, and Release lets stalled requests finish.
 * Tests read the recorded requests through Requests and Count, other processes through the
 * /requests route.
 */
#include "tests/fakes/idcard/fake_idcard.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_fake.h"

namespace tests::fakes::idcard {
namespace {

nlohmann::json VerifiedBody(const std::string& idcard, const std::string& name,
                            const Answer& answer) {
  std::string birthday = answer.birthday;
  // Taken from the number unless the answer sets it: in an 18-character number, characters 6 to 13
  // hold the date as YYYYMMDD. With any other length the birthday stays empty.
  if (birthday.empty() && idcard.size() == 18) birthday = idcard.substr(6, 8);
  std::string addr = answer.addr_code;
  // The area code is the first six characters, or the whole number when it is shorter.
  if (addr.empty()) addr = idcard.substr(0, std::min<size_t>(6, idcard.size()));
  return {{"status", "01"},
          {"msg", "实名认证通过！"},
          {"idCard", idcard},
          {"name", name},
          {"sex", answer.sex},
          {"area", "测试地区"},
          {"province", "测试省"},
          {"city", "测试市"},
          {"prefecture", "测试区"},
          {"birthday", birthday},
          {"addrCode", addr},
          {"lastCode", idcard.empty() ? "" : idcard.substr(idcard.size() - 1)}};
}

}  // namespace

std::expected<Reply, std::string> ReplyByName(const std::string& name) {
  static const std::map<std::string, Reply> kNames = {
      {"verified", Reply::kVerified}, {"mismatch", Reply::kMismatch},
      {"notjson", Reply::kNotJSON},   {"numeric", Reply::kNumericStatus},
      {"500", Reply::kServerError},   {"stall", Reply::kStall},
      {"huge", Reply::kHuge},         {"cut", Reply::kCut},
      {"deep", Reply::kDeep}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::unexpected("unknown reply " + name);
  return it->second;
}

// Reads "reply" or "reply:sex", split at the first colon. "verified:M" gives kVerified with sex
// "M", while plain "verified" keeps the default sex. The sex shows only in answers built by
// VerifiedBody, so it has no effect on "mismatch".
std::expected<Answer, std::string> AnswerByText(const std::string& text) {
  const size_t colon = text.find(':');
  auto reply = ReplyByName(text.substr(0, colon));
  if (!reply) return std::unexpected(reply.error());
  Answer answer;
  answer.reply = *reply;
  if (colon != std::string::npos) answer.sex = text.substr(colon + 1);
  return answer;
}

FakeIdcard::FakeIdcard(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  {
    lib::sync::MutexLock lock(mu_);
    // Later Script calls change this copy, while the fallback is still read from options_.
    script_ = options_.script;
  }
  // Each stalled request keeps one of these workers until Release, so eight of them hold up every
  // further request.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->Get("/idCardCert", [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.idcard = req.get_param_value("idCard");
    r.name = req.get_param_value("name");
    r.authorization = req.get_header_value("Authorization");
    r.target = req.target;
    Answer answer;
    {
      lib::sync::MutexLock lock(mu_);
      // Recorded before the appcode check, so requests answered 401 appear in Requests and Count
      // too.
      requests_.push_back(r);
      auto it = script_.find(r.idcard);
      // Copied, so that the answer can be played without mu_ while Script replaces the entry.
      answer = it == script_.end() ? options_.fallback : it->second;
      cv_.NotifyAll();
    }
    if (r.authorization != "APPCODE " + options_.appcode) {
      res.status = 401;
      res.set_content(R"({"status":"401","msg":"invalid appcode"})", "application/json");
      return;
    }
    switch (answer.reply) {
      case Reply::kVerified:
        res.set_content(VerifiedBody(r.idcard, r.name, answer).dump(), "application/json");
        return;
      case Reply::kMismatch:
        res.set_content(nlohmann::json{{"status", "02"}, {"msg", answer.msg}}.dump(),
                        "application/json");
        return;
      case Reply::kNotJSON:
        res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
        return;
      case Reply::kNumericStatus:
        res.set_content(R"({"status":1,"msg":"numeric"})", "application/json");
        return;
      case Reply::kServerError:
        res.status = 500;
        res.set_content(R"({"status":"05","msg":"服务器繁忙"})", "application/json");
        return;
      case Reply::kDeep:
        // Well-formed JSON of about 200 KB whose arrays nest 100000 deep, which strains a reader
        // that recurses per level.
        res.set_content(R"({"status":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                        "application/json");
        return;
      case Reply::kHuge:
        // Valid JSON again; only its size stands out, with a message of 5 << 20 = 5242880
        // characters.
        res.set_content(R"({"status":"02","msg":")" + std::string(5 << 20, 'x') + R"("})",
                        "application/json");
        return;
      case Reply::kCut:
        // 100 bytes announced, 11 sent, then the connection is closed.
        res.set_content_provider(100, "application/json",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The second call comes with offset 11 and returns false, which
                                   // makes the server give up the body short of its announced
                                   // length.
                                   if (offset == 0) sink.write(R"({"status":")", 11);
                                   return offset == 0;
                                 });
        return;
      case Reply::kStall: {
        {
          lib::sync::MutexLock lock(mu_);
          // Requests arriving also signal cv_, so the predicate sends a woken stall back to
          // waiting until Release. released_ is not reset, so later stalls answer at once.
          cv_.Wait(mu_, [&]() REQUIRES(mu_) { return released_; });
        }
        res.set_content(VerifiedBody(r.idcard, r.name, answer).dump(), "application/json");
        return;
      }
    }
  });
  server_->Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    // Iterates over a copy, so mu_ is not held while the list is built. Calls to this route are
    // not recorded themselves.
    for (const Request& r : Requests()) {
      list.push_back({{"idCard", r.idcard},
                      {"name", r.name},
                      {"authorization", r.authorization},
                      {"target", r.target}});
    }
    res.set_content(list.dump(), "application/json");
  });
  port_ = ListenOnLoopback(*server_, options_.port, thread_);
}

FakeIdcard::~FakeIdcard() {
  // Must come before the stop: a stalled handler would otherwise keep its worker waiting and the
  // join would not return.
  Release();
  server_->stop();
  thread_.join();
}

std::string FakeIdcard::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIdcard::Script(const std::string& idcard, Answer answer) {
  lib::sync::MutexLock lock(mu_);
  script_[idcard] = std::move(answer);
}

void FakeIdcard::Release() {
  lib::sync::MutexLock lock(mu_);
  released_ = true;
  cv_.NotifyAll();
}

size_t FakeIdcard::Count() const {
  lib::sync::MutexLock lock(mu_);
  return requests_.size();
}

std::vector<Request> FakeIdcard::Requests() const {
  lib::sync::MutexLock lock(mu_);
  return requests_;
}

}  // namespace tests::fakes::idcard
