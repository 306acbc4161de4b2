// The routes that use the two downloaded data sets, with a file server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/testing/request_test_support.h"
#include "tests/fakes/files/file_server.h"
#include "tests/fakes/files/ipdb_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kovo::manager {
namespace {

using tests::fakes::files::File;

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time apart, and the
    // directory is removed first in case an older process with the same id left one.
    dir_ =
        std::filesystem::temp_directory_path() / ("kovo-manager-dl-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    downloads_ = std::make_shared<cfg::Downloads>(cfg::Downloads::Options{dir_.string() + "/"});
    InitRouter(cfg::Databases{}, downloads_, nullptr);
    cfg::Store(std::make_shared<cfg::Config>());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<cfg::Downloads> downloads_;
  tests::fakes::files::FileServer server_;
};

TEST_F(Downloads, BadwordsSearchOrRemove) {
  server_.Put("/dict.txt", {"bad\nworse\n"});
  ASSERT_TRUE(downloads_->LoadBadword(server_.URL("/dict.txt")));
  // With remove=1 each byte of the word becomes a zero byte. The length is needed because a plain
  // literal would end at the first zero: 8 for "Result: " plus x, three zeros and x make 13. Only
  // the exact text "1" removes; "01" and "yes" just search.
  EXPECT_EQ(Get("/badwords?str=xbadx&remove=1").body, std::string("Result: x\0\0\0x", 13));
  EXPECT_EQ(Get("/badwords?str=xbadx&remove=01").body, "Result: bad");
  EXPECT_EQ(Get("/badwords?str=xbadx&remove=yes").body, "Result: bad");
  EXPECT_EQ(Get("/badwords?str=clean").body, "Result: ");
  EXPECT_EQ(Get("/badwords?str=%00bad%FF").body, "Result: bad");  // zero bytes, invalid UTF-8
  EXPECT_EQ(Get("/badwords?str=").body, "str不能为空");
}

TEST_F(Downloads, IPDatabaseRefresh) {
  const std::string before = downloads_->IPDBMD5();
  {
    // A capture for each block, so the second wait can't be met by the first failure's message.
    tests::support::LogCapture log;
    server_.Put("/missing.ipdb", File{"", 404});
    // The route answers "cmd sent" before the outcome is known, even for a download that fails.
    // The result has to be awaited through the log or the MD5, and a failed update must leave the
    // loaded database as it was.
    EXPECT_EQ(Get("/updateipdb?url=" + server_.URL("/missing.ipdb")).body, "cmd sent");
    EXPECT_TRUE(log.WaitFor("failed to update ipdb: ")) << log.Text();
    EXPECT_EQ(downloads_->IPDBMD5(), before);
  }
  {
    tests::support::LogCapture log;
    EXPECT_EQ(Get("/updateipdb?url=ftp://127.0.0.1/x").body, "cmd sent");
    EXPECT_TRUE(log.WaitFor("failed to update ipdb: ")) << log.Text();
    EXPECT_EQ(downloads_->IPDBMD5(), before);
  }
  server_.Put("/ipip.ipdb", {tests::fakes::files::TinyIPDB()});
  EXPECT_EQ(Get("/updateipdb?url=" + server_.URL("/ipip.ipdb")).body, "cmd sent");
  ASSERT_TRUE(tests::support::WaitUntil([&] { return !downloads_->IPDBMD5().empty(); }));
  EXPECT_EQ(Get("/ipdbmd5").body, "IP database MD5: " + downloads_->IPDBMD5() + "\n");
  // An MD5 written as hex is 16 bytes, so 32 digits.
  EXPECT_EQ(downloads_->IPDBMD5().size(), 32u);
  EXPECT_TRUE(downloads_->IPDB());
}

}  // namespace
}  // namespace kovo::manager
