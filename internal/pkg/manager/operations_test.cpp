// The operator routes that reach the platform and the main database: the real SQL layer on the
// test MariaDB and a real request engine over the fake platform.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/testing/request_test_support.h"
#include "tests/fakes/platform/engine/engine_over_fake.h"
#include "tests/fakes/platform/servers.h"
#include "tests/support/mariadb.h"
#include "tests/support/wait.h"

namespace kovo::manager {
namespace {

namespace fp = tests::fakes::platform;

constexpr uint16_t kServerCmd = 0x5002;  // "/system/cmd"
constexpr uint16_t kRoomLock = 0x500A;   // "/system/lockroom"

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = tests::support::ServerFromEnv();
    if (!server) GTEST_SKIP() << tests::support::kNoServer;
    auto fixture = tests::support::TestDatabase::Create(
        *server,
        {tests::support::FixturePath("schema.sql"), tests::support::FixturePath("rooms.sql")});
    ASSERT_TRUE(fixture) << fixture.error().text();
    db_ = std::move(*fixture);
    auto config = std::make_shared<cfg::Config>();
    const auto& s = db_->settings();
    config->Server.MainDB = cfg::dbConfig{};
    config->Server.MainDB->Host = s.host;
    config->Server.MainDB->Port = s.port;
    config->Server.MainDB->DBName = s.dbname;
    config->Server.MainDB->User = s.user;
    config->Server.MainDB->Pass = s.pass;
    config->Server.MainDB->Charset = "utf8mb4";
    cfg::Prepare(*config);
    cfg::Store(config);
    auto opened = cfg::OpenDatabases(*config);
    ASSERT_TRUE(opened) << opened.error().text();
    dbs_ = std::move(*opened);
    auto link = fp::EngineOverFake::Start(fake_);
    ASSERT_TRUE(link.has_value()) << link.error();
    link_ = std::move(*link);
    InitRouter(*dbs_, cfg::ProcessDownloads(), nullptr, {.engine = link_->engine().get()});
  }
  void TearDown() override {
    // The routes no longer reach the link, which ends after this.
    InitRouter(cfg::Databases{}, cfg::ProcessDownloads(), nullptr);
  }

  std::map<std::string, std::string> Fields(uint16_t id, size_t skip = 0) {
    auto r = fake_.WaitRequest(id, tests::support::kWait, skip);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->fields : std::map<std::string, std::string>{};
  }

  // The server id the request was routed to.
  int To(uint16_t id, size_t skip = 0) {
    auto r = fake_.WaitRequest(id, tests::support::kWait, skip);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r && r->frame.route ? r->frame.route->to : -1;
  }

  std::unique_ptr<tests::support::TestDatabase> db_;
  std::unique_ptr<cfg::Databases> dbs_;
  fp::FakePlatform fake_;
  std::unique_ptr<fp::EngineOverFake> link_;
};

TEST_F(Operations, SystemCommandByNameOrId) {
  // A name that matches no server: the lookup's error, then the refusal; nothing sent.
  const std::string no_rows =
      "sql error: sql: no rows in result set"
      "servername not exist";
  EXPECT_EQ(Get("/system/cmd?name=nobody&cmd=x").body, no_rows);
  EXPECT_EQ(Get("/system/cmd?name=a%27%20OR%20%271%27%3D%271&cmd=x").body, no_rows);  // bound
  EXPECT_EQ(fake_.CountRequests(kServerCmd), 0u);

  // Without id and name the id goes on as -1 and the server type as 0.
  Get("/system/cmd?cmd=reload");
  auto f = Fields(kServerCmd);
  EXPECT_EQ(f["ServerID"], "65535");
  EXPECT_EQ(f["Cmd"], "reload");

  // A known name: its id from the server table.
  Get("/system/cmd?name=%E5%8D%8E%E4%B8%9C%E4%B8%80%E5%8C%BA&servertype=6&cmd=status");
  auto g = Fields(kServerCmd, 1);
  EXPECT_EQ(g["ServerID"], "1");
  EXPECT_EQ(g["Cmd"], "status");

  // The platform link's refusal is the answer.
  const std::string refused = Get("/system/cmd?id=3&cmd=" + std::string(1025, 'c')).body;
  EXPECT_TRUE(refused.ends_with("cmd invalid, size[0,1024]")) << refused;
}

TEST_F(Operations, LockRoomWithoutValuesSendsAllOnes) {
  EXPECT_EQ(Get("/system/lockroom").body, R"({"result":0,"msg":"ok"})");
  auto f = Fields(kRoomLock);
  EXPECT_EQ(f["RoomID"], "4294967295");
  EXPECT_EQ(f["LockJoin"], "1");
  EXPECT_EQ(f["LockStartGame"], "1");
  EXPECT_EQ(To(kRoomLock), 0xFFFF);
  EXPECT_EQ(Get("/system/lockroom?room=77&join=1&startgame=0&serverid=301").body,
            R"({"result":0,"msg":"ok"})");
  auto g = Fields(kRoomLock, 1);
  EXPECT_EQ(g["RoomID"], "77");
  EXPECT_EQ(To(kRoomLock, 1), 301);
}

}  // namespace
}  // namespace kovo::manager
