// The HTTP management interface: a table of exact request paths and their handlers, served on the
// management port beside the RPC server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/utils/go.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace kovo::platformsdk {
class Platform;
}
namespace kovo::platformsdk::handler {
class Engine;
}
namespace shared::alisls {
class Project;
}

namespace kovo::cfg {
struct Databases;
class Downloads;
}  // namespace kovo::cfg
namespace kovo::user {
class Lookup;
class WechatLoginCache;
}  // namespace kovo::user

namespace kovo::manager {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// What the routes reach beyond the process-wide state and the user store; each must outlive the
// listener. A null member is one the service runs without (a test leaves out the ones it does not
// reach).
struct Ends {
  // The platform link: the gateway routes and the center's pending requests in "/info".
  platformsdk::Platform* platform = nullptr;
  // The platform's request engine (the link's own in the service): "/system/cmd" and
  // "/system/lockroom".
  platformsdk::handler::Engine* engine = nullptr;
  // The log-service project that "/saveHallUserToWechatBlackList" reads.
  shared::alisls::Project* log_project = nullptr;
  // The WeChat login cache that "/saveHallUserToWechatBlackList" writes to (null: "redis not
  // connected").
  const user::WechatLoginCache* wechat = nullptr;
  // How the routes start their tasks: the refresh of "/updateipdb", the migration of
  // "/AccountsDecrypt" and its row workers (shared/utils Go when empty). A request whose task
  // cannot start is answered with the failure; the refusals are logged once per run.
  shared::utils::StartFunc start_task = {};
};

// Fills the table of request paths; called before the listener starts. The handlers reach those
// of `databases` that are still open when they run (the table does not keep them open), and the
// dictionary and IP database of `downloads`. "/user", "/prop" and "/AccountsDecrypt" reach the
// user store through `users`, which must outlive the table's use; without it (a test of the other
// paths) the first two answer their refusals and nothing more and the migration locks no names.
// The other routes reach `ends`.
void InitRouter(const cfg::Databases& databases, std::shared_ptr<cfg::Downloads> downloads,
                const user::Lookup* users, const Ends& ends = {});
// Adds one path to the table.
void Route(std::string path, Handler handler);

// The handler of every request: the exact path's handler, an empty 200 answer for an unknown
// path, whatever the request method. With a management token set, a request without the header
// X-Manager-Token equal to it is answered 403 "forbidden" and runs nothing. A handler that throws
// (anything at all) is logged at error level with its stack and the listener goes on.
void HandleRouter(const httplib::Request& req, httplib::Response& res);

// Serves the management port with HandleRouter (a Listener with its default limits) until the
// listener fails; answers the failure.
std::string ServeHTTP(const std::string& port);

}  // namespace kovo::manager
