#include "internal/pkg/manager/manager.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/listener.h"
#include "lib/hprose/service.h"
#include "lib/sync/mutex.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::manager {
namespace {

lib::sync::Mutex routes_mu;
std::map<std::string, Handler>& Routes() REQUIRES(routes_mu) {
  static std::map<std::string, Handler> routes;
  return routes;
}

bool TokenAccepted(const httplib::Request& req) {
  const std::string token = cfg::Data()->Server.HTTPManagerToken;
  if (token.empty()) return true;
  const std::string given = req.get_header_value("X-Manager-Token");
  return shared::utils::ConstantTimeEqual(given, token);
}

}  // namespace

void InitRouter() {}

void Route(std::string path, Handler handler) {
  lib::sync::MutexLock lock(routes_mu);
  Routes()[std::move(path)] = std::move(handler);
}

void HandleRouter(const httplib::Request& req, httplib::Response& res) {
  if (!TokenAccepted(req)) {
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
    return;
  }
  Handler handler;
  {
    lib::sync::MutexLock lock(routes_mu);
    auto it = Routes().find(req.path);
    if (it != Routes().end()) handler = it->second;
  }
  res.status = 200;
  if (!handler) return;
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    shared::xlog::Errorf("%v\r\n%s", e.what(), lib::hprose::CurrentStack());
  } catch (...) {
    shared::xlog::Errorf("%v\r\n%s", "unknown exception", lib::hprose::CurrentStack());
  }
}

std::string ServeHTTP(const std::string& port) {
  Listener listener({}, TokenAccepted, HandleRouter);
  if (auto opened = listener.Open(port); !opened) return opened.error();
  return listener.Serve();
}

}  // namespace kovo::manager
