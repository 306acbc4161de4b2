/*
 * Keeps three process-wide pointers, each in an atomic of its own, so readers take no lock and
 * setters swap in a whole new object. The three change independently: reading two of them gives no
 * joint snapshot.
 */
#include "pkg/platformsdk/env/env.h"

#include <atomic>

namespace kovo::platformsdk::env {

namespace {
// Starts with an empty object, so Conf can be dereferenced before SetConf.
std::atomic<std::shared_ptr<const define::Config>> g_conf{std::make_shared<const define::Config>()};
std::atomic<shared::gprotocol::SocketPtr> g_center;
std::atomic<std::shared_ptr<define::HostContext>> g_context{
    std::make_shared<define::HostContext>()};
}  // namespace

std::shared_ptr<const define::Config> Conf() { return g_conf.load(); }
void SetConf(define::Config conf) {
  g_conf.store(std::make_shared<const define::Config>(std::move(conf)));
}
shared::gprotocol::SocketPtr CenterSocket() { return g_center.load(); }
void SetCenterSocket(shared::gprotocol::SocketPtr socket) { g_center.store(std::move(socket)); }

// The context lives for the process; a test reset leaves the old one alive for late readers.
define::HostContext& CurrentServerContext() { return *g_context.load(); }

void ResetForTest() {
  g_conf.store(std::make_shared<const define::Config>());
  g_center.store(nullptr);
  // CurrentServerContext hands out a bare reference that owns nothing, so replaced contexts are
  // held here.
  static std::vector<std::shared_ptr<define::HostContext>> retired;
  retired.push_back(g_context.exchange(std::make_shared<define::HostContext>()));
}

}  // namespace kovo::platformsdk::env
