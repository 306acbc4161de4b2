// The fault switches and counters of the fake center and gateways, which the link tests rely on
// to open timing windows and to see that nothing more happened.
#include "tests/fakes/platform/fake_center.h"

#include <gtest/gtest.h>

namespace tests::fakes::platform {
namespace {

// A registration as the service sends it to a gateway: 159 bytes, server type 4 at offset 136,
// server flag 1 at 155; substituted and masked but not compressed.
Outgoing Registration() {
  Outgoing out;
  out.id = 0x7000;
  out.flag = 0x06;
  out.body.assign(159, 0);
  for (int i = 0; i < 16; ++i) out.body[i] = static_cast<uint8_t>(i + 1);
  out.body[136] = 4;
  out.body[155] = 1;
  return out;
}

TEST(FakeGateway, ClosesRightAfterItsReplyAsOftenAsAsked) {
  GatewayOptions options;
  options.close_after_reply = 1;
  options.serves = {{5001, 5}};
  FakeGateway gateway(options);
  auto dial = [&]() -> std::unique_ptr<PeerLink> {
    auto fd = Dial(gateway.port());
    if (!fd) return nullptr;
    return std::make_unique<PeerLink>(*fd);
  };
  // The first link: the reply, then the close, and no announcement.
  auto first = dial();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Send(Registration()).has_value());
  auto reply = first->WaitForId(0x7001);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body.size(), 17u);
  EXPECT_EQ(reply->body[16], 0);  // Result 0: the registration succeeded
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_FALSE(first->WaitForId(0x700B, Millis(0)).has_value());
  // The second link stays, and hears which servers the gateway serves.
  auto second = dial();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Send(Registration()).has_value());
  EXPECT_TRUE(second->WaitForId(0x700B).has_value());
  EXPECT_TRUE(gateway.events().WaitFor([](const Events& e) { return e.registrations == 2; }));
  EXPECT_EQ(gateway.events().Get().links_closed, 1u);
  EXPECT_TRUE(gateway.RegistrationProblems().empty());
}

// A registration packed with another table reads as noise: the center neither answers nor
// announces anything, as the platform does not, and still counts it.
TEST(FakeCenter, AnUnreadableRegistrationIsCountedAndNotAnswered) {
  MixTable other;
  for (int b = 0; b < 256; ++b) other[b] = static_cast<uint8_t>(255 - b);
  CenterOptions options;
  options.gateways = {{101, 11, 0x7F000001, 7001}};
  FakeCenter center(options);
  auto fd = Dial(center.port());
  ASSERT_TRUE(fd.has_value()) << fd.error();
  PeerLink link(*fd, other);
  ASSERT_TRUE(link.Send(Registration()).has_value());
  ASSERT_TRUE(center.events().WaitFor([](const Events& e) { return e.registrations == 1; }));
  ASSERT_TRUE(center.WaitLink().has_value());  // served: the center has done all it will do
  EXPECT_FALSE(center.Replied());
  EXPECT_TRUE(link.Journal().empty());
  EXPECT_FALSE(center.RegistrationProblems().empty());
}

}  // namespace
}  // namespace tests::fakes::platform
