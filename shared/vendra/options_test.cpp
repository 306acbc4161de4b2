/*
 * Checks the process-wide tables, NewOptions, the default balancer and the log line layout.
 * "proto", "tcp" and "socket" must already be registered when the tests run, as no test adds them.
 * The tables outlive a single test, so a name added by one is seen by those that run after it.
 */
#include "shared/vendra/options.h"

#include <gtest/gtest.h>

#include <chrono>

#include "shared/vendra/codec/proto/codec.h"

namespace shared::vendra {
namespace {

TEST(OptionsTest, Defaults) {
  Options o = NewOptions();
  EXPECT_EQ(o.GetProtocolName(), "tcp");
  EXPECT_EQ(o.GetCodecName(), "proto");
  EXPECT_EQ(o.GetTransporterName(), "socket");
  auto* reg = dynamic_cast<DefaultRegistry*>(o.GetRegistry().get());
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(reg->GetServices("any")->empty());
  EXPECT_NE(dynamic_cast<defaultBalancer*>(o.GetBalancer().get()), nullptr);
  EXPECT_EQ(o.GetHeartbeatInterval(), 60);
  EXPECT_EQ(o.GetMaxConcurrentRequests(), 1024);
  EXPECT_FALSE(o.enableMessagePool);
  // Every call has its own registry.
  EXPECT_NE(NewOptions().GetRegistry(), o.GetRegistry());
}

TEST(OptionsTest, LaterRegistryWins) {
  auto a = NewDefaultRegistry(), b = NewDefaultRegistry();
  // Options are applied in order to one object, so the second registry overwrites the first.
  const OptionPtr opts[] = {WithRegistry(a), WithRegistry(b)};
  EXPECT_EQ(NewOptions(opts).GetRegistry(), b);
}

TEST(TablesTest, RefusedRegistrationsLeaveTablesUnchanged) {
  const Codec* proto = GetCodec("proto");
  MessagePool* pool = getMessagePool("proto");
  ASSERT_NE(proto, nullptr);
  ASSERT_NE(pool, nullptr);
  // The codec passed in is a usable one: the name alone causes the refusal, and the codec and pool
  // pointers taken above must stay the same.
  auto again = RegisterCodec("proto", &codec::proto::Codec());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "codec proto already exist");
  EXPECT_EQ(GetCodec("proto"), proto);
  EXPECT_EQ(getMessagePool("proto"), pool);
  EXPECT_EQ(firstCodecName(), "proto");

  // A second codec does not become the default.
  ASSERT_TRUE(RegisterCodec("proto2", &codec::proto::Codec()).has_value());
  EXPECT_EQ(firstCodecName(), "proto");
  // Registering a codec also makes its pool. "proto2" stays in the table until the process ends.
  EXPECT_NE(getMessagePool("proto2"), nullptr);

  auto p = RegisterProtocol("tcp", GetProtocol("tcp"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "protocol tcp already exist");
  // Both makers count their calls and return null. Had the refused call stored them, the "socket"
  // lookups below would give null and made would rise.
  int made = 0;
  auto t = RegisterTransporter(
      "socket",
      [&] {
        ++made;
        return std::shared_ptr<Transporter>();
      },
      [&] {
        ++made;
        return std::shared_ptr<ServerTransporter>();
      });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "transporter socket already exist");
  EXPECT_EQ(firstTransporterName(), "socket");
  EXPECT_NE(GetTransporter("socket"), nullptr);
  EXPECT_NE(GetServerTransporter("socket"), nullptr);

  // Unknown names give nothing, and no maker is called.
  EXPECT_EQ(GetCodec("json"), nullptr);
  EXPECT_EQ(GetProtocol("udp"), nullptr);
  EXPECT_EQ(GetTransporter("quic"), nullptr);
  EXPECT_EQ(GetServerTransporter("quic"), nullptr);
  EXPECT_EQ(getMessagePool("json"), nullptr);
  EXPECT_EQ(newFakedMessagePool("json"), nullptr);
  EXPECT_NE(newFakedMessagePool("proto"), nullptr);
  EXPECT_EQ(made, 0);
}

TEST(BalancerTest, ZeroOneAndThreeNodes) {
  // The clock lambda captures now by reference, so assigning now moves the balancer's time.
  int64_t now = 0;
  int reads = 0;
  defaultBalancer b([&] {
    ++reads;
    return now;
  });
  const Context ctx = Context::Background();
  auto none = b.Next(ctx, {}, "svc.Test");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == ErrServiceListEmpty());
  EXPECT_EQ(none.error().text(), "service list is empty");

  auto n = [](std::string addr) {
    return std::make_shared<const ServiceInfo>(ServiceInfo{"svc@" + addr, "svc", addr, {}});
  };
  const std::vector<ServiceInfoPtr> one = {n("a:1")};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Next(ctx, one, "").value(), one[0]);
  EXPECT_EQ(reads, 0);

  const std::vector<ServiceInfoPtr> three = {n("a:1"), n("b:2"), n("c:3")};
  // 1700000000000001 modulo 3 is 0, the first node; 1700000000000002 gives 1, the second. Neither
  // fits in 32 bits, and cut to 32 bits each would pick another node.
  for (int64_t us :
       {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1700000000000001}, int64_t{1700000000000002}}) {
    now = us;
    EXPECT_EQ(b.Next(ctx, three, "").value(), three[us % 3]) << us;
  }
  // The system clock gives some node of the list.
  defaultBalancer sys;
  auto picked = sys.Next(ctx, three, "").value();
  EXPECT_TRUE(picked == three[0] || picked == three[1] || picked == three[2]);
}

TEST(LoggerTest, LineLayout) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so month 1 is February. mktime reads local time,
  // as Line writes it, so the expected text does not depend on the machine's time zone.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 3;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(defaultLogger::Line(at, "INFO", "hello 1"), "2024/02/03 04:05:06 [INFO] hello 1");
  EXPECT_EQ(defaultLogger::Line(at, "DEBUG", ""), "2024/02/03 04:05:06 [DEBUG] ");
}

}  // namespace
}  // namespace shared::vendra
