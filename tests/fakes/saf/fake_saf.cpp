/*
 * Answers a signed risk-score API over loopback HTTP with replies scripted per mobile number. A
 * request passes the signature, action and service checks in turn, and the first that fails ends
 * it with a 400 JSON error. One that passes is counted, its mobile recorded, and the answer set
 * for that mobile, or the default one, is sent after its delay. Handlers run on pool threads, so
 * the counters, the mobiles and the answer table are shared under one mutex.
 */
#include "tests/fakes/saf/fake_saf.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/saf/saf.h"
#include "tests/fakes/http_fake.h"

namespace tests::fakes::saf {
namespace {

void Error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
  nlohmann::json body = {
      {"RequestId", "fake"}, {"HostId", "127.0.0.1"}, {"Code", code}, {"Message", msg}};
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

FakeSAF::FakeSAF(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // The server owns the pool. A delayed answer holds one of its eight threads for the whole sleep.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    {
      lib::sync::MutexLock lock(mu_);
      ++received_;
    }
    std::map<std::string, std::string> params;
    for (const auto& [k, v] : req.params) params[k] = v;
    // httplib fills `params` from a POST body only when the content type marks it as a form; this
    // reads the body otherwise.
    if (req.method == "POST" && !req.body.empty() && req.params.empty()) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      for (const auto& [k, v] : form) params[k] = v;
    }
    const std::string given = params.count("Signature") ? params["Signature"] : "";
    if (params["AccessKeyId"] != options_.access_key_id ||
        lib::saf::Sign(req.method, params, options_.access_key_secret) != given) {
      Error(res, 400, "SignatureDoesNotMatch", "Specified signature is not matched.");
      return;
    }
    if (params["Action"] != lib::saf::kAction || params["Version"] != lib::saf::kAPIVersion) {
      Error(res, 400, "InvalidAction", "action or version not supported");
      return;
    }
    if (params["Service"] != "risk_intelligence") {
      Error(res, 400, "InvalidService", "service not supported");
      return;
    }
    // With exceptions off, malformed JSON yields a discarded value, so `mobile` stays empty and
    // the request is still counted, under "".
    nlohmann::json sp = nlohmann::json::parse(params["ServiceParameters"], nullptr, false);
    std::string mobile;
    if (sp.is_object() && sp.contains("mobile") && sp["mobile"].is_string()) mobile = sp["mobile"];
    Answer a;
    {
      lib::sync::MutexLock lock(mu_);
      ++count_;
      mobiles_.push_back(mobile);
      auto it = table_.find(mobile);
      // Copied under the lock, so the sleep below blocks no other request and a later Set does not
      // alter this reply.
      a = it == table_.end() ? options_.unknown : it->second;
    }
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    nlohmann::json body = {{"RequestId", "r"}, {"Code", 200}, {"Message", "OK"}};
    switch (a.kind) {
      case Answer::Kind::kScore:
        body["Data"] = {{"score", a.score}};
        break;
      case Answer::Kind::kCode:
        // The failure shows only in the body; the HTTP status is still 200.
        body["Code"] = a.code;
        body["Message"] = a.message;
        body["Data"] = nlohmann::json::object();
        break;
      case Answer::Kind::kNoScore:
        body["Data"] = {{"other", 1}};
        break;
      case Answer::Kind::kTextScore:
        body["Data"] = {{"score", std::to_string(a.score)}};
        break;
      case Answer::Kind::kGarbage:
        res.set_content("<html>busy</html>", "text/html");
        // Returns early, or the JSON below would replace the HTML.
        return;
    }
    res.set_content(body.dump(), "application/json");
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  port_ = ListenOnLoopback(*server_, options_.port, thread_);
}

FakeSAF::~FakeSAF() {
  // Stopping first ends the listening loop; joining before that would wait forever.
  server_->stop();
  thread_.join();
}

std::string FakeSAF::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeSAF::Set(const std::string& mobile, Answer answer) {
  lib::sync::MutexLock lock(mu_);
  table_[mobile] = std::move(answer);
}

int FakeSAF::Count() const {
  lib::sync::MutexLock lock(mu_);
  return count_;
}

int FakeSAF::Received() const {
  // Includes requests refused by the checks, which Count leaves out.
  lib::sync::MutexLock lock(mu_);
  return received_;
}

std::vector<std::string> FakeSAF::Mobiles() const {
  lib::sync::MutexLock lock(mu_);
  return mobiles_;
}

}  // namespace tests::fakes::saf
