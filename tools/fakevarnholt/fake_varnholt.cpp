/*
 * Runs an RPC server that records every IPDisable call and answers it from settings that can
 * change while it serves. Start registers one handler and runs Serve on a second thread. The
 * handler, Set, OnCall and Calls share their state under mu_, and a silent handler sleeps on cv_
 * until the destructor sets stopping_.
 */
#include "tools/fakevarnholt/fake_varnholt.h"

#include "shared/varnholt/pb/pb.h"
#include "shared/vendra/options.h"

namespace tools::fakevarnholt {

using shared::vendra::Context;
using shared::vendra::Error;

FakeVarnholt::FakeVarnholt(Options options) : options_(std::move(options)) {}

// Held handlers are woken before the server is closed, and the serving thread is waited for last
// because it uses this object.
FakeVarnholt::~FakeVarnholt() {
  {
    lib::sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (server_) (void)server_->Close();
  if (serving_.valid()) serving_.wait();
}

std::expected<void, std::string> FakeVarnholt::Start() {
  std::string addr;
  std::shared_ptr<shared::vendra::Registry> registry;
  {
    lib::sync::MutexLock lock(mu_);
    addr = options_.addr;
    registry = options_.registry;
  }
  const shared::vendra::OptionPtr opts[] = {shared::vendra::WithRegistry(registry)};
  auto server = shared::vendra::Server::NewServer("varnholt", opts);
  if (!server) return std::unexpected(server.error().text());
  server_ = *server;
  std::vector<shared::vendra::MethodType> methods;
  methods.push_back(
      shared::vendra::Method<shared::varnholt::pb::IPDisable, shared::varnholt::pb::ReplyIPDisable>(
          "IPDisable",
          [this](const Context&, const shared::varnholt::pb::IPDisable& arg,
                 shared::varnholt::pb::ReplyIPDisable& reply) -> std::expected<void, Error> {
            lib::sync::MutexLock lock(mu_);
            calls_.push_back({arg.IP, arg.Ext});
            // Runs with mu_ held, so calls reach the callback one at a time, in the order of
            // calls_.
            if (on_call_) on_call_(calls_.back());
            if (options_.silent) {
              // The predicate looks only at stopping_, so a later Set with silent false does not
              // release a call already held.
              cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_; });
              return std::unexpected(Error("stopped"));
            }
            reply.Status = options_.status;
            reply.Msg = options_.msg;
            return {};
          }));
  if (auto ok = server_->Register(std::move(methods)); !ok)
    return std::unexpected(ok.error().text());
  serving_ = std::async(std::launch::async, [this, addr] { return server_->Serve("tcp", addr); });
  // A future ready within 200 ms means Serve has already returned. get() then leaves serving_
  // invalid, which the destructor checks before waiting.
  if (serving_.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
    auto r = serving_.get();
    return std::unexpected(r ? std::string("serve ended") : r.error().text());
  }
  return {};
}

void FakeVarnholt::Set(int32_t status, std::string msg, bool silent) {
  lib::sync::MutexLock lock(mu_);
  options_.status = status;
  options_.msg = std::move(msg);
  options_.silent = silent;
}

void FakeVarnholt::OnCall(std::function<void(const Seen&)> f) {
  lib::sync::MutexLock lock(mu_);
  on_call_ = std::move(f);
}

std::vector<Seen> FakeVarnholt::Calls() const {
  lib::sync::MutexLock lock(mu_);
  return calls_;
}

}  // namespace tools::fakevarnholt
