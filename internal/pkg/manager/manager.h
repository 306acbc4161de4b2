// The HTTP management interface: a table of exact request paths and their handlers, served on the
// management port beside the RPC server.
#pragma once

#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kovo::user {
class Lookup;
class WechatLoginCache;
}  // namespace kovo::user

namespace kovo::manager {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Fills the table of request paths; called once before the listener starts. "/user", "/prop" and
// "/AccountsDecrypt" reach the user store through `users`, which must outlive the table's use;
// without it (a test of the other paths) the first two answer their refusals and nothing more
// and the migration locks no names. The black-list route writes to `wechat` (null: "redis not
// connected").
void InitRouter(const user::Lookup* users, const user::WechatLoginCache* wechat);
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
