// The life of the service process: start-up in a fixed order, the Hprose RPC server with the call
// gate and the method table, the management listener beside it, and the stop sequence that drains
// the calls in progress.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/server.h"
#include "pkg/platformsdk/define/define.h"

namespace shared::db {
class Database;
}  // namespace shared::db

struct ifaddrs;

namespace kovo::server {

struct Backends;

// Runs the whole life of the service; answers the process exit status. `args` are the
// command-line arguments after the program name, `program` the name it was invoked by (for the
// flags' usage text).
int Start(const std::vector<std::string>& args, const std::string& program = "kovoserver");

// The start-up sequence up to the RPC server; ends the process on any failure of a required back
// end. Warns when `sensitive_key` is not 32 bytes long and when the management port is served
// without `http_manager_token`.
// Answers the back ends it built, which the caller owns from then on.
std::unique_ptr<Backends> Init(const std::vector<std::string>& args,
                               const std::string& program = "kovoserver");

// Creates and runs the RPC server until a stop signal; then the stop sequence. Answers false when
// the listener could not be opened (no stop sequence ran).
bool startRPC(Backends& backends);

// The stop sequence after the RPC server has stopped; `gate` is the RPC server's call gate.
void serviceStop(Backends& backends, funcs::Gate& gate);

// Binds the method table, in its order, on `server` and its call gate. The methods reach what
// they use through `backends`, which must outlive the server; a member a method needs must be set
// before that method is called, and the registrations' back ends (products, Kafka, phone risk,
// log service, main database) before binding.
void bindAPI(lib::hprose::Server& server, funcs::Gate& gate, Backends& backends);

// The candidate server names for automatic expansion: the `ServerName` of every row of the server
// table of `db` (the main database; null when not configured) whose name starts with `prefix`. An
// empty prefix is logged at panic level; a failed query ends the process as a fatal error.
std::vector<platformsdk::define::ServerName> getAutoExpandServerNames(shared::db::Database* db,
                                                                      const std::string& prefix);

// The host's first non-loopback IPv4 address in dotted form, or "".
std::string GetIntranetIP();
// The rule of GetIntranetIP over an interface list, in its order: the first address that is IPv4
// (or IPv4-mapped IPv6) and not loopback.
std::string IntranetIPOf(const ifaddrs* list);

// Hands a signal from the signal thread to the RPC server's signal loop while it listens. Before
// the loop subscribes, and after a stop signal has reached it, the signal takes its default
// action instead (a stop or hang-up signal ends the process unless it was ignored at start).
void Signal(int signo);

}  // namespace kovo::server
