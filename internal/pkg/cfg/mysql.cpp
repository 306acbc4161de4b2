#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/cfg/internal.h"
#include "lib/sync/mutex.h"

namespace kovo::cfg {

namespace {

lib::sync::Mutex g_mu;
std::shared_ptr<shared::db::Database> g_main GUARDED_BY(g_mu), g_game GUARDED_BY(g_mu),
    g_web GUARDED_BY(g_mu), g_rank GUARDED_BY(g_mu);

std::shared_ptr<shared::db::Database> Get(const std::shared_ptr<shared::db::Database>* db) {
  lib::sync::MutexLock lock(g_mu);
  return *db;
}

void Limit(const std::shared_ptr<shared::db::Database>& db, const std::optional<dbConfig>& c) {
  if (!db || !c) return;  // a section that disappeared leaves its pool as it is
  if (c->MaxIdleConnection > 0) db->SetMaxIdleConns(static_cast<int>(c->MaxIdleConnection));
  if (c->MaxConnection > 0) db->SetMaxOpenConns(static_cast<int>(c->MaxConnection));
}

}  // namespace

std::shared_ptr<shared::db::Database> MainDB() { return Get(&g_main); }
std::shared_ptr<shared::db::Database> GameDB() { return Get(&g_game); }
std::shared_ptr<shared::db::Database> WebDB() { return Get(&g_web); }
std::shared_ptr<shared::db::Database> RankDB() { return Get(&g_rank); }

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

Status ConnectMySQL() {
  const auto config = Data();
  struct Target {
    const std::optional<dbConfig>& section;
    const char* name;
    std::shared_ptr<shared::db::Database>* slot;
  };
  const Target targets[] = {{config->Server.MainDB, "MainDB", &g_main},
                            {config->Server.GameDB, "GameDB", &g_game},
                            {config->Server.WebDB, "WebDB", &g_web},
                            {config->Server.RankDB, "RankDB", &g_rank}};
  for (const Target& t : targets) {
    if (!t.section || t.section->Host.empty()) continue;
    auto db = connMySQL(*t.section);
    if (!db) {
      return std::unexpected(lib::Error("failed to connection " + std::string(t.name) + " " +
                                        t.section->Host + ":" + t.section->Port));
    }
    std::shared_ptr<shared::db::Database> shared(std::move(*db));
    lib::sync::MutexLock lock(g_mu);
    *t.slot = shared;
    if (t.slot == &g_main) shared::db::SetDefaultDB(shared.get());
  }
  return {};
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
    if (!db) {
      return std::unexpected(lib::Error("failed to connection " + std::string(t.name) + " " +
                                        t.section->Host + ":" + t.section->Port));
    }
    *t.slot = std::move(*db);
  }
  return dbs;
}

void InstallDatabases(const Databases& dbs) {
  lib::sync::MutexLock lock(g_mu);
  if (shared::db::DefaultDB() == g_main.get()) shared::db::SetDefaultDB(nullptr);
  g_main = dbs.main;
  g_game = dbs.game;
  g_web = dbs.web;
  g_rank = dbs.rank;
  if (g_main) shared::db::SetDefaultDB(g_main.get());
}

void ApplyPoolLimits(const Config& c) {
  Limit(MainDB(), c.Server.MainDB);
  Limit(GameDB(), c.Server.GameDB);
  Limit(WebDB(), c.Server.WebDB);
  Limit(RankDB(), c.Server.RankDB);
}

void ResetDatabasesForTest() {
  lib::sync::MutexLock lock(g_mu);
  if (shared::db::DefaultDB() == g_main.get()) shared::db::SetDefaultDB(nullptr);
  g_main.reset();
  g_game.reset();
  g_web.reset();
  g_rank.reset();
}

}  // namespace kovo::cfg
