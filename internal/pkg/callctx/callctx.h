// The typed record of one call that the call gate (internal/pkg/funcs) keeps in the Hprose call
// context: the configuration snapshot the whole call reads, the calling application of a signed
// prefix with its ids, and the method name of an admitted call. Methods take the call context as
// a parameter (their last, or their first where the last is a repeated one) and read the record
// with CallOf; so do the packages below the gate that
// name the call in their logs (the user store), which is why the record is a package of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/pkg/app/app.h"
#include "internal/pkg/cfg/config.h"
#include "internal/pkg/env/env.h"
#include "lib/hprose/call.h"

namespace kovo::callctx {

struct CallRecord {
  // The snapshot read once when the call entered the gate; every step of the call reads this one.
  std::shared_ptr<const cfg::Config> config;
  // "app": the application name of a valid prefix; empty for a call authenticated by its
  // argument map. Points into `config` (or, in tests, at a literal).
  std::string_view app;
  // The application's record in `config`; null when `app` is empty.
  const app::App* application = nullptr;
  // "appid", "channelid", "region": set by a six-field prefix only (`ids` true), else 0.
  bool ids = false;
  uint64_t appid = 0;
  uint64_t channelid = 0;
  int64_t region = 0;
  // "callname": the method name as the caller wrote it, set when the invoke handler admits the
  // call; empty for a refused call. Points at the gate's bound name.
  std::string_view callname;
  // The request's first call as the caller wrote it, set when that call reaches the invoke
  // handler (whether admitted or not): its bound name and time counter, so that timing the
  // request needs no second look-up. Empty and null when the name is not bound or the call never
  // got there.
  std::string_view first_name;
  env::ShardedCounter* first_time = nullptr;
  bool first_seen = false;  // the first call has reached the invoke handler
};

// The key under which the gate keeps a CallRecord* in the context while the call runs.
inline constexpr std::string_view kCallKey = "call";

// The record of the call in `ctx`, or nullptr when the call did not pass the gate.
inline const CallRecord* CallOf(const lib::hprose::Context& ctx) {
  CallRecord* const* record = ctx.Get<CallRecord*>(kCallKey);
  return record ? *record : nullptr;
}

// The context of a caller that may have none (the internal RPC handle): an empty one, holding no
// values and no address, in its place.
const lib::hprose::Context& ContextOrEmpty(const lib::hprose::Context* ctx);

}  // namespace kovo::callctx
