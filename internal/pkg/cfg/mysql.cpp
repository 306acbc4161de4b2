/*
 * Opens the MySQL databases named in the server settings and adjusts their pool limits when a new
 * snapshot arrives. OpenDatabases passes each section that has a host to connMySQL and fills the
 * matching slot. ApplyPoolLimitsOnReload registers a callback that runs the same four sections of
 * the new snapshot through Limit.
 */
#include "internal/pkg/cfg/cfg.h"

namespace kovo::cfg {

namespace {

void Limit(shared::db::Database* db, const std::optional<dbConfig>& c) {
  if (!db || !c) return;  // a section that disappeared leaves its pool as it is
  // A value of 0 or less keeps the limit in force, so dropping the key in a reload does not lift
  // it.
  if (c->MaxIdleConnection > 0) db->SetMaxIdleConns(static_cast<int>(c->MaxIdleConnection));
  if (c->MaxConnection > 0) db->SetMaxOpenConns(static_cast<int>(c->MaxConnection));
}

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<shared::db::Database>, lib::Error> connMySQL(
    const dbConfig& c) {
  shared::db::Settings s;
  s.type = "mysql";
  s.host = c.Host;
  s.port = c.Port;
  s.dbname = c.DBName;
  s.user = c.User;
  s.pass = c.Pass;
  s.charset = c.Charset;
  s.max_idle = static_cast<int>(c.MaxIdleConnection);
  s.max_conn = static_cast<int>(c.MaxConnection);
  s.connect_timeout = std::chrono::seconds(c.ConnectTimeout > 0 ? c.ConnectTimeout : 10);
  return shared::db::Database::Open(s);
}

std::expected<std::unique_ptr<Databases>, lib::Error> OpenDatabases(const Config& config) {
  auto dbs = std::make_unique<Databases>();
  struct Target {
    const std::optional<dbConfig>& section;
    const char* name;
    std::shared_ptr<shared::db::Database>* slot;
  };
  const Target targets[] = {{config.Server.MainDB, "MainDB", &dbs->main},
                            {config.Server.GameDB, "GameDB", &dbs->game},
                            {config.Server.WebDB, "WebDB", &dbs->web},
                            {config.Server.RankDB, "RankDB", &dbs->rank}};
  for (const Target& t : targets) {
    if (!t.section || t.section->Host.empty()) continue;
    auto db = connMySQL(*t.section);
    // The first failure ends the opening, and dbs gives up the databases opened before it. The
    // message carries section, host and port but not the cause.
    if (!db) {
      return std::unexpected(lib::Error("failed to connection " + std::string(t.name) + " " +
                                        t.section->Host + ":" + t.section->Port));
    }
    *t.slot = std::move(*db);
  }
  return dbs;
}

void Databases::ApplyPoolLimits(const Config& c) const {
  Limit(main.get(), c.Server.MainDB);
  Limit(game.get(), c.Server.GameDB);
  Limit(web.get(), c.Server.WebDB);
  Limit(rank.get(), c.Server.RankDB);
}

void ApplyPoolLimitsOnReload(const Databases& dbs) {
  // The callback captures weak references, so the registration does not keep the databases open.
  OnReload([weak = WeakDatabases(dbs)](const Config& next) { weak.Lock().ApplyPoolLimits(next); });
}

}  // namespace kovo::cfg
