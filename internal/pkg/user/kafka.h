// The user store's Kafka producer and its three writers: operation logs (a map of texts as
// JSON), raw texts, and the account events (`Kovo`) that tell the outside data platform about
// changes of login accounts and user ids. JSON is written as Go's encoder writes it (sorted map
// keys; <, >, & and U+2028/U+2029 escaped). A lost event never changes an answer: only
// WriteKafkaLog reports errors.
//
// KafkaWriter is safe for concurrent use; the producer queues under its own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "lib/gofmt/gofmt.h"
#include "lib/gojson/gojson.h"
#include "pkg/kafka/kafka.h"

namespace kovo::user {

// An account event. Its JSON holds all 19 keys in this order, empty texts and zeros included.
struct Kovo {
  std::string Event;        // "event"
  std::string Time;         // "time": local "2006-01-02 15:04:05" when the event was built
  int64_t UserID = 0;       // "userid"
  int64_t OldID = 0;        // "oldid"
  int64_t NewID = 0;        // "newid"
  std::string Password;     // "password": always empty
  std::string DevCode;      // "devcode"
  std::string Expire;       // "expire"
  std::string Cause;        // "cause"
  std::string OldUsername;  // "oldusername"
  std::string Username;     // "username"
  std::string Openid;       // "openid"
  std::string Unionid;      // "unionid"
  std::string AvatarImg;    // "avatarimg"
  int64_t AvatarID = 0;     // "avatarid"
  int64_t UserFrom = 0;     // "userfrom"
  int64_t AppID = 0;        // "app_id"
  int64_t ChannelID = 0;    // "channel_id"
  int64_t State = 0;        // "state"
};
// The JSON form; `password` is written empty whatever the field holds.
lib::gojson::Value GoJSON(const Kovo& k);
// The record as Go's fmt sees it ("%+v" gives "{Event:... Time:... ...}").
lib::gofmt::Arg GoArg(const Kovo& k);

class KafkaWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // `producer` may be null (no `kafka` section): the writers then report as below.
  // `dorvik_topic` gives the event topic; it is asked at each event.
  KafkaWriter(std::shared_ptr<kafka::Producer> producer, std::function<std::string()> dorvik_topic);
  KafkaWriter(const KafkaWriter&) = delete;
  KafkaWriter& operator=(const KafkaWriter&) = delete;

  // Queues `fields` as a JSON object on `topic` with the time stamp `stamp` and no key. Fails
  // with "kafka not initialization" without a producer (nothing logged); an encoding failure is
  // logged at error level as "failed to write kafka [%s]: %v" and returned.
  [[nodiscard]] std::expected<void, lib::Error> WriteKafkaLog(
      const std::string& topic, const std::map<std::string, std::string>& fields,
      TimePoint stamp) const;
  // Queues `value` unchanged on `topic` with the time stamp `stamp`. Without a producer logs
  // "failed not init. topic: %s, val: %s" at error level.
  void WriteKafka(const std::string& topic, const std::string& value, TimePoint stamp) const;
  // Queues the record's JSON on the event topic, stamped now. Without a producer logs
  // "failed not init. [dorvik], val: %+v" at error level. (The record holds only texts and
  // integers, so the encoding failure "failed to write kafka [dorvik]: %+v" cannot arise.)
  void WriteKafkaDorvik(const Kovo& record) const;
  // What every event sender does: when the event topic is set, builds a record with `event`
  // and the local time of now, lets `fill` set the event's fields and sends it. With the topic
  // empty no record is built and `fill` is not called.
  void SendKovo(std::string_view event, const std::function<void(Kovo&)>& fill) const;

  // Waits up to 10 seconds for the queued messages, then closes the producer. Idempotent.
  void Close() const;

  const std::shared_ptr<kafka::Producer>& producer() const { return producer_; }

 private:
  const std::shared_ptr<kafka::Producer> producer_;
  const std::function<std::string()> dorvik_topic_;
};

// The local time of `t` as "2006-01-02 15:04:05".
std::string KovoTime(std::chrono::system_clock::time_point t);

// The writer of `config`: with a `kafka` section, over the producer of the factory for its
// brokers (the factory's error when it fails); without one, a writer without a producer. The
// event topic is `kafka_topic_sync_dorvik` of the live snapshot.
[[nodiscard]] std::expected<std::unique_ptr<KafkaWriter>, lib::Error> OpenKafkaWriter(
    const cfg::Config& config);

}  // namespace kovo::user
