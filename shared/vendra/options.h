// Options of servers and client connections, the process-wide tables of codecs, frame
// protocols, transports and message pools, the node balancer and the framework logger.
//
// The tables, their default names (the first name registered into each) and the logger are set
// during program initialisation, before any server or client thread starts (InitRegistrations,
// RegisterLogger), and are read without locks afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "shared/vendra/context.h"
#include "shared/vendra/error.h"
#include "shared/vendra/message.h"
#include "shared/vendra/registry.h"
#include "shared/vendra/transport.h"

namespace shared::vendra {

inline constexpr int64_t DefaultHeartbeatInterval = 60;
inline constexpr int DefaultMaxConcurrentRequests = 1024;
// The bounds of a server: requests whose handlers run at once, connections served at once, the
// reply bytes waiting to be written on one connection, and how long Close waits for running
// requests and their replies.
inline constexpr int DefaultMaxServerRequests = 10000;
inline constexpr int DefaultMaxServerConnections = 10000;
inline constexpr size_t DefaultMaxUnwrittenReplyBytes = size_t{64} << 20;
inline constexpr std::chrono::milliseconds DefaultCloseWait{10000};

// Picks one node for a call.
class Balancer {
 public:
  virtual ~Balancer() = default;
  [[nodiscard]] virtual std::expected<ServiceInfoPtr, Error> Next(
      const Context& ctx, const std::vector<ServiceInfoPtr>& nodes,
      const std::string& service_method) = 0;
};

// "service list is empty".
const Error& ErrServiceListEmpty();

// No nodes: ErrServiceListEmpty; one node: that node, without reading the clock; otherwise the
// node at (Unix time in whole microseconds) modulo the count. Keeps no state and takes no lock.
class defaultBalancer final : public Balancer {
 public:
  // The clock in Unix microseconds; the system clock when not given.
  using Clock = std::function<int64_t()>;
  explicit defaultBalancer(Clock clock = nullptr) : clock_(std::move(clock)) {}
  [[nodiscard]] std::expected<ServiceInfoPtr, Error> Next(
      const Context& ctx, const std::vector<ServiceInfoPtr>& nodes,
      const std::string& service_method) override;

 private:
  Clock clock_;
};

class Options;

class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(Options& o) const = 0;
};

class funcOption final : public Option {
 public:
  explicit funcOption(std::function<void(Options&)> f) : f(std::move(f)) {}
  void apply(Options& o) const override { f(o); }

 private:
  std::function<void(Options&)> f;
};

using OptionPtr = std::shared_ptr<const Option>;
OptionPtr newFuncOption(std::function<void(Options&)> f);

class Options {
 public:
  const std::string& GetProtocolName() const { return protocolName; }
  const std::string& GetCodecName() const { return codecName; }
  const std::string& GetTransporterName() const { return transporterName; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer; }
  int64_t GetHeartbeatInterval() const { return heartbeatInterval; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests; }

  std::string protocolName;
  std::string codecName;
  std::string transporterName;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Balancer> balancer;
  int64_t heartbeatInterval = DefaultHeartbeatInterval;  // seconds; 0 or less: no heartbeats
  int maxConcurrentRequests = DefaultMaxConcurrentRequests;
  bool enableMessagePool = false;
  // Servers only.
  int maxServerRequests = DefaultMaxServerRequests;
  int maxServerConnections = DefaultMaxServerConnections;
  size_t maxUnwrittenReplyBytes = DefaultMaxUnwrittenReplyBytes;
  std::chrono::milliseconds closeWait = DefaultCloseWait;
  // How a server starts its connection and request tasks: shared/utils Go when empty. Throws
  // (std::system_error) when the system refuses a thread.
  std::function<void(std::function<void()>)> startTask;
  // How a server's accept loop waits between retries after a temporary failure:
  // std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> acceptRetryWait;
};

// The defaults (the first protocol, codec and transporter registered, a new empty
// DefaultRegistry, the default balancer, 60, 1024, no message pooling), then each option in
// order.
Options NewOptions(std::span<const OptionPtr> opts = {});
OptionPtr WithRegistry(std::shared_ptr<Registry> r);
// The server bounds above; a value below 1 keeps the default.
OptionPtr WithMaxServerRequests(int n);
OptionPtr WithMaxServerConnections(int n);
OptionPtr WithMaxUnwrittenReplyBytes(size_t n);
OptionPtr WithCloseWait(std::chrono::milliseconds d);
OptionPtr WithTaskStarter(std::function<void(std::function<void()>)> start);
OptionPtr WithAcceptRetryWait(std::function<void(std::chrono::milliseconds)> wait);

