/*
 * Gives tests a MariaDB to work on: a throwaway database on a given server, or a private server
 * that can be stopped and started again. Administrative statements each use a short connection of
 * their own through Connect, while the test's own work goes through the shared::db::Database that
 * TestDatabase opens. Both owners clean up in their destructors, so their fields are filled in
 * before the steps that can fail.
 */
#include "tests/support/mariadb.h"

#include <mysql.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/wait.h"

namespace tests::support {
namespace {

using shared::db::Settings;

// Reads the error out of the handle, so it must run before mysql_close.
lib::Error ClientError(MYSQL* m, std::string_view what) {
  return lib::Error(std::string(what) + ": Error " + std::to_string(mysql_errno(m)) + ": " +
                    mysql_error(m));
}

// A plain connection for administration; `flags` may allow several statements per call.
[[nodiscard]] std::expected<MYSQL*, lib::Error> Connect(const Settings& s,
                                                        const std::string& dbname,
                                                        unsigned long flags) {
  static std::once_flag init;
  // mysql_library_init is not safe to call from several threads at once, so it runs once, before
  // the first mysql_init.
  std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would take the host name "localhost" to mean the Unix socket
  // and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(),
                          dbname.empty() ? nullptr : dbname.c_str(),
                          static_cast<unsigned>(std::stoul(s.port)), nullptr, flags)) {
    lib::Error err = ClientError(m, "connect to " + s.host + ":" + s.port);
    mysql_close(m);
    return std::unexpected(err);
  }
  // The caller owns the handle and must close it.
  return m;
}

// Connects without a default database, so it can create or drop the one named in the statement.
[[nodiscard]] std::expected<void, lib::Error> Run(const Settings& s, const std::string& sql) {
  auto m = Connect(s, "", 0);
  if (!m) return std::unexpected(m.error());
  bool failed = mysql_real_query(*m, sql.data(), sql.size()) != 0;
  lib::Error err = failed ? ClientError(*m, sql) : lib::Error();
  mysql_close(*m);
  if (failed) return std::unexpected(err);
  return {};
}

