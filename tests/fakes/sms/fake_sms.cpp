/*
 * Answers signed form POSTs with scripted replies and keeps each request for the test to read. The
 * POST handler parses the form, recomputes the signature, then under mu_ stores the request and
 * picks up the current reply. One condition variable serves both directions: a new request wakes
 * WaitRequest, and Release wakes the handlers that stall. The constructor registers the handlers
 * before it starts listening, and the destructor releases stalled handlers before it stops the
 * server.
 */
#include "tests/fakes/sms/fake_sms.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_fake.h"

namespace tests::fakes::sms {
namespace {

// An MD5 digest has 16 bytes, so the result has 32 characters. The high half of each byte comes
// first: 0x3C gives "3C".
std::string UpperHexMd5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

constexpr char kSuccessBody[] =
    R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"err_code":"0",)"
    R"("model":"fake-model","success":true},"request_id":"fake-request"}})";
constexpr char kErrorBody[] =
    R"({"error_response":{"code":15,"msg":"Remote service error",)"
    R"("sub_code":"isv.BUSINESS_LIMIT_CONTROL","sub_msg":"too many","request_id":"fake-request"}})";
constexpr char kFalseBody[] =
    R"({"alibaba_aliqin_fc_sms_num_send_response":{"result":{"err_code":"isv.MOBILE_NUMBER_ILLEGAL",)"
    R"("success":false},"request_id":"fake-request"}})";
constexpr char kSignBody[] =
    R"({"error_response":{"code":25,"msg":"Invalid signature","request_id":"fake-request"}})";

}  // namespace

std::expected<Reply, std::string> ReplyByName(const std::string& name) {
  static const std::map<std::string, Reply> kNames = {
      {"success", Reply::kSuccess}, {"error", Reply::kError}, {"false", Reply::kSuccessFalse},
      {"500", Reply::kServerError}, {"stall", Reply::kStall}, {"huge", Reply::kHuge}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return std::unexpected("unknown reply " + name);
  return it->second;
}

// The map already iterates in ascending name order, so no sorting is needed. With secret "s" and
// the form {b: 2, a: 1}, the hashed text is "sa1b2s". A `sign` entry is skipped, so a received
// form can be passed in whole.
std::string FakeSms::Sign(const std::map<std::string, std::string>& form,
                          const std::string& secret) {
  std::string text = secret;
  for (const auto& [k, v] : form) {
    if (k == "sign") continue;
    text += k + v;
  }
  return UpperHexMd5(text + secret);
}

FakeSms::FakeSms(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  {
    lib::sync::MutexLock lock(mu_);
    reply_ = options_.reply;
  }
  // A stalled request holds one of these eight workers until Release(), so eight stalls at once
  // leave none for other requests, GET /requests included.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.content_type = req.get_header_value("Content-Type");
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    // The map holds one value per name; of a name sent twice, the value iterated last stays.
    for (const auto& [k, v] : params) r.form[k] = v;
    auto sign = r.form.find("sign");
    r.sign_ok = sign != r.form.end() && sign->second == Sign(r.form, options_.secret);
    Reply reply;
    {
      // The reply is copied under the same lock that records the request. Once a test has seen a
      // request arrive, a later SetReply no longer changes that request's answer.
      lib::sync::MutexLock lock(mu_);
      reply = reply_;
      requests_.push_back(r);
      cv_.NotifyAll();
    }
    // A missing or wrong signature wins over the script: even with kStall set, the request gets
    // the signature error at once. It has been recorded by then, with sign_ok false.
    if (!r.sign_ok) {
      res.set_content(kSignBody, "application/json");
      return;
    }
    switch (reply) {
      case Reply::kSuccess:
        res.set_content(kSuccessBody, "application/json");
        return;
      case Reply::kError:
        res.set_content(kErrorBody, "application/json");
        return;
      case Reply::kSuccessFalse:
        res.set_content(kFalseBody, "application/json");
        return;
      case Reply::kServerError:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Reply::kHuge:
        res.set_content(std::string(2 << 20, 'x'), "text/plain");
        return;
      case Reply::kStall: {
        lib::sync::MutexLock lock(mu_);
        // The wait gives up mu_ while it sleeps, so other requests can still be recorded. Their
        // NotifyAll wakes this handler too, hence the check of released_.
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return released_; });
        res.set_content(kSuccessBody, "application/json");
        return;
      }
    }
  });
  server_->Get("/requests", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    for (const Request& r : Requests()) list.push_back(r.form);
    res.set_content(list.dump(), "application/json");
  });
  port_ = ListenOnLoopback(*server_, options_.port, thread_);
}

FakeSms::~FakeSms() {
  // Must come first: a handler still waiting for released_ would never finish, and the shutdown
  // below would hang on it.
  Release();
  server_->stop();
  thread_.join();
}

std::string FakeSms::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/router/rest";
}

void FakeSms::SetReply(Reply reply) {
  lib::sync::MutexLock lock(mu_);
  reply_ = reply;
}

void FakeSms::Release() {
  lib::sync::MutexLock lock(mu_);
  // Nothing sets this back, so after the first Release() a kStall request answers without waiting.
  released_ = true;
  cv_.NotifyAll();
}

std::vector<Request> FakeSms::Requests() const {
  lib::sync::MutexLock lock(mu_);
  return requests_;
}

std::expected<Request, std::string> FakeSms::WaitRequest(size_t index,
                                                         std::chrono::milliseconds timeout) const {
  lib::sync::MutexLock lock(mu_);
  // Indexes start at 0, so index 2 needs three recorded requests. Entries are only ever appended,
  // so a request that came before the call is found at once.
  const bool came =
      cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() > index; });
  if (!came) {
    return std::unexpected("waited for SMS request " + std::to_string(index) + ", " +
                           std::to_string(requests_.size()) + " came");
  }
  return requests_[index];
}

}  // namespace tests::fakes::sms
