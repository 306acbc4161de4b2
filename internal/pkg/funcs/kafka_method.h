// WriteKafka, the method that lets calling applications (and the internal handle and the
// promotion methods) put one text on a Kafka topic through the user store's producer. It only
// queues: delivery is reported, if it fails, by the producer's own log lines. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/user/kafka.h"
#include "lib/hprose/bind.h"
#include "lib/hprose/call.h"

namespace kovo::funcs {

// Who asks for a write, for the log lines of WriteKafka.
struct KafkaCaller {
  // The calling application ("app" of the call context); empty when there is none.
  std::string_view app;
  // A write the service makes for itself (the promotion records): the service's own topics are
  // expected there and draw no warning.
  bool service = false;
};

// Queues `val` on `topic` through `writer` and answers "ok", whatever happens to the message.
// - The message time is the first of `ts` as Unix seconds when it is above 0 (further values
//   are ignored), else now. A first value beyond what the clock can hold (above 9223372036,
//   the year 2262) also means now.
// - A topic outside [A-Za-z0-9._-]{1,249} is logged at error level as "invalid kafka topic: %q"
//   and nothing is queued.
// - A topic of the service's own ("prop_query", "prop", "register", "login2", "promotion" and
//   `dorvik_topic`, when not empty) is logged at warn level with `caller.app` unless
//   `caller.service`, and queued.
// - Without a producer the store logs "failed not init. topic: %s, val: %s" at error level.
//   A value over the producer's 1000000-byte limit is refused by the producer and logged there.
std::string WriteKafka(const user::KafkaWriter& writer, std::string_view dorvik_topic,
                       const std::string& topic, const std::string& val,
                       std::span<const int64_t> ts = {}, KafkaCaller caller = {});

// WriteKafka as callers reach it: the caller is the application of the call record in `ctx`
// (none for a call that did not pass the gate), the topic of the service's own events
// `kafka_topic_sync_dorvik` of the live snapshot.
std::string WriteKafkaMethod(const user::KafkaWriter& writer, lib::hprose::Context& ctx,
                             std::string topic, std::string val, lib::hprose::Rest<int64_t> ts);

// `kafka_topic_sync_dorvik` of the live snapshot: the event topic the calls above are given.
std::string DorvikTopic();

// True when `topic` is a name Kafka accepts: 1 to 249 of [A-Za-z0-9._-].
bool ValidKafkaTopic(std::string_view topic);

}  // namespace kovo::funcs
