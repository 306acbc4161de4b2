// The gateway report and control against a real platform link to the fake center and gateways.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "internal/pkg/cfg/cfg.h"
#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/testing/request_test_support.h"
#include "pkg/platformsdk/platformsdk.h"
#include "tests/fakes/platform/fake_center.h"
#include "tests/support/wait.h"

namespace kovo::manager {
namespace {

namespace fp = tests::fakes::platform;
using std::chrono::milliseconds;

// A cell of the report: the text filled with blanks to the column width.
std::string Cell(const std::string& text, size_t width = 15) {
  // Text as long as the column or longer is returned unchanged. The comparison comes first because
  // the sizes are unsigned, and width - text.size() would wrap to a huge count. Cell("101") is the
  // three digits and 12 blanks.
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ');
}

// Waits of 50 to 1000 milliseconds, so that connecting, retrying and the refused dial at the end
// take little time.
platformsdk::Timings Fast() {
  platformsdk::Timings t;
  t.retry_wait = milliseconds(50);
  t.reply_offer_wait = milliseconds(200);
  t.exit_delay = milliseconds(50);
  t.gateway.retry_wait = milliseconds(100);
  t.gateway.center_poll = milliseconds(50);
  t.gateway.dial_timeout = milliseconds(1000);
  return t;
}

TEST(Gateways, ReportConnectAndRemove) {
  fp::GatewayOptions go;
  go.id = 101;
  // Each entry begins with the server's id and its type. They are given out of order on purpose of
  // the check: the report has to list them by rising id, 5000, 5001, 6001.
  go.serves = {{6001, 6, 0, 0}, {5001, 5, 0, 0}, {5000, 5, 0, 0}};
  fp::FakeGateway gw(go);
  fp::GatewayOptions other_options;
  other_options.id = 102;
  fp::FakeGateway other(other_options);
  fp::CenterOptions co;
  // The center announces only gateway 101. Gateway 102 runs but stays unknown to the platform
  // until the /conngateway request below.
  co.gateways = {gw.Entry()};
  fp::FakeCenter center(co);

  platformsdk::Platform platform(Fast(), [](int) {});
  platformsdk::define::Config conf;
  conf.IP = "127.0.0.1";
  conf.Port = center.port();
  conf.Name = "login-1";
  ASSERT_TRUE(platform.Init(conf));
  ASSERT_TRUE(platform.Connect());
  InitRouter(cfg::Databases{}, cfg::ProcessDownloads(), nullptr, {.platform = &platform});
  // The link and the server list fill in after Connect has returned. The report is compared as a
  // whole text, so the gateway and all three servers must be known before the first request.
  ASSERT_TRUE(tests::support::WaitUntil([&] {
    return platform.Manager().Count() == 1 && platform.GategayServerMap().Get(6001).has_value() &&
           platform.GategayServerMap().Get(5001).has_value() &&
           platform.GategayServerMap().Get(5000).has_value();
  }));

  const std::string address = "127.0.0.1:" + std::to_string(gw.port());
  const std::string gateways = Cell("No.") + Cell("GatewayID") + Cell("IsConnected") + "Address\n" +
                               Cell("1") + Cell("101") + Cell("true") + address + "\n";
  const std::string current =
      "\nCurrentServerID: " + std::to_string(platform.CurrentServerID()) + "\n";
  const std::string header =
      "\n" + Cell("No.") + Cell("ServerID") + Cell("GatewayID") + "ServerType\n";
  // Without a type the report lists only the servers of type 5, the halls. type=0 lists all three
  // and type=6 only the game server. The numbering restarts at 1 for the servers listed, so 6001
  // is number 3 in one report and 1 in the other.
  EXPECT_EQ(Get("/gateways").body, gateways + header + Cell("1") + Cell("5000") + Cell("101") +
                                       "[5]Hall\n" + Cell("2") + Cell("5001") + Cell("101") +
                                       "[5]Hall\n" + current);
  EXPECT_EQ(Get("/gateways?type=0").body, gateways + header + Cell("1") + Cell("5000") +
                                              Cell("101") + "[5]Hall\n" + Cell("2") + Cell("5001") +
                                              Cell("101") + "[5]Hall\n" + Cell("3") + Cell("6001") +
                                              Cell("101") + "[6]Game\n" + current);
  EXPECT_EQ(Get("/gateways?type=6").body,
            gateways + header + Cell("1") + Cell("6001") + Cell("101") + "[6]Game\n" + current);

  // An operator's gateway: connected at once and listed.
  EXPECT_EQ(Get("/conngateway?id=102&ip=127.0.0.1&port=" + std::to_string(other.port())).body,
            "done");
  EXPECT_EQ(platform.Manager().Count(), 2u);
  EXPECT_NE(
      Get("/gateways")
          .body.find(Cell("102") + Cell("true") + "127.0.0.1:" + std::to_string(other.port())),
      std::string::npos);
  // The low 32 bits of the id: 2^32 + 102 removes 102.
  EXPECT_EQ(Get("/removegateway?id=4294967398").body, "done");
  // 4294967398 - 4294967296 = 102, so the link added by hand is gone and the one to 101 remains.
  EXPECT_EQ(platform.Manager().Count(), 1u);
  EXPECT_EQ(Get("/removegateway?id=999").body, "done");  // no such link
  // A gateway that does not answer: the connection's error.
  const std::string refused = Get("/conngateway?id=103&ip=127.0.0.1&port=1").body;
  // The error text itself depends on the system, so it is only required to be neither "done" nor
  // empty.
  EXPECT_NE(refused, "done");
  EXPECT_FALSE(refused.empty());
  // The routes no longer reach the link, which ends here.
  InitRouter(cfg::Databases{}, cfg::ProcessDownloads(), nullptr);
}

}  // namespace
}  // namespace kovo::manager
