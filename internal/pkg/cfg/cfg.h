// The configuration package: the current snapshot behind one accessor, its start-up and reload
// from the configuration center, the command-line flags, the masked text dump, the opening of
// the MySQL databases, and the two downloaded data sets (the sensitive-word dictionary and the
// IP database) with their current objects.
//
// Readers on any task take the snapshot with Data() for the length of one use; a reload swaps
// in a complete new snapshot, and nothing changes a published one (the flags write into the first
// snapshot before it is published). The live values of the two switches `debug` and
// `save_all_call_log` are env::Debug and env::SaveAllCallLog, which each stored snapshot resets.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/cfg/config.h"
#include "lib/error/error.h"
#include "lib/ipdb/ipdb.h"
#include "lib/sync/mutex.h"
#include "lib/wordfilter/wordfilter.h"
#include "shared/cfgcenter/cfgcenter.h"
#include "shared/db/db.h"

namespace kovo::cfg {

using Status = std::expected<void, lib::Error>;

// The current snapshot; never null (an empty Config before Init). A call reads it once and keeps
// the reference for its whole length.
std::shared_ptr<const Config> Data();
// Changes with every Store: a holder of the snapshot read at one generation may keep using it,
// without reading it again, while the generation stays the same.
uint64_t Generation();
// Replaces the snapshot whole and sets the live switches to its values.
void Store(std::shared_ptr<const Config> config);
// The application of that name in the current snapshot, or none.
std::optional<app::App> GetApp(const std::string& name);

// The working directory at start followed by "/"; empty before Init or when it cannot be read.
const std::string& RootDir();

// The start-up steps: the root directory, the first snapshot, the change subscription, the
// dictionary and the IP database, the log level and the flags of `args` (the arguments after the
// program name; `program` is the name the flags' usage text shows). Answers the configuration-
// center client, whose change notices reload the snapshot for as long as it lives; `options` are
// its timings. A first snapshot that cannot be had is the error "failed to init apollo: %s",
// which start-up makes a fatal one.
[[nodiscard]] std::expected<std::shared_ptr<shared::cfgcenter::Client>, lib::Error> Init(
    const std::vector<std::string>& args, const std::string& program = "kovoserver",
    shared::cfgcenter::Options options = {});

// The reload of a change notice of `client`: decodes every namespace into a new snapshot and
// swaps it in; a failure to decode keeps the old snapshot (logged "failed to reload config: %s").
void Reload(const shared::cfgcenter::Client& client, const shared::cfgcenter::ChangeEvent& event);
// Calls `fn` with every snapshot a reload swaps in, after the swap, on the reloading thread.
// For the settings that owners of long-lived objects hand on themselves.
void OnReload(std::function<void(const Config&)> fn);

// Builds the snapshot's derived values: PropDefMap, the default server table name, the internal
// RPC listen address (a bare port gets ":" in front) and the log-service source (this host's
// intranet address). Every snapshot is built through it before it is published; nothing writes
// into a published one.
void Prepare(Config& config);
// Data id text to kind; keys that do not read as a non-zero decimal integer are dropped.
std::map<int64_t, std::string> propMapConvert(const std::map<std::string, std::string>& m);

// The command-line flags.
struct Flags {
  std::string port;
  std::string httpport;
  bool pprof = false;
  bool showconfig = false;
};
// How a parse ends the process: the text for standard error and the exit status.
struct FlagExit {
  int status;
  std::string output;
};
// Parses single-dash flags in Go's forms ("-port 9100", "-port=9100", "--port=9100", "-pprof",
// "-pprof=false"); parsing stops at the first argument that is not a flag or after "--". Help
// ("-h", "-help") ends with status 0, an unknown flag or a bad value with status 2.
[[nodiscard]] std::expected<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args,
                                                        const std::string& program = "kovoserver");
// Parses `args`, writes the overrides into `config` (a snapshot not yet published) and answers
// whether `showconfig` was given; a parse that ends the process writes its text and exits.
bool converFlag(Config& config, const std::vector<std::string>& args,
                const std::string& program = "kovoserver");

