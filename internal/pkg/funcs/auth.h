// The call gate in front of every RPC method: the before-filter `APITimeStat` (stop check, signed
// prefix, calls in progress, call log, slow-call warning, time counter) and the invoke handler
// `AuthInvokeHandler` (argument-map authentication, application rights, unbound names, call
// counter). Both read the configuration snapshot afresh at each step and are safe to run on many
// call tasks at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/app/app.h"
#include "lib/error/error.h"
#include "lib/hprose/service.h"

namespace kovo::funcs {

// The before-filter.
std::expected<std::string, lib::Error> APITimeStat(std::string_view request,
                                                   lib::hprose::Context& ctx,
                                                   const lib::hprose::FilterNext& next);

// The prefix check: when the request holds a zero byte, the part before it must be
// "app|ts|sign" or "app|ts|sign|appid|channelid|region", name a configured application and carry
// sign = md5(app + "&" + ts + "&" + key). A valid prefix puts "app" (and with six fields "appid",
// "channelid", "region") into the context. Answers the bytes after the zero byte, or the whole
// request when there is none.
std::expected<std::string_view, lib::Error> VerifyAuthData(std::string_view request,
                                                           lib::hprose::Context& ctx);

// The invoke handler.
lib::hprose::CallResult AuthInvokeHandler(std::string_view name, lib::hprose::Args& args,
                                          lib::hprose::Context& ctx,
                                          const lib::hprose::InvokeNext& next);

// The argument-map check: the map must hold "app", "ts" and "sign" with sign =
// md5(app + "&" + method + "&" + ts + "&" + key), then the rights check with the first real
// argument at index 1.
std::expected<void, lib::Error> verify(std::string_view name, const lib::hprose::Value& auth,
                                       const lib::hprose::Args& args);

// The rights check of `application` for the method, and for `Procedure` of the procedure named by
// args[index].
std::expected<void, lib::Error> checkAction(const app::App& application, std::string_view name,
                                            const lib::hprose::Args& args, size_t index);

// Connection events: open connections per client IPv4 address.
struct ServerEvent {
  static void OnAccept(const std::string& remote);
  static void OnClose(const std::string& remote);
};

// The text of an encoded request for logs: every password, AES key and SMS code argument is
// replaced by a mask. Requests that carry none come back unchanged.
std::string MaskedRequest(std::string_view request);

// `values` (the arguments of `method` from position `first` on) with every password, AES key and
// SMS code replaced by kMask.
std::vector<lib::hprose::Value> MaskValues(std::string_view method,
                                           std::vector<lib::hprose::Value> values, size_t first);

inline constexpr std::string_view kMask = "******";

}  // namespace kovo::funcs