// The command's exit status is dropped, and a failed popen gives an empty string; callers judge by
// the text.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "user:password@host:port".
std::optional<Settings> ParseServer(std::string_view v) {
  // The last '@' splits the address off and the first ':' ends the user, so a password may contain
  // both. "u:a@b@h:3306" gives user "u", password "a@b", host "h" and port "3306". The password
  // may be absent, the port may not.
  size_t at = v.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view cred = v.substr(0, at), addr = v.substr(at + 1);
  size_t colon = cred.find(':');
  size_t pcolon = addr.rfind(':');
  if (pcolon == std::string_view::npos) return std::nullopt;
  Settings s;
  s.user = std::string(cred.substr(0, colon));
  if (colon != std::string_view::npos) s.pass = std::string(cred.substr(colon + 1));
  s.host = std::string(addr.substr(0, pcolon));
  s.port = std::string(addr.substr(pcolon + 1));
  s.charset = "utf8mb4";
  return s;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gone, or a zombie nobody reaps.
bool Running(pid_t pid) {
  // Signal 0 sends nothing and only tests whether the process exists. A zombie still passes this
  // test, hence the look at its state in /proc.
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  if (!(stat >> pid_text >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

}  // namespace

std::optional<Settings> ServerFromEnv() {
  const char* v = getenv("KOVO_TEST_MYSQL");
  if (!v || !*v) return std::nullopt;
  return ParseServer(v);
}

std::string FixturePath(std::string_view name) {
  return std::string(KOVO_SQL_FIXTURE_DIR) + "/" + std::string(name);
}

std::expected<void, lib::Error> LoadSqlFile(const Settings& server, const std::string& dbname,
                                            const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(lib::Error("cannot read " + path));
  std::stringstream text;
  text << in.rdbuf();
  const std::string sql = text.str();
  auto m = Connect(server, dbname, CLIENT_MULTI_STATEMENTS);
  if (!m) return std::unexpected(m.error());
  std::optional<lib::Error> err;
  // Reports a failure of the first statement only; errors of the later ones come out of
  // mysql_next_result. Statements that ran before a failure are not undone here.
  if (mysql_real_query(*m, sql.data(), sql.size())) {
    err = ClientError(*m, path);
  } else {
    // Each statement gives one result; the first failure ends the chain.
    while (true) {
      // Each result must be fetched and freed before the next one can be asked for. The pointer is
      // null for statements that return no rows, such as CREATE TABLE.
      if (MYSQL_RES* r = mysql_store_result(*m)) mysql_free_result(r);
      // 0 means another result follows, -1 that there are no more, and a positive value that the
      // next statement failed.
      int next = mysql_next_result(*m);
      if (next == -1) break;
      if (next > 0) {
        err = ClientError(*m, path);
        break;
      }
    }
  }
  mysql_close(*m);
  if (err) return std::unexpected(*err);
  return {};
}

std::expected<std::unique_ptr<TestDatabase>, lib::Error> TestDatabase::Create(
    const Settings& server, const std::vector<std::string>& sql_files) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates test programs running at once, the counter separates databases within
  // one program, and the random part guards against leftovers from an earlier process with the
  // same id. An example is kovo_t_4711_2_90210, which needs no quoting in SQL.
  std::string name = "kovo_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
                     std::to_string(rd() % 1000000);
  auto created = Run(server, "CREATE DATABASE " + name + " DEFAULT CHARACTER SET utf8mb4");
  if (!created) return std::unexpected(created.error());
  // Made only once the database exists; from here on every early return drops it again. The name
  // must be set before the first of those returns, because the destructor drops by it.
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->settings_ = server;
  t->settings_.dbname = name;
  for (const std::string& file : sql_files) {
    auto loaded = LoadSqlFile(server, name, file);
    if (!loaded) return std::unexpected(loaded.error());  // the destructor drops the database
  }
  auto db = shared::db::Database::Open(t->settings_);
  if (!db) return std::unexpected(db.error());
  t->db_ = std::move(*db);
  return t;
}

TestDatabase::~TestDatabase() {
  // Closes the test's connections before the drop. db_ is still null when Create failed while
  // loading a file or opening.
  if (db_) (void)db_->Close();
  db_.reset();
  Settings server = settings_;
  server.dbname.clear();
  (void)Run(server, "DROP DATABASE IF EXISTS " + settings_.dbname);
}

std::expected<std::unique_ptr<PrivateServer>, lib::Error> PrivateServer::Start() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kovo-services.XXXXXX";
  if (!mkdtemp(tmpl)) return std::unexpected(lib::Error("mkdtemp failed"));
  std::unique_ptr<PrivateServer> p(new PrivateServer());
  // Set before the script runs, so that a failed start is still followed by the script's stop in
  // the destructor.
  p->dir_ = tmpl;
  std::string out =
      Output("KOVO_TEST_SERVICES_DIR=" + ShellQuote(p->dir_) + " " +
             ShellQuote(std::string(KOVO_ROOT_DIR) + "/scripts/test-services") + " start 2>&1");
  size_t at = out.find("KOVO_TEST_MYSQL=");
  if (at == std::string::npos) return std::unexpected(lib::Error("test-services: " + out));
  size_t end = out.find('\n', at);
  // 16 is the length of "KOVO_TEST_MYSQL=". If no line end follows, the count is larger than the
  // rest of the text and substr takes everything that is left.
  auto s = ParseServer(out.substr(at + 16, end - at - 16));
  if (!s) return std::unexpected(lib::Error("test-services: " + out));
  p->settings_ = *s;
  return p;
}

PrivateServer::~PrivateServer() {
  // Empty when no directory was made, and then there is nothing to stop.
  if (dir_.empty()) return;
  (void)Output("KOVO_TEST_SERVICES_DIR=" + ShellQuote(dir_) + " " +
               ShellQuote(std::string(KOVO_ROOT_DIR) + "/scripts/test-services") + " stop 2>&1");
}

std::expected<void, lib::Error> PrivateServer::StopServer() {
  std::ifstream f(dir_ + "/mysql.proc");
  pid_t pid = 0;
  // Zero and negative values must not reach kill, which would signal whole process groups.
  if (!(f >> pid) || pid <= 0) return std::unexpected(lib::Error("no mariadbd pid in " + dir_));
  if (kill(pid, SIGTERM) != 0) return std::unexpected(lib::Error("kill failed"));
  // Polls because waitpid works only for child processes, which this server is not. The directory
  // stays, so StartServer can bring the server back from it.
  if (WaitUntil([pid] { return !Running(pid); }, std::chrono::seconds(60))) return {};
  return std::unexpected(lib::Error("mariadbd did not stop"));
}

std::expected<void, lib::Error> PrivateServer::StartServer() {
  // Started from a shell that exits at once, so the server is nobody's child here; its pid
  // goes where `test-services stop` looks for it.
  std::string cmd = "cd " + ShellQuote(dir_) + " && (mariadbd --defaults-file=my.cnf </dev/null " +
                    ">>mysql.err 2>&1 & echo $! >mysql.proc)";
  // Tells only whether the shell could launch the command in the background; a server that dies
  // during startup shows up as the timeout below.
  if (system(cmd.c_str()) != 0) return std::unexpected(lib::Error("cannot start mariadbd"));
  const bool up = WaitUntil(
      [this] {
        // A successful login counts as up. It uses the settings from Start(), so the server must
        // come back on the same port with the same account.
        auto m = Connect(settings_, "", 0);
        if (m) mysql_close(*m);
        return m.has_value();
      },
      std::chrono::seconds(60));
  if (up) return {};
  return std::unexpected(lib::Error("mariadbd did not come back"));
}

}  // namespace tests::support
