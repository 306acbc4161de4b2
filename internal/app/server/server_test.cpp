/*
 * Checks which address IntranetIPOf picks from interface lists built in memory, so the result does
 * not depend on the host's network. Interfaces collects entries through chained calls and links
 * them only when list() is called.
 */
#include "internal/app/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <deque>

namespace kovo::server {
namespace {

// An interface list built in memory, in the order given.
class Interfaces {
 public:
  Interfaces& V4(const char* dotted) {
    auto& a = v4_.emplace_back();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return Add(reinterpret_cast<sockaddr*>(&a));
  }
  Interfaces& V6(const char* text) {
    auto& a = v6_.emplace_back();
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return Add(reinterpret_cast<sockaddr*>(&a));
  }
  Interfaces& Other() {  // a link-layer entry, say
    auto& a = other_.emplace_back();
    a.sa_family = AF_PACKET;
    return Add(&a);
  }
  Interfaces& NoAddress() { return Add(nullptr); }
  // Links are set here, once the entries have their final place. New entries are zeroed, so the
  // last one keeps a null ifa_next, and i + 1 avoids wrapping below zero on an empty list.
  const ifaddrs* list() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  Interfaces& Add(sockaddr* addr) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_addr = addr;
    return *this;
  }
  // Deques keep element addresses when they grow or are moved, which the stored ifa_addr pointers
  // rely on.
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr> other_;
};

TEST(IntranetIPOf, FirstNonLoopbackIPv4InListOrder) {
  struct Case {
    const char* rule;
    Interfaces list;
    std::string want;
  };
  // The chained calls return an lvalue, so std::move is needed: a copy's entries would still point
  // at the addresses inside the destroyed temporary.
  Case cases[] = {
      {"empty list", Interfaces(), ""},
      {"loopback only", std::move(Interfaces().V4("127.0.0.1").V4("127.8.9.10")), ""},
      {"IPv6 and other entries are passed over",
       std::move(Interfaces().NoAddress().Other().V6("fe80::1").V6("::1").V4("10.1.2.3")),
       "10.1.2.3"},
      {"the first of several", std::move(Interfaces().V4("192.168.0.7").V4("10.0.0.1")),
       "192.168.0.7"},
      {"an IPv4-mapped IPv6 address counts",
       std::move(Interfaces().V6("::ffff:127.0.0.1").V6("::ffff:172.16.5.4").V4("10.0.0.1")),
       "172.16.5.4"},
      {"an IPv4-compatible form is not mapped", std::move(Interfaces().V6("::10.0.0.9")), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IntranetIPOf(c.list.list()), c.want);
  }
}

}  // namespace
}  // namespace kovo::server
