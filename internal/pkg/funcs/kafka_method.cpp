/*
 * Puts one text on a Kafka topic for a caller and always answers "ok", so a refused topic shows
 * only in the log. The RPC entry takes the application from the call record and the event topic
 * from the live configuration, then joins the path direct callers use: check the name, warn if the
 * topic is one of the service's own, work out the message time, queue.
 */
#include "internal/pkg/funcs/kafka_method.h"

#include <chrono>

#include "internal/pkg/callctx/callctx.h"
#include "internal/pkg/cfg/cfg.h"
#include "shared/xlog/xlog.h"

namespace kovo::funcs {
namespace {

// The largest Unix second that the system clock (nanoseconds in 64 bits) can hold.
constexpr int64_t kLastClockSecond = 9223372036;

constexpr std::string_view kOwnTopics[] = {"prop_query", "prop", "register", "login2", "promotion"};

bool OwnTopic(std::string_view topic, std::string_view dorvik_topic) {
  if (!dorvik_topic.empty() && topic == dorvik_topic) return true;
  for (std::string_view own : kOwnTopics) {
    if (topic == own) return true;
  }
  return false;
}

user::KafkaWriter::TimePoint MessageTime(std::span<const int64_t> ts) {
  // The bound is tested before the conversion: 9223372036 seconds is 9223372036000000000
  // nanoseconds and fits in 64 bits, while one second more would overflow.
  if (!ts.empty() && ts.front() > 0 && ts.front() <= kLastClockSecond) {
    return user::KafkaWriter::TimePoint(std::chrono::seconds(ts.front()));
  }
  return std::chrono::system_clock::now();
}

}  // namespace

bool ValidKafkaTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > 249) return false;
  for (char c : topic) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string WriteKafka(const user::KafkaWriter& writer, std::string_view dorvik_topic,
                       const std::string& topic, const std::string& val,
                       std::span<const int64_t> ts, KafkaCaller caller) {
  if (!ValidKafkaTopic(topic)) {
    shared::xlog::Errorf("invalid kafka topic: %q", topic);
    return "ok";
  }
  if (!caller.service && OwnTopic(topic, dorvik_topic)) {
    shared::xlog::Warnf("WriteKafka to the service's own topic %s (app: %s)", topic, caller.app);
  }
  writer.WriteKafka(topic, val, MessageTime(ts));
  return "ok";
}

std::string WriteKafkaMethod(const user::KafkaWriter& writer, lib::hprose::Context& ctx,
                             std::string topic, std::string val, lib::hprose::Rest<int64_t> ts) {
  const callctx::CallRecord* call = callctx::CallOf(ctx);
  // The topic string is a temporary that lives until this whole call expression ends, so the view
  // of it stays valid inside WriteKafka.
  return WriteKafka(writer, DorvikTopic(), topic, val, ts.values,
                    {call ? call->app : std::string_view()});
}

std::string DorvikTopic() {
  auto config = cfg::Data();
  return config ? config->Server.KafkaTopicSyncDorvik : std::string();
}

}  // namespace kovo::funcs
