// The life of the service process: start-up in a fixed order, the Hprose RPC server with the call
// gate and the method table, the management listener beside it, and the stop sequence that drains
// the calls in progress.
#pragma once

#include <string>
#include <vector>

#include "internal/pkg/funcs/auth.h"
#include "lib/hprose/server.h"
#include "pkg/platformsdk/define/define.h"

namespace kovo::server {

// Runs the whole life of the service; answers the process exit status. `args` are the
// command-line arguments after the program name.
int Start(const std::vector<std::string>& args);

// The start-up sequence up to the RPC server; ends the process on any failure of a required back
// end.
void Init(const std::vector<std::string>& args);

// Creates and runs the RPC server until a stop signal; then the stop sequence. Answers false when
// the listener could not be opened (no stop sequence ran).
bool startRPC();

// The stop sequence after the RPC server has stopped; `gate` is the RPC server's call gate.
void serviceStop(funcs::Gate& gate);

// Binds the method table, in its order, on `server` and its call gate.
void bindAPI(lib::hprose::Server& server, funcs::Gate& gate);

// The candidate server names for automatic expansion: the `ServerName` of every row of the server
// table whose name starts with `prefix`. An empty prefix is logged at panic level; a failed query
// ends the process as a fatal error.
std::vector<platformsdk::define::ServerName> getAutoExpandServerNames(const std::string& prefix);

// The host's first non-loopback IPv4 address in dotted form, or "".
std::string GetIntranetIP();

// Hands a stop or hang-up signal to the RPC server's signal loop (the signal thread and the
// platform link call it). A stop signal that arrives before the loop runs is acted on once it
// does.
void Signal(int signo);

}  // namespace kovo::server
