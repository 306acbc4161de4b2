// SmsCaptcha: a verification code by SMS through the Alibaba Dayu (TOP) API: one signed form POST
// per call, with the account of the live configuration's `alidayu` section. The code is never
// logged. Safe for concurrent use.
#pragma once

#include <map>
#include <string>

#include "internal/pkg/cfg/config.h"
#include "lib/hprose/value.h"

namespace kovo::funcs {

// The API's published HTTPS router, used when `alidayu.endpoint` is empty.
inline constexpr char kAlidayuEndpoint[] = "https://eco.taobao.com/router/rest";
// The longest reply body read; a longer one fails the request.
inline constexpr uint64_t kMaxSmsReply = 1 << 20;

struct SmsVerdict {
  bool success = false;
  std::string msg;  // the whole reply text, the transport error's text, or the refusal
};

// Sends `code` to `phone` with the template of `settings`. Not sent: "AppKey or AppSecret is
// requierd!" (no key or secret) and "Parameter not complete" (no phone, sign or template).
// Otherwise success is whether the reply text contains "success".
SmsVerdict SendSmsCaptcha(const cfg::alidayuConfig& settings, const std::string& phone,
                          const std::string& code);

// The signature of a TOP request: the upper-case hex MD5 of the secret, every parameter's name
// and raw value in ascending order of the names, and the secret again.
std::string TopSign(const std::map<std::string, std::string>& params, const std::string& secret);

// SendSmsCaptcha with the live settings, as {"success": verdict, "msg": text}.
std::map<std::string, lib::hprose::Value> SmsCaptcha(std::string phone, std::string code);

}  // namespace kovo::funcs