// ---- Registration tables ----

using TransporterCreater = std::function<std::shared_ptr<Transporter>()>;
using ServerTransporterCreater = std::function<std::shared_ptr<ServerTransporter>()>;

// "codec %s already exist"; the first codec registered becomes the default. Also makes the
// codec's message pool.
[[nodiscard]] std::expected<void, Error> RegisterCodec(const std::string& name, const Codec* c);
// "protocol %s already exist".
[[nodiscard]] std::expected<void, Error> RegisterProtocol(const std::string& name, Protocol* p);
// "transporter %s already exist" (decided by the client-side table alone).
[[nodiscard]] std::expected<void, Error> RegisterTransporter(const std::string& name,
                                                             TransporterCreater t,
                                                             ServerTransporterCreater st);

// nullptr for an unknown name.
const Codec* GetCodec(const std::string& name);
Protocol* GetProtocol(const std::string& name);
// A new transporter from the maker registered under name; nullptr (no maker called) for an
// unknown name.
std::shared_ptr<Transporter> GetTransporter(const std::string& name);
std::shared_ptr<ServerTransporter> GetServerTransporter(const std::string& name);
// The codec's DefaultMessagePool, or nullptr for an unknown codec.
MessagePool* getMessagePool(const std::string& codecName);
// A pool that pools nothing, on the named codec; nullptr for an unknown codec.
std::unique_ptr<MessagePool> newFakedMessagePool(const std::string& codecName);

const std::string& firstCodecName();
const std::string& firstProtocolName();
const std::string& firstTransporterName();

// Registers the codec "proto", the protocol "tcp" and the transport "socket". Called once, first
// thing in main, before any thread starts; a refusal is returned (the program then ends).
[[nodiscard]] std::expected<void, Error> InitRegistrations();

// ---- Logger ----

enum class LogLevel { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, std::span<const lib::gofmt::Arg> args) = 0;
  virtual void Errorf(std::string_view format, std::span<const lib::gofmt::Arg> args) = 0;
  virtual void Infof(std::string_view format, std::span<const lib::gofmt::Arg> args) = 0;
  virtual void Warnf(std::string_view format, std::span<const lib::gofmt::Arg> args) = 0;
  // One line of the framework with the place in its code that wrote it; a logger that shows
  // callers overrides this, the others get the level's function.
  virtual void Logf(LogLevel level, std::string_view format, std::span<const lib::gofmt::Arg> args,
                    const std::source_location& where);
};

// "YYYY/MM/DD HH:MM:SS [LEVEL] text" in local time on standard output; every call writes.
class defaultLogger final : public Logger {
 public:
  void Debugf(std::string_view format, std::span<const lib::gofmt::Arg> args) override;
  void Errorf(std::string_view format, std::span<const lib::gofmt::Arg> args) override;
  void Infof(std::string_view format, std::span<const lib::gofmt::Arg> args) override;
  void Warnf(std::string_view format, std::span<const lib::gofmt::Arg> args) override;

  // The line written for text at level, without the line end.
  static std::string Line(std::chrono::system_clock::time_point at, std::string_view level,
                          std::string_view text);
};

// Replaces the framework logger (once, during start-up, before any server or client runs).
void RegisterLogger(std::shared_ptr<Logger> l);
Logger& logger();

// A format text and the place that wrote it.
struct LogFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> LogFormat(
      const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

// Errors print as their text.
inline lib::gofmt::Arg GoArg(const Error& e) { return lib::gofmt::Arg::ErrorText(e.text()); }

// The framework's own error and warning lines.
template <class... Ts>
void LogErrorf(LogFormat format, const Ts&... args) {
  const lib::gofmt::Arg a[] = {lib::gofmt::ToArg(args)..., lib::gofmt::Arg::Nil()};
  logger().Logf(LogLevel::kError, format.text, std::span<const lib::gofmt::Arg>(a, sizeof...(Ts)),
                format.where);
}
template <class... Ts>
void LogWarnf(LogFormat format, const Ts&... args) {
  const lib::gofmt::Arg a[] = {lib::gofmt::ToArg(args)..., lib::gofmt::Arg::Nil()};
  logger().Logf(LogLevel::kWarn, format.text, std::span<const lib::gofmt::Arg>(a, sizeof...(Ts)),
                format.where);
}

}  // namespace shared::vendra
