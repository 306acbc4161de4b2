#include "shared/xlog/xlog.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/sync/mutex.h"

namespace shared::xlog {
namespace {

// The logger's fixed settings: the production preset with a readable local time.
struct Config {
  bool development = false;
  Level stacktrace_level = Level::kError;
  std::string time_layout = "2006-01-02 15:04:05.000";
};

// The live level, shared by every logger built here, and the settings of Options, which
// Configure may change while other threads log; constant-initialised so that a log call from
// another file's static initialiser sees valid values.
constinit std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
constinit std::atomic<int> g_output_fd{2};
constinit std::atomic<int> g_sampling_first{100};
constinit std::atomic<int> g_sampling_thereafter{100};
constinit std::atomic<int64_t> g_sampling_tick_ns{1'000'000'000};
constinit std::atomic<bool> g_configured{false};

// The logger's state is never destroyed: threads that outlive main may still log while the
// process exits.
std::mutex& WriteMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

Config& TheConfig() {
  static auto* config = new Config;
  return *config;
}

int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "2006-01-02 15:04:05" (with ".000" when `millis`) in local time.
std::string LocalTime(int64_t nanos, bool millis, char date_sep = '-') {
  const time_t secs = static_cast<time_t>(nanos / 1'000'000'000);
  tm t;
  localtime_r(&secs, &t);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", t.tm_year + 1900,
                        date_sep, t.tm_mon + 1, date_sep, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (millis) {
    n += std::snprintf(buf + n, sizeof buf - n, ".%03d",
                       static_cast<int>((nanos / 1'000'000) % 1000));
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Writes all of `line` with as few write calls as the descriptor allows (one, normally), under
// the process-wide lock so that lines of different threads never interleave. A failure goes to
// standard error as an internal error and never reaches the caller.
void WriteAll(std::string_view line) {
  const int fd = g_output_fd.load(std::memory_order_relaxed);
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(WriteMutex());
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (err != 0) {
    std::string msg = LocalTime(NowNanos(), true) + " write error: " + std::strerror(err) + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(2, msg.data(), msg.size());
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  return "unknown";
}

// Sampling per level and message: within a one-second tick that starts at the first entry, the
// first `first` entries are written, then every `thereafter`-th. The counters are spread over
// shards by the hash of level and message, so lines of different messages seldom wait on one
// another; one message always counts in one shard.
class Sampler {
 public:
  bool Allow(Level level, std::string_view msg, int64_t now) {
    thread_local std::string key;
    key.clear();
    key.push_back(static_cast<char>(level));
    key.append(msg);
    const size_t hash = KeyHash()(key);
    Shard& shard = shards_[(hash >> 7) % kShards];
    uint64_t n;
    {
      lib::sync::MutexLock lock(shard.mu);
      if (shard.counters.size() >= shard.sweep_at) {
        Sweep(shard, now);
        // Sweep again only once the live counters have doubled, so that many distinct messages
        // within one tick cost amortised constant time.
        shard.sweep_at = std::max(kSweepAt, 2 * shard.counters.size());
      }
      auto it = shard.counters.find(std::string_view(key));
      if (it == shard.counters.end()) it = shard.counters.emplace(key, Counter{}).first;
      Counter& counter = it->second;
      if (counter.reset_at <= now) {
        counter.reset_at = now + g_sampling_tick_ns.load(std::memory_order_relaxed);
        counter.count = 0;
      }
      n = ++counter.count;
    }
    if (key.capacity() > kMaxKeptKey) std::string().swap(key);
    const auto first = static_cast<uint64_t>(g_sampling_first.load(std::memory_order_relaxed));
    const int thereafter = g_sampling_thereafter.load(std::memory_order_relaxed);
    if (n <= first) return true;
    return thereafter > 0 && (n - first) % static_cast<uint64_t>(thereafter) == 0;
  }

  // Forgets every count.
  void Clear() {
    for (Shard& shard : shards_) {
      lib::sync::MutexLock lock(shard.mu);
      shard.counters.clear();
      shard.sweep_at = kSweepAt;
    }
  }

 private:
  struct Counter {
    int64_t reset_at = 0;
    uint64_t count = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kSweepAt = 256;  // per shard
  static constexpr size_t kMaxKeptKey = 65536;
  struct alignas(64) Shard {
    lib::sync::Mutex mu;
    std::unordered_map<std::string, Counter, KeyHash, std::equal_to<>> counters GUARDED_BY(mu);
    size_t sweep_at GUARDED_BY(mu) = kSweepAt;
  };

  // Drops the counters whose tick is over; they would restart at 1 anyway.
  static void Sweep(Shard& shard, int64_t now) REQUIRES(shard.mu) {
    for (auto it = shard.counters.begin(); it != shard.counters.end();) {
      if (it->second.reset_at <= now) {
        it = shard.counters.erase(it);
      } else {
        ++it;
      }
    }
  }

  Shard shards_[kShards];
};

Sampler& TheSampler() {
  static auto* sampler = new Sampler;
  return *sampler;
}

void setParams();

}  // namespace

namespace internal {

std::string ShortCaller(const std::source_location& where) {
  std::string_view file = where.file_name();
  const size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  std::string out(file);
  out.push_back(':');
  out += std::to_string(where.line());
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        out.push_back(static_cast<char>(b));
      } else {
        switch (b) {
          case '\\':
          case '"':
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
            break;
        }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence is kept when it is valid UTF-8; an invalid byte becomes U+FFFD.
    size_t len = 0;
    uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    uint32_t r = 0;
    if (ok) {
      r = b & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (c & 0x3F);
      }
      if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
}

namespace {

// The logger's own frames at the top of a stack: its level functions, records and writers.
bool IsLoggerFrame(std::string_view func) {
  if (func.find("(anonymous namespace)") != std::string_view::npos) return false;
  for (std::string_view prefix :
       {"shared::xlog::", "void shared::xlog::", "kovo::logger::", "void kovo::logger::",
        "backtrace", "__interceptor_backtrace", "__sanitizer"}) {
    if (func.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  bool in_logger = true;
  for (int k = skip; k < n; ++k) {
    std::string line = symbols ? symbols[k] : "?";
    std::string func;
    std::string where = line;
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    const size_t close = line.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
      const size_t name_end = plus != std::string::npos && plus < close ? plus : close;
      std::string mangled = line.substr(open + 1, name_end - open - 1);
      if (!mangled.empty()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        func = status == 0 && demangled ? demangled : mangled;
        std::free(demangled);
      }
      where = line.substr(0, open);
      if (name_end < close) where += line.substr(name_end, close - name_end);
    }
    if (func.empty()) func.push_back('?');
    if (in_logger) {
      if (k == skip || IsLoggerFrame(func)) continue;  // frame `skip` is StackTrace itself
      in_logger = false;
    }
    if (!out.empty()) out.push_back('\n');
    out += func;
    out += "\n\t";
    out += where;
  }
  std::free(symbols);
  return out;
}

std::string EncodeEntry(Level level, int64_t now, std::string_view caller, std::string_view msg,
                        std::string_view fields, std::string_view stack) {
  std::string line;
  line.reserve(96 + msg.size() + fields.size() + stack.size());
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"ts\":\"";
  line += LocalTime(now, true);
  line += "\",\"caller\":\"";
  AppendJSONString(line, caller);
  line += "\",\"msg\":\"";
  AppendJSONString(line, msg);
  line.push_back('"');
  line += fields;
  if (!stack.empty()) {
    line += ",\"stacktrace\":\"";
    AppendJSONString(line, stack);
    line.push_back('"');
  }
  line += "}\n";
  return line;
}

void WriteEntry(Level level, std::string_view msg, const std::source_location& where,
                std::string_view fields, bool with_stack) {
  if (!Enabled(level)) return;
  const int64_t now = NowNanos();
  if (!TheSampler().Allow(level, msg, now)) return;
  std::string stack;
  if (with_stack) stack = StackTrace(0);
  WriteAll(EncodeEntry(level, now, ShortCaller(where), msg, fields, stack));
}

void AppendFields(std::string& out, std::initializer_list<Field> fields) {
  using K = lib::gofmt::Arg::Kind;
  for (const Field& f : fields) {
    out += ",\"";
    AppendJSONString(out, f.key);
    out += "\":";
    const lib::gofmt::Arg& v = f.value;
    switch (v.kind()) {
      case K::kBool:
        out += v.bool_value() ? "true" : "false";
        break;
      case K::kInt:
        out += std::to_string(v.int_value());
        break;
      case K::kUint:
        out += std::to_string(v.uint_value());
        break;
      case K::kFloat: {
        const double x = v.float_value();
        if (std::isnan(x) || std::isinf(x)) {
          out += std::isnan(x) ? "\"NaN\"" : (x > 0 ? "\"+Inf\"" : "\"-Inf\"");
          break;
        }
        char buf[512];
        auto r = v.bits() == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x),
                                                std::chars_format::fixed)
                                : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        out.append(buf, r.ptr);
        break;
      }
      case K::kNil:
        out += "null";
        break;
      default: {
        const lib::gofmt::Arg one[] = {v};
        out.push_back('"');
        AppendJSONString(out, lib::gofmt::FormatPlain(one));
        out.push_back('"');
        break;
      }
    }
  }
}

void WriteLine(std::string_view line) { WriteAll(line); }

int64_t NowNanos() { return shared::xlog::NowNanos(); }

std::string LocalTimeMillis(int64_t nanos) { return LocalTime(nanos, true); }

[[noreturn]] void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace internal

namespace {

// The printf-style logger and its plain structured form are the same core here; what is built
// is the configuration they read.
void setParams() {
  Config& c = TheConfig();
  c.time_layout = "2006-01-02 15:04:05.000";
  c.stacktrace_level = Level::kError;
  g_configured.store(true, std::memory_order_release);
}

// The logger is ready before main and before any code that runs after this file's
// initialisation; a log call from an earlier initialiser uses the same defaults.
const bool kProductionModeSet = [] {
  SetProductionMode();
  return true;
}();

}  // namespace

Options ProductionOptions() { return Options{}; }

void SetProductionMode() {
  TheConfig().development = false;
  Configure(ProductionOptions());
  setParams();
}

Options CurrentOptions() {
  Options o;
  o.output_fd = g_output_fd.load();
  o.sampling_first = g_sampling_first.load();
  o.sampling_thereafter = g_sampling_thereafter.load();
  o.sampling_tick = std::chrono::nanoseconds(g_sampling_tick_ns.load());
  return o;
}

Options Configure(const Options& options) {
  const Options before = CurrentOptions();
  const bool resample = options.sampling_first != before.sampling_first ||
                        options.sampling_thereafter != before.sampling_thereafter ||
                        options.sampling_tick != before.sampling_tick;
  g_sampling_first.store(options.sampling_first);
  g_sampling_thereafter.store(options.sampling_thereafter);
  g_sampling_tick_ns.store(options.sampling_tick.count());
  if (resample) TheSampler().Clear();
  g_output_fd.store(options.output_fd);
  return before;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void Write(Level level, std::string_view msg, const std::source_location& where) {
  internal::WriteEntry(level, msg, where, {},
                       static_cast<int>(level) >= static_cast<int>(TheConfig().stacktrace_level));
  if (level == Level::kPanic) throw PanicError(std::string(msg));
  if (level == Level::kFatal) internal::ExitProcess(1);
}

void PrintLine(std::string_view text) {
  std::string line = LocalTime(NowNanos(), false, '/');
  line.push_back(' ');
  line += text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(line);
}

void WriteText(std::string_view text) { WriteAll(text); }

void StructuredLogger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields,
                           const std::source_location& where) const {
  std::string encoded;
  internal::AppendFields(encoded, fields);
  internal::WriteEntry(level, msg, where, encoded,
                       static_cast<int>(level) >= static_cast<int>(TheConfig().stacktrace_level));
  if (level == Level::kPanic) throw PanicError(std::string(msg));
  if (level == Level::kFatal) internal::ExitProcess(1);
}

void StructuredLogger::Panic(std::string_view msg, std::initializer_list<Field> fields,
                             std::source_location where) const {
  Log(Level::kPanic, msg, fields, where);
  throw PanicError(std::string(msg));
}

const StructuredLogger& exposeLogger() {
  static const StructuredLogger logger;
  return logger;
}

namespace {

[[noreturn]] void PanicExit() {
  // An escaped exception is a panic nobody recovered: say what it was, then end with status 2.
  if (std::exception_ptr e = std::current_exception()) {
    std::string line = "panic: ";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      line += ex.what();
    } catch (...) {
      line += "unknown exception";
    }
    line.push_back('\n');
    [[maybe_unused]] ssize_t ignored = ::write(2, line.data(), line.size());
  }
  internal::ExitProcess(2);
}

}  // namespace

void InstallPanicExit() { std::set_terminate(PanicExit); }

}  // namespace shared::xlog
