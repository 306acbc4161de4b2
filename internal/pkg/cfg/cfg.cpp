/*
 * Holds the service's configuration as a snapshot that is replaced whole and not changed once
 * published. Init decodes the first one, has Prepare fill in derived values, lays the command-line
 * flags over it and publishes it with Store. Each later change goes through Reload, which decodes
 * and publishes a fresh snapshot and then runs the registered hooks. Readers take the current
 * snapshot from Data and may keep it as long as they need. The rest parses the flags and prints a
 * configuration with its secrets masked.
 */
#include "internal/pkg/cfg/cfg.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "internal/pkg/env/env.h"
#include "lib/sync/mutex.h"
#include "shared/utils/utils.h"
#include "shared/xlog/xlog.h"

namespace kovo::cfg {

namespace {

// The current snapshot, swapped whole; readers load it once per use. Nothing writes into a
// published one.
std::atomic<std::shared_ptr<const Config>> g_config{std::make_shared<Config>()};
// Bumped after every swap, so that a holder of a snapshot (the call gate) may keep it while the
// generation stays the same.
std::atomic<uint64_t> g_generation{1};
// Written by Init without a lock and handed out by reference, so Init has to run before other
// threads ask for it.
std::string g_root_dir;

// Ends in "/" so that a relative path can be appended directly; empty when the directory cannot be
// read.
std::string WorkingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return std::string(buf) + "/";
}

void SetLogLevel(const Config& c) {
  shared::xlog::SetLevel(c.Server.Debug ? shared::xlog::Level::kDebug : shared::xlog::Level::kInfo);
}

// A failure is logged and goes no further, so one failed download stops neither the other nor the
// start-up or reload around it.
void LoadDownloads(const Config& c) {
  if (auto st = loadBadword(c.Server.BadwordDictURL); !st) shared::xlog::Errorf(st.error().text());
  if (auto st = LoadIPDatabase(c.Server.IPDataURL); !st) shared::xlog::Errorf(st.error().text());
}

}  // namespace

// The acquire pairs with the release in Store's exchange: whoever gets the pointer also sees the
// finished contents behind it.
std::shared_ptr<const Config> Data() { return g_config.load(std::memory_order_acquire); }

// A caller that caches a snapshot should read this before Data: a swap in between then costs one
// needless refresh. Read after Data, the new number could be paired with the old snapshot, which
// would then be kept until the next change.
uint64_t Generation() { return g_generation.load(std::memory_order_acquire); }

// `config` must be non-null and finished: it is dereferenced at once, and readers may hold it from
// the exchange on.
void Store(std::shared_ptr<const Config> config) {
  // The live switches start from the new snapshot's values.
  env::Debug.store(config->Server.Debug);
  env::SaveAllCallLog.store(config->Server.SaveAllCallLog);
  // The old snapshot is released outside the swap; readers still holding it keep it alive.
  std::shared_ptr<const Config> old =
      g_config.exchange(std::move(config), std::memory_order_acq_rel);
  g_generation.fetch_add(1, std::memory_order_release);
}

// Answers a copy, so the result stays valid after the snapshot it came from is gone.
std::optional<app::App> GetApp(const std::string& name) {
  auto c = Data();
  auto it = c->Apps.find(name);
  if (it == c->Apps.end()) return std::nullopt;
  return it->second;
}

const std::string& RootDir() { return g_root_dir; }

// Keys that Atoi turns into 0 are dropped, so 0 cannot be used as an id. When two keys give the
// same number, the later in string order wins.
std::map<int64_t, std::string> propMapConvert(const std::map<std::string, std::string>& m) {
  std::map<int64_t, std::string> out;
  for (const auto& [k, v] : m) {
    if (int64_t id = shared::utils::Atoi(k); id != 0) out[id] = v;
  }
  return out;
}

// Changes the configuration in place, so it must run before Store makes the object visible to
// readers.
void Prepare(Config& c) {
  c.PropDefMap = propMapConvert(c.PropDefMapTmp);
  if (c.Server.ServerTableName.empty()) c.Server.ServerTableName = "tservertable";
  // A bare port listens on every interface; an address of more than two parts is left as it is
  // for start-up to refuse.
  if (c.Server.ZelSDK && c.Server.ZelSDK->Addr.find(':') == std::string::npos) {
    c.Server.ZelSDK->Addr = ":" + c.Server.ZelSDK->Addr;
  }
  // Overwrites whatever the configuration says: the source is this machine's own address.
  if (c.Server.LogProject) c.Server.LogProject->Source = shared::utils::GetIntranetIP();
}

