/*
 * Keeps a mutex-guarded map from exact request path to handler and serves it on the management
 * port. InitRouter fills the map through Route, binding what the handlers need; ServeHTTP then
 * opens a Listener and blocks in it. The listener asks HeadAdmitted about the head of a request
 * and hands the request to HandleRouter, which checks the token again, looks the path up and runs
 * the handler with the lock released.
 */
#include "internal/pkg/manager/manager.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/handlers.h"
#include "internal/pkg/manager/listener.h"
#include "internal/pkg/manager/query.h"
#include "lib/hprose/service.h"
#include "lib/sync/mutex.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::manager {
namespace {

lib::sync::Mutex routes_mu;
// The reference may be used only while routes_mu is held. The map is built on the first call, so
// Route does not depend on the order in which static objects are initialised.
std::map<std::string, Handler>& Routes() REQUIRES(routes_mu) {
  static std::map<std::string, Handler> routes;
  return routes;
}

bool TokenAccepted(std::string_view given) {
  const std::string token = cfg::Data()->Server.HTTPManagerToken;
  if (token.empty()) return true;
  return shared::utils::ConstantTimeEqual(given, token);
}

bool TokenAccepted(const httplib::Request& req) {
  return TokenAccepted(req.get_header_value("X-Manager-Token"));
}

bool HeadAdmitted(const RequestHead& head) { return TokenAccepted(head.Field("X-Manager-Token")); }

// A route whose handler reaches `ends`.
template <class F>
Handler Over(const Ends& ends, F handler) {
  // Both captures are copies: the `ends` given to InitRouter may be a temporary default argument,
  // gone by the time a request comes. The pointers inside it stay borrowed.
  return [ends, handler](const httplib::Request& req, httplib::Response& res) {
    handler(ends, req, res);
  };
}

}  // namespace

void InitRouter(const cfg::Databases& databases, std::shared_ptr<cfg::Downloads> downloads,
                const user::Lookup* users, const Ends& ends) {
  const cfg::WeakDatabases dbs(databases);
  Route("/version", handlerVersion);
  Route("/showconfig", handlerShowConfig);
  Route("/info", [ends, dbs](const httplib::Request& req, httplib::Response& res) {
    handlerInfo(ends, dbs.Lock(), req, res);
  });
  Route("/info.json", [ends, dbs](const httplib::Request& req, httplib::Response& res) {
    handlerInfoJSON(ends, dbs.Lock(), req, res);
  });
  Route("/ipdbmd5", [downloads](const httplib::Request& req, httplib::Response& res) {
    handlerIPdbMD5(*downloads, req, res);
  });
  // HandleRouter copies the handler for each request, so the starter sits behind a shared_ptr and
  // every copy uses the same one.
  auto ipdb_tasks =
      std::make_shared<shared::utils::TaskStarter>("manager: update ipdb", ends.start_task);
  Route("/updateipdb",
        [ipdb_tasks, downloads](const httplib::Request& req, httplib::Response& res) {
          handlerUpdateIPdb(*ipdb_tasks, downloads, req, res);
        });
  Route("/saveallcalllogtoggle", handlerSaveAllCalllogToggle);
  Route("/debugtoggle", handlerDebugToggle);
  Route("/system/cmd", [ends, dbs](const httplib::Request& req, httplib::Response& res) {
    // The temporary from Lock() lives until the call returns, so the raw pointer stays valid for
    // the whole handler.
    handlerSystemCMD(ends, dbs.Lock().main.get(), req, res);
  });
  Route("/system/lockroom", Over(ends, handlerSystemLookRoom));
  auto migrations =
      std::make_shared<shared::utils::TaskStarter>("manager: AccountsDecrypt", ends.start_task);
  Route("/AccountsDecrypt", [migrations, start_rows = ends.start_task, dbs, users](
                                const httplib::Request& req, httplib::Response& res) {
    handlerAccountsDecrypt(*migrations, start_rows, dbs.Lock().main, users, req, res);
  });
  Route("/user", [users](const httplib::Request& req, httplib::Response& res) {
    handlerUser(users, req, res);
  });
  Route("/prop", [users](const httplib::Request& req, httplib::Response& res) {
    handlerProp(users, req, res);
  });
  Route("/badwords", [downloads](const httplib::Request& req, httplib::Response& res) {
    handlerBadwords(*downloads, req, res);
  });
  Route("/saveHallUserToWechatBlackList", Over(ends, handlerSaveHallUserToWechatBlackList));
  Route("/gateways", Over(ends, handlerGateways));
  Route("/removegateway", Over(ends, handlerRemoveGateway));
  Route("/conngateway", Over(ends, handlerConnGateway));
  Route("/debug/pprof/cmdline", handlerPprofCmdline);
  Route("/debug/pprof/profile", handlerPprofProfile);
  Route("/debug/pprof/symbol", handlerPprofUnsupported);
  Route("/debug/pprof/trace", handlerPprofUnsupported);
  Route("/debug/pprof", handlerPprofIndex);
}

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
    auto it = Routes().find(std::string(RawPath(req)));
    // Copying the handler out lets it run without the lock: a slow one does not hold up other
    // requests, and one that calls Route does not deadlock.
    if (it != Routes().end()) handler = it->second;
  }
  // Set before the handler runs, so a handler can replace it, and one that throws before doing so
  // still leaves a 200.
  res.status = 200;
  if (!handler) return;
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    shared::xlog::Errorf("%v", e.what());
    shared::xlog::WriteText(lib::hprose::CurrentStack() + "\n");
  } catch (...) {
    // Reached by a throw of something other than a std::exception, such as an int, which has no
    // what() to log.
    shared::xlog::Errorf("%v", "unknown exception");
    shared::xlog::WriteText(lib::hprose::CurrentStack() + "\n");
  }
}

std::string ServeHTTP(const std::string& port) {
  Listener listener({}, HeadAdmitted, HandleRouter);
  if (auto opened = listener.Open(port); !opened) return opened.error();
  return listener.Serve();
}

}  // namespace kovo::manager
