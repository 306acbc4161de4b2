/*
 * Turns log fields, raw texts and account events into messages and hands them to a shared
 * producer, which queues them for sending. An event runs from SendKovo, which checks the topic and
 * fills the record, through WriteKafkaDorvik, which encodes it, to the producer's Input. The
 * record's field list is spelled out in KovoJSON, GoJSON and GoArg, so a new field has to be added
 * to all three. The event topic comes from a callback, so a changed setting takes effect without
 * building a new writer.
 */
#include "internal/pkg/user/kafka.h"

#include <utility>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/user/errors.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::user {
namespace {

using lib::gofmt::Arg;
using lib::gojson::Value;

// Bounds the flush in Close, so that a broker that does not answer cannot make that step wait
// without end.
constexpr std::chrono::seconds kCloseFlush{10};

// Reads the configuration anew at each call. Without a loaded configuration the topic is empty,
// which SendKovo takes as events being switched off.
std::string SnapshotDorvikTopic() {
  auto config = cfg::Data();
  return config ? config->Server.KafkaTopicSyncDorvik : std::string();
}

// The record's JSON written straight into one text: the same bytes as Marshal(GoJSON(k)),
// without building a value tree for every event.
std::string KovoJSON(const Kovo& k) {
  std::string out;
  // A record with empty texts and zeros takes 236 bytes, so 256 covers the keys and a little more;
  // the texts that can grow long are added by size. This is only an estimate: escaping can
  // lengthen a text, and the string then grows by itself.
  out.reserve(256 + k.Cause.size() + k.Username.size() + k.OldUsername.size() + k.AvatarImg.size());
  bool first = true;
  // Opens the object before the first key and puts a comma before each later one: {"event": and
  // then ,"time":. Names are appended unescaped, so they must be plain literals.
  auto key = [&](std::string_view name) {
    out.append(first ? "{\"" : ",\"");
    first = false;
    out.append(name);
    out.append("\":");
  };
  auto text = [&](std::string_view name, std::string_view v) {
    key(name);
    lib::gojson::AppendQuoted(out, v);
  };
  auto number = [&](std::string_view name, int64_t v) {
    key(name);
    out.append(std::to_string(v));
  };
  // The order of these calls is the key order of the output and must stay that of GoJSON; the
  // golden test compares the text byte for byte.
  text("event", k.Event);
  text("time", k.Time);
  number("userid", k.UserID);
  number("oldid", k.OldID);
  number("newid", k.NewID);
  // Fixed to empty instead of reading k.Password, so a password set on the record does not leave
  // the process.
  text("password", "");
  text("devcode", k.DevCode);
  text("expire", k.Expire);
  text("cause", k.Cause);
  text("oldusername", k.OldUsername);
  text("username", k.Username);
  text("openid", k.Openid);
  text("unionid", k.Unionid);
  text("avatarimg", k.AvatarImg);
  number("avatarid", k.AvatarID);
  number("userfrom", k.UserFrom);
  number("app_id", k.AppID);
  number("channel_id", k.ChannelID);
  number("state", k.State);
  out.push_back('}');
  return out;
}

}  // namespace

// Builds the tree for the generic encoder. The tests hold its output equal to KovoJSON's, so keys,
// order and the empty password must match there.
Value GoJSON(const Kovo& k) {
  return Value::Object({{"event", k.Event},
                        {"time", k.Time},
                        {"userid", k.UserID},
                        {"oldid", k.OldID},
                        {"newid", k.NewID},
                        {"password", ""},
                        {"devcode", k.DevCode},
                        {"expire", k.Expire},
                        {"cause", k.Cause},
                        {"oldusername", k.OldUsername},
                        {"username", k.Username},
                        {"openid", k.Openid},
                        {"unionid", k.Unionid},
                        {"avatarimg", k.AvatarImg},
                        {"avatarid", k.AvatarID},
                        {"userfrom", k.UserFrom},
                        {"app_id", k.AppID},
                        {"channel_id", k.ChannelID},
                        {"state", k.State}});
}

// Lets the log functions print a record with %+v, as WriteKafkaDorvik does when it has no
// producer. The password is blanked here too, which keeps it out of that log line.
Arg GoArg(const Kovo& k) {
  return Arg::Struct("user.Kovo", {{"Event", Arg::String(k.Event)},
                                   {"Time", Arg::String(k.Time)},
                                   {"UserID", Arg::Int(k.UserID)},
                                   {"OldID", Arg::Int(k.OldID)},
                                   {"NewID", Arg::Int(k.NewID)},
                                   {"Password", Arg::String("")},
                                   {"DevCode", Arg::String(k.DevCode)},
                                   {"Expire", Arg::String(k.Expire)},
                                   {"Cause", Arg::String(k.Cause)},
                                   {"OldUsername", Arg::String(k.OldUsername)},
                                   {"Username", Arg::String(k.Username)},
                                   {"Openid", Arg::String(k.Openid)},
                                   {"Unionid", Arg::String(k.Unionid)},
                                   {"AvatarImg", Arg::String(k.AvatarImg)},
                                   {"AvatarID", Arg::Int(k.AvatarID)},
                                   {"UserFrom", Arg::Int(k.UserFrom)},
                                   {"AppID", Arg::Int(k.AppID)},
                                   {"ChannelID", Arg::Int(k.ChannelID)},
                                   {"State", Arg::Int(k.State)}});
}