// The databases of the four sections; each null when its section names no host.
struct Databases {
  std::shared_ptr<shared::db::Database> main, game, web, rank;

  // Re-applies the pool limits of the sections of `config` still present, only values above 0,
  // to the databases that are open.
  void ApplyPoolLimits(const Config& config) const;
};
// Opens the databases of `main_db`, `game_db`, `web_db` and `rand_db`, in this order, each only
// when its section has a host; the first that cannot be opened or pinged ends the opening with
// "failed to connection MainDB %s:%s" (GameDB, WebDB, RankDB) and its host and port, and the
// ones opened before it are closed.
[[nodiscard]] std::expected<std::unique_ptr<Databases>, lib::Error> OpenDatabases(
    const Config& config);
// The databases of a Databases, held without keeping them open.
struct WeakDatabases {
  WeakDatabases() = default;
  explicit WeakDatabases(const Databases& dbs)
      : main(dbs.main), game(dbs.game), web(dbs.web), rank(dbs.rank) {}
  // Those still open; null for the others.
  Databases Lock() const { return {main.lock(), game.lock(), web.lock(), rank.lock()}; }

  std::weak_ptr<shared::db::Database> main, game, web, rank;
};
// Has every later reload apply its pool limits to those of `dbs` still open (they are not kept
// open for it).
void ApplyPoolLimitsOnReload(const Databases& dbs);
// One database: opens the pool with the section's limits and pings it once.
[[nodiscard]] std::expected<std::unique_ptr<shared::db::Database>, lib::Error> connMySQL(
    const dbConfig& section);

// The deep text dump of the current snapshot with the live switches, every secret masked.
std::string ToString();
std::string ToString(const Config& config);

// The two downloaded data sets, the sensitive-word dictionary and the IP database (kept in the
// file `ipip.ipdb` of its directory), and the limits of their downloads. Safe for concurrent use.
class Downloads {
 public:
  struct Options {
    // The IP database's directory, ending in "/"; none: the root directory at each refresh.
    std::optional<std::string> dir;
    // The whole exchange and the body size of each download.
    int64_t timeout_ms = 60000;
    uint64_t max_bytes = 256ull << 20;
  };
  explicit Downloads(Options options);
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The sensitive-word filter in use; null until a dictionary has loaded.
  std::shared_ptr<const lib::wordfilter::Filter> Filter() const;
  // The IP database in use; null until one has loaded.
  std::shared_ptr<lib::ipdb::City> IPDB() const;
  // The lower-case hex MD5 of the IP database in use; empty before.
  std::string IPDBMD5() const;

  // Loads the dictionary from `url` (nothing when empty, or when it is the URL of the loaded one).
  [[nodiscard]] Status LoadBadword(const std::string& url);
  // Refreshes the IP database from `url` (nothing when empty); one refresh at a time, a second
  // caller meanwhile gets "ipdb updating".
  [[nodiscard]] Status LoadIPDatabase(const std::string& url);

 private:
  std::string Dir() const;

  const Options options_;
  mutable lib::sync::Mutex mu_;
  std::shared_ptr<const lib::wordfilter::Filter> filter_ GUARDED_BY(mu_);
  std::string badword_url_md5_ GUARDED_BY(mu_);
  std::shared_ptr<lib::ipdb::City> ipdb_ GUARDED_BY(mu_);
  std::string ipdb_md5_ GUARDED_BY(mu_);
  std::atomic<bool> ipdb_updating_{false};
};

// The process's downloads, with the default limits: those of the configured URLs, which Init and
// every reload load, and whose filter and IP database the methods use.
std::shared_ptr<Downloads> ProcessDownloads();
// The same of ProcessDownloads.
std::shared_ptr<const lib::wordfilter::Filter> Filter();
std::shared_ptr<lib::ipdb::City> IPDB();
std::string IPDBMD5();
[[nodiscard]] Status loadBadword(const std::string& url);
[[nodiscard]] Status LoadIPDatabase(const std::string& url);

}  // namespace kovo::cfg
