// PingIP: ICMP echo reachability of a host, through a socket of its own per attempt (a datagram
// ICMP socket where the system allows one, else a raw socket); no program is run.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "lib/hprose/bind.h"

namespace kovo::funcs {

// The longest wait for one echo reply.
inline constexpr std::chrono::seconds kMaxPingTimeout{30};

// Resolves `host` to an IPv4 address and sends one echo request, waiting for the reply at most
// the time-out (the one value given, in seconds, else 5; clamped to 0..30). An unanswered first
// echo is followed by exactly one more, whose result is the answer: (true, round-trip time) or
// (false, 0). A name that does not resolve is logged at error level as "IP解析错误 %s" and
// answers (false, 0) at once; a socket failure is logged and counts as unanswered.
std::tuple<bool, std::chrono::nanoseconds> PingIP(std::string host,
                                                  std::span<const int64_t> timeout = {});
// PingIP as the RPC port's method: the time-out is its trailing parameter.
std::tuple<bool, std::chrono::nanoseconds> PingIPMethod(std::string host,
                                                        lib::hprose::Rest<int64_t> timeout);

}  // namespace kovo::funcs