std::expected<std::shared_ptr<shared::cfgcenter::Client>, lib::Error> Init(
    const std::vector<std::string>& args, const std::string& program,
    shared::cfgcenter::Options options) {
  g_root_dir = WorkingDirectory();
  std::cout << "Working Directory: " << g_root_dir << std::endl;
  auto config = std::make_shared<Config>();
  // On failure nothing has been published, and Data keeps answering the default configuration.
  auto client = shared::cfgcenter::StartAndUnmarshal(*config, options);
  if (!client) {
    return std::unexpected(lib::Error("failed to init apollo: " + client.error().text()));
  }
  Prepare(*config);
  // The flags go into the first snapshot before it is published.
  const bool show = converFlag(*config, args, program);
  // From here on readers share the object, so the code below only reads it.
  Store(config);
  // The client joins its subscriber task when it ends, so the task may hold it by address.
  (*client)->OnConfigChange(
      [c = client->get()](const shared::cfgcenter::ChangeEvent& event) { Reload(*c, event); });
  LoadDownloads(*config);
  SetLogLevel(*config);
  // ToString without an argument prints the published snapshot, so this has to come after Store.
  if (show) shared::xlog::Infof("load config: %s", ToString());
  // Moving the pointer leaves the client at its address, so the one captured by the callback stays
  // valid. Keeping the client alive is now up to the caller.
  return std::move(*client);
}

namespace {
lib::sync::Mutex reload_hooks_mu;
std::vector<std::function<void(const Config&)>> reload_hooks GUARDED_BY(reload_hooks_mu);
}  // namespace

// The hook is not called for the current snapshot, only on later reloads. It is kept until the
// program ends, so what it captures must live as long.
void OnReload(std::function<void(const Config&)> fn) {
  lib::sync::MutexLock lock(reload_hooks_mu);
  reload_hooks.push_back(std::move(fn));
}

// Decodes the whole configuration again whatever the event says has changed. If that fails, the
// old snapshot stays in use and no hook runs.
void Reload(const shared::cfgcenter::Client& client, const shared::cfgcenter::ChangeEvent&) {
  auto next = std::make_shared<Config>();
  if (auto st = client.Decode(*next); !st) {
    shared::xlog::Errorf("failed to reload config: %s", st.error().text());
    return;
  }
  Prepare(*next);
  Store(next);
  LoadDownloads(*next);
  SetLogLevel(*next);
  // The hooks are copied under the lock and run without it, so a hook may call OnReload itself and
  // a slow one holds up no registration.
  std::vector<std::function<void(const Config&)>> hooks;
  {
    lib::sync::MutexLock lock(reload_hooks_mu);
    hooks = reload_hooks;
  }
  // Runs in order of registration, after the swap. The reference is only sure to hold during the
  // call; a hook that wants to keep the snapshot takes it from Data.
  for (const auto& fn : hooks) fn(*next);
}

// ---- flags ----

namespace {

constexpr const char* kUsagePort = "指定TCP服务端口";
constexpr const char* kUsageHTTPPort = "指定HTTP管理端口";
constexpr const char* kUsagePProf = "是否开启性能分析";
constexpr const char* kUsageShowConfig = "是否显示配置信息";

// Follows the layout of Go's flag package, with the flags in alphabetical order.
std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n" + "  -httpport string\n    \t" + kUsageHTTPPort + "\n" +
         "  -port string\n    \t" + kUsagePort + "\n" + "  -pprof\n    \t" + kUsagePProf + "\n" +
         "  -showconfig\n    \t" + kUsageShowConfig + "\n";
}

// Takes the spellings of Go's strconv.ParseBool and no others: "yes" or "tRUE" answers nullopt.
std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// Leaves printing and exiting to the caller: help comes back as status 0, a mistake as status 2,
// each with its text. `args` must not include the program name, because parsing stops at the first
// argument that is not a flag.
std::expected<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args,
                                          const std::string& program) {
  Flags flags;
  auto fail = [&](const std::string& why) {
    return std::unexpected(FlagExit{2, why + "\n" + Usage(program)});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=", so "-port=a=b" gives "a=b". "-port=" gives a value that is present
    // but empty, and the next argument is left alone.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return std::unexpected(FlagExit{0, Usage(program)});
    if (name == "pprof" || name == "showconfig") {
      // A boolean flag never takes the next argument: "-pprof false" switches it on, and then
      // "false" ends the parsing.
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b)
          return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        v = *b;
      }
      (name == "pprof" ? flags.pprof : flags.showconfig) = v;
      continue;
    }
    if (name == "port" || name == "httpport") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-port -pprof" makes "-pprof" the
        // port.
        value = args[++i];
      }
      (name == "port" ? flags.port : flags.httpport) = *value;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return flags;
}

