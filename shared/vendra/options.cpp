/*
 * Builds the framework's default options, keeps the tables of named codecs, protocols and
 * transporters, and holds the process-wide logger. Registration fills the tables, and the first
 * name of each sort becomes the default that NewOptions copies. Registration therefore has to come
 * before NewOptions, or the default names are empty. Lookups by name then turn those names into
 * objects, with a null result for an unknown name.
 */
#include "shared/vendra/options.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "shared/vendra/codec/proto/codec.h"
#include "shared/vendra/protocol/tcp/tcp.h"
#include "shared/vendra/transport/socket/socket.h"

namespace shared::vendra {

const Error& ErrServiceListEmpty() {
  static const Error& e = *new Error("service list is empty");
  return e;
}

// Picks a node from the current time in microseconds, so it keeps no position between calls. An
// empty list is an error, and a single node is returned without reading the clock.
std::expected<ServiceInfoPtr, Error> defaultBalancer::Next(const Context&,
                                                           const std::vector<ServiceInfoPtr>& nodes,
                                                           const std::string&) {
  if (nodes.empty()) return std::unexpected(ErrServiceListEmpty());
  if (nodes.size() == 1) return nodes[0];
  int64_t us = 0;
  // An installed clock replaces the system clock, which makes the choice predictable.
  if (clock_) {
    us = clock_();
  } else {
    us = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  // Signed on purpose: with an unsigned count, a negative time would be converted to a huge
  // positive number before the remainder is taken.
  const auto n = static_cast<int64_t>(nodes.size());
  // The second remainder keeps the index in range for a negative time. With 3 nodes, -1 gives -1 %
  // 3 = -1, then (-1 + 3) % 3 = 2; a time of 7 gives 1, then (1 + 3) % 3 = 1.
  return nodes[static_cast<size_t>(((us % n) + n) % n)];
}

OptionPtr newFuncOption(std::function<void(Options&)> f) {
  return std::make_shared<funcOption>(std::move(f));
}

OptionPtr WithRegistry(std::shared_ptr<Registry> r) {
  // The pointer is copied on each apply, not moved out, so one option can be applied to several
  // Options, which then share the registry.
  return newFuncOption([r = std::move(r)](Options& o) { o.registry = r; });
}

OptionPtr WithMaxServerRequests(int n) {
  // Zero or a negative number leaves the present value alone, whether that is the default or one
  // set by an earlier option: 8 followed by 0 stays 8.
  return newFuncOption([n](Options& o) {
    if (n > 0) o.maxServerRequests = n;
  });
}

OptionPtr WithMaxServerConnections(int n) {
  return newFuncOption([n](Options& o) {
    if (n > 0) o.maxServerConnections = n;
  });
}

OptionPtr WithMaxUnwrittenReplyBytes(size_t n) {
  // The count is unsigned, so 0 is the only value ignored.
  return newFuncOption([n](Options& o) {
    if (n > 0) o.maxUnwrittenReplyBytes = n;
  });
}

OptionPtr WithCloseWait(std::chrono::milliseconds d) {
  return newFuncOption([d](Options& o) {
    if (d.count() > 0) o.closeWait = d;
  });
}

OptionPtr WithTaskStarter(std::function<void(std::function<void()>)> start) {
  return newFuncOption([start = std::move(start)](Options& o) { o.startTask = start; });
}

OptionPtr WithAcceptRetryWait(std::function<void(std::chrono::milliseconds)> wait) {
  return newFuncOption([wait = std::move(wait)](Options& o) { o.acceptRetryWait = wait; });
}

// Defaults go in first and the options are applied in order, so a later option overrides an
// earlier one. Null entries are skipped. The default balancer is one object shared by all Options
// made here.
Options NewOptions(std::span<const OptionPtr> opts) {
  static const std::shared_ptr<Balancer> balancer = std::make_shared<defaultBalancer>();
  Options o;
  o.protocolName = firstProtocolName();
  o.codecName = firstCodecName();
  o.transporterName = firstTransporterName();
  o.registry = NewDefaultRegistry();
  o.balancer = balancer;
  for (const auto& opt : opts) {
    if (opt) opt->apply(o);
  }
  return o;
}

// ---- Registration tables ----

namespace {

// Written only during program initialisation, read without locks afterwards.
struct Tables {
  // Codecs and protocols are borrowed pointers that must stay valid as long as the tables are
  // used; the message pools are owned here.
  std::map<std::string, const Codec*> codecs;
  std::map<std::string, Protocol*> protocols;
  std::map<std::string, TransporterCreater> transporterCreaters;
  std::map<std::string, ServerTransporterCreater> serverTransporterCreaters;
  std::map<std::string, std::unique_ptr<MessagePool>> messagePools;
  std::string firstCodecName;
  std::string firstProtocolName;
  std::string firstTransporterName;
};

// Created on first use, so registration works during static initialisation whatever the order of
// the source files.
Tables& tables() {
  static Tables& t = *new Tables;
  return t;
}

}  // namespace

const std::string& firstCodecName() { return tables().firstCodecName; }
const std::string& firstProtocolName() { return tables().firstProtocolName; }
const std::string& firstTransporterName() { return tables().firstTransporterName; }

// A taken name is refused and the earlier entry stays as it was. Each codec gets its message pool
// in the same step, so a codec that can be found has a pool too.
std::expected<void, Error> RegisterCodec(const std::string& name, const Codec* c) {
  auto& t = tables();
  if (t.codecs.contains(name)) {
    return std::unexpected(Error(lib::gofmt::Sprintf("codec %s already exist", name)));
  }
  // Has to run before the insertion, since an empty map is what marks the first registration.
  if (t.codecs.empty()) t.firstCodecName = name;
  t.codecs[name] = c;
  t.messagePools[name] = std::make_unique<DefaultMessagePool>(c);
  return {};
}

std::expected<void, Error> RegisterProtocol(const std::string& name, Protocol* p) {
  auto& t = tables();
  if (t.protocols.contains(name)) {
    return std::unexpected(Error(lib::gofmt::Sprintf("protocol %s already exist", name)));
  }
  if (t.protocols.empty()) t.firstProtocolName = name;
  t.protocols[name] = p;
  return {};
}

std::expected<void, Error> RegisterTransporter(const std::string& name, TransporterCreater tc,
                                               ServerTransporterCreater stc) {
  auto& t = tables();
  // Checking one map is enough, because both creators are always stored together under the same
  // name.
  if (t.transporterCreaters.contains(name)) {
    return std::unexpected(Error(lib::gofmt::Sprintf("transporter %s already exist", name)));
  }
  if (t.transporterCreaters.empty()) t.firstTransporterName = name;
  t.transporterCreaters[name] = std::move(tc);
  t.serverTransporterCreaters[name] = std::move(stc);
  return {};
}

const Codec* GetCodec(const std::string& name) {
  auto& t = tables();
  auto it = t.codecs.find(name);
  return it == t.codecs.end() ? nullptr : it->second;
}

Protocol* GetProtocol(const std::string& name) {
  auto& t = tables();
  auto it = t.protocols.find(name);
  return it == t.protocols.end() ? nullptr : it->second;
}

std::shared_ptr<Transporter> GetTransporter(const std::string& name) {
  auto& t = tables();
  auto it = t.transporterCreaters.find(name);
  // An empty creator counts as missing; calling an empty std::function would throw.
  if (it == t.transporterCreaters.end() || !it->second) return nullptr;
  return it->second();
}

std::shared_ptr<ServerTransporter> GetServerTransporter(const std::string& name) {
  auto& t = tables();
  auto it = t.serverTransporterCreaters.find(name);
  if (it == t.serverTransporterCreaters.end() || !it->second) return nullptr;
  return it->second();
}

// Returns the one pool shared by all users of this codec, still owned by the tables.
MessagePool* getMessagePool(const std::string& codecName) {
  auto& t = tables();
  auto it = t.messagePools.find(codecName);
  return it == t.messagePools.end() ? nullptr : it->second.get();
}

// Makes a new pool on each call, owned by the caller, or null when the codec is not registered.
std::unique_ptr<MessagePool> newFakedMessagePool(const std::string& codecName) {
  const Codec* c = GetCodec(codecName);
  if (!c) return nullptr;
  return std::make_unique<fakedMessagePool>(c);
}

// Stops at the first failure, keeping what was registered before it. A second call fails at once
// because "proto" is already taken. On empty tables, these three names become the defaults.
std::expected<void, Error> InitRegistrations() {
  // Never destroyed, because the table keeps only a plain pointer to it.
  static protocol::tcp::Protocol& tcp = *new protocol::tcp::Protocol;
  if (auto r = RegisterCodec("proto", &codec::proto::Codec()); !r) return r;
  if (auto r = RegisterProtocol("tcp", &tcp); !r) return r;
  return RegisterTransporter(
      "socket", [] { return std::make_shared<transport::socket::Socket>(); },
      [] { return std::make_shared<transport::socket::ServerSocket>(); });
}

// ---- Logger ----

namespace {

// The slot starts with the default logger, so logging works before RegisterLogger is called.
std::shared_ptr<Logger>& loggerSlot() {
  static auto& l = *new std::shared_ptr<Logger>(std::make_shared<defaultLogger>());
  return l;
}

void WriteLine(std::string_view level, std::string_view format,
               std::span<const lib::gofmt::Arg> args) {
  std::string line = defaultLogger::Line(std::chrono::system_clock::now(), level,
                                         lib::gofmt::Format(format, args));
  // The newline joins the text before the write, so the whole line goes out in one fwrite and
  // lines from different threads don't mix. The flush makes it visible at once even when stdout is
  // a pipe or a file.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string defaultLogger::Line(std::chrono::system_clock::time_point at, std::string_view level,
                                std::string_view text) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // Uses the local time zone and fills a caller's struct, unlike localtime, whose shared result
  // other threads could overwrite.
  localtime_r(&tt, &tm);
  // The format needs 19 characters and a terminator for a four-digit year, so 32 is enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += " [";
  line += level;
  line += "] ";
  line += text;
  return line;
}

void defaultLogger::Debugf(std::string_view format, std::span<const lib::gofmt::Arg> args) {
  WriteLine("DEBUG", format, args);
}
void defaultLogger::Errorf(std::string_view format, std::span<const lib::gofmt::Arg> args) {
  WriteLine("ERROR", format, args);
}
void defaultLogger::Infof(std::string_view format, std::span<const lib::gofmt::Arg> args) {
  WriteLine("INFO", format, args);
}
void defaultLogger::Warnf(std::string_view format, std::span<const lib::gofmt::Arg> args) {
  WriteLine("WARN", format, args);
}

// Routes a level chosen at run time to the matching method; the source location is not used here.
void Logger::Logf(LogLevel level, std::string_view format, std::span<const lib::gofmt::Arg> args,
                  const std::source_location&) {
  switch (level) {
    case LogLevel::kDebug:
      return Debugf(format, args);
    case LogLevel::kInfo:
      return Infof(format, args);
    case LogLevel::kWarn:
      return Warnf(format, args);
    case LogLevel::kError:
      return Errorf(format, args);
  }
}

// Null is ignored, so the slot is never empty and logger() can dereference it without a check. The
// slot has no lock: install a logger before other threads start to log.
void RegisterLogger(std::shared_ptr<Logger> l) {
  if (l) loggerSlot() = std::move(l);
}

Logger& logger() { return *loggerSlot(); }

}  // namespace shared::vendra