std::string KovoTime(std::chrono::system_clock::time_point t) {
  return std::string(shared::utils::LocalTimeText(std::chrono::system_clock::to_time_t(t)));
}

// Both members are const, so whether there is a producer is settled here for the writer's
// lifetime, and the null checks in the methods need no lock.
KafkaWriter::KafkaWriter(std::shared_ptr<kafka::Producer> producer,
                         std::function<std::string()> dorvik_topic)
    : producer_(std::move(producer)), dorvik_topic_(std::move(dorvik_topic)) {}

std::expected<void, lib::Error> KafkaWriter::WriteKafkaLog(
    const std::string& topic, const std::map<std::string, std::string>& fields,
    TimePoint stamp) const {
  if (!producer_) return std::unexpected(ErrKafkaNotInit);
  auto text = lib::gojson::Marshal(fields);
  if (!text) {
    shared::xlog::Errorf("failed to write kafka [%s]: %v", topic, fields);
    return std::unexpected(text.error());
  }
  // Success means queued, not delivered: a refusal by the broker comes later and shows only in the
  // log.
  producer_->Input(kafka::Message{topic, std::move(*text), stamp});
  return {};
}

// Has no result, so without a producer the log line is the only trace of the dropped text.
void KafkaWriter::WriteKafka(const std::string& topic, const std::string& value,
                             TimePoint stamp) const {
  if (!producer_) {
    shared::xlog::Errorf("failed not init. topic: %s, val: %s", topic, value);
    return;
  }
  producer_->Input(kafka::Message{topic, value, stamp});
}

// Asks for the topic itself but does not test it for being empty; that check is made in SendKovo,
// so a direct caller needs a topic to be set.
void KafkaWriter::WriteKafkaDorvik(const Kovo& record) const {
  if (!producer_) {
    shared::xlog::Errorf("failed not init. [dorvik], val: %+v", record);
    return;
  }
  // The record holds only texts and integers, so its encoding cannot fail (the error line
  // "failed to write kafka [dorvik]: %+v" has no way to arise).
  producer_->Input(
      kafka::Message{dorvik_topic_(), KovoJSON(record), std::chrono::system_clock::now()});
}

void KafkaWriter::SendKovo(std::string_view event, const std::function<void(Kovo&)>& fill) const {
  // Tested first, so that switched-off events cost neither the time formatting nor whatever work
  // `fill` does.
  if (dorvik_topic_().empty()) return;
  Kovo record;
  record.Event = std::string(event);
  record.Time = KovoTime(std::chrono::system_clock::now());
  // Runs after Event and Time are set, so `fill` could also replace them. An empty function is
  // allowed and sends a record with just those two set.
  if (fill) fill(record);
  WriteKafkaDorvik(record);
}

void KafkaWriter::Close() const {
  if (!producer_) return;
  // The flush must come before the close, to give messages still in the queue their chance to go
  // out.
  producer_->Flush(kCloseFlush);
  producer_->Close();
}

std::expected<std::unique_ptr<KafkaWriter>, lib::Error> OpenKafkaWriter(const cfg::Config& config) {
  // A missing section is not an error: the caller gets a usable writer whose methods report the
  // missing producer at each write.
  if (!config.Server.Kafka) return std::make_unique<KafkaWriter>(nullptr, SnapshotDorvikTopic);
  kafka::Config section;
  section.Brokers = config.Server.Kafka->Brokers;
  section.GroupID = config.Server.Kafka->GroupID;
  section.Topic = config.Server.Kafka->Topic;
  section.MinBytes = config.Server.Kafka->MinBytes;
  section.MaxBytes = config.Server.Kafka->MaxBytes;
  kafka::ProducerOptions options;
  options.queue_max_messages = config.Server.Kafka->QueueMaxMessages;
  auto producer = kafka::GetKafkaProducer(section, options);
  if (!producer) return std::unexpected(producer.error());
  // Passes the function itself, not its result, so the topic is looked up at each event and not
  // frozen at opening.
  return std::make_unique<KafkaWriter>(std::move(*producer), SnapshotDorvikTopic);
}

}  // namespace kovo::user