// Lays the flags over `config` and answers whether to show it. An empty port counts as not given.
bool converFlag(Config& config, const std::vector<std::string>& args, const std::string& program) {
  auto flags = ParseFlags(args, program);
  if (!flags) {
    std::cerr << flags.error().output << std::flush;
    // Ends the process without running destructors or flushing streams, hence the flush above.
    // Asking for help ends here too.
    std::_Exit(flags.error().status);
  }
  Config* c = &config;
  if (!flags->port.empty()) {
    shared::xlog::Infof("force tcp port: %s", flags->port);
    c->Server.Port = flags->port;
  }
  if (!flags->httpport.empty()) {
    shared::xlog::Infof("force http port: %s", flags->httpport);
    c->Server.HTTPManagerPort = flags->httpport;
  }
  // The flag can only switch profiling on; "-pprof=false" leaves the configured value alone.
  if (flags->pprof && !c->Server.EnablePProf) c->Server.EnablePProf = true;
  return flags->showconfig;
}

// ---- dump ----

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up do not count as control characters: UTF-8 text
  // passes unchanged, while byte 0x07 becomes \x07.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out + "\"";
}

constexpr const char* kMask = "\"******\"";

// The visitor that VisitFields calls for each field. A nested struct is visited with this same
// object, so `depth_` carries the indentation through the recursion, and the secret flag follows
// into list items and map values.
class Dumper {
 public:
  explicit Dumper(std::ostringstream& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view, std::string_view go_name, T& member,
                  shared::cfgcenter::FieldFlag flag = {}) {
    Indent(depth_);
    out_ << go_name << ": ";
    Value(member, flag.secret);
    out_ << ",\n";
  }

  template <class T>
  void Value(const T& v, bool secret = false) {
    using shared::cfgcenter::GoTypeName;
    // Unwrapped before a type is written: a set optional prints as its inner type, an unset one as
    // its own type with <nil>. The code below is still compiled for optionals, which is why it has
    // an empty branch for them.
    if constexpr (shared::cfgcenter::internal::IsOptional<T>::value) {
      if (v) return Value(*v, secret);
      out_ << "(" << GoTypeName<T>() << ") <nil>";
      return;
    }
    out_ << "(" << GoTypeName<T>() << ") ";
    if constexpr (std::is_same_v<T, std::string>) {
      // An empty secret is printed as "", so the dump shows that it is not set.
      out_ << (secret && !v.empty() ? kMask : Quote(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ << (secret ? kMask : v ? "true" : "false");
    } else if constexpr (std::is_arithmetic_v<T>) {
      if (secret) {
        out_ << kMask;
      } else {
        out_ << v;
      }
    } else if constexpr (shared::cfgcenter::internal::IsAtomic<T>::value) {
      out_ << (v.load() ? "true" : "false");
    } else if constexpr (shared::cfgcenter::internal::IsOptional<T>::value) {
    } else if constexpr (shared::cfgcenter::internal::IsVector<T>::value) {
      out_ << "(len=" << v.size() << ") {\n";
      ++depth_;
      for (const auto& item : v) {
        Indent(depth_);
        Value(item, secret);
        out_ << ",\n";
      }
      --depth_;
      Indent(depth_);
      out_ << "}";
    } else if constexpr (shared::cfgcenter::internal::IsMap<T>::value) {
      out_ << "(len=" << v.size() << ") {\n";
      ++depth_;
      for (const auto& [k, item] : v) {
        Indent(depth_);
        Value(k);
        out_ << ": ";
        Value(item, secret);
        out_ << ",\n";
      }
      --depth_;
      Indent(depth_);
      out_ << "}";
    } else {
      out_ << "{\n";
      ++depth_;
      VisitFields(const_cast<T&>(v), *this);  // the dump only reads
      --depth_;
      Indent(depth_);
      out_ << "}";
    }
  }

 private:
  void Indent(int n) {
    for (int i = 0; i < n; ++i) out_ << " ";
  }
  std::ostringstream& out_;
  int depth_ = 0;
};

}  // namespace

std::string ToString(const Config& config) {
  std::ostringstream out;
  Dumper d(out);
  d.Value(config);
  out << "\n";
  return out.str();
}

std::string ToString() {
  // The current snapshot with the live switches as they stand.
  Config current = *Data();
  // Works on a copy because the published snapshot must not change; both switches can differ from
  // it while the service runs.
  current.Server.Debug = env::Debug.load();
  current.Server.SaveAllCallLog = env::SaveAllCallLog.load();
  return ToString(current);
}

}  // namespace kovo::cfg
