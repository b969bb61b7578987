#include "core/net/conn_slots.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace wf::net {
namespace {

sockaddr_storage addr(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
  }
  return ss;
}

TEST(ConnSlots, SourcesCountIpv4ByAddressAndIpv6ByItsSlash64) {
  struct Case {
    const char* addr;
    const char* source;
    bool loopback;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", false},
      {"127.0.0.9", "127.0.0.9", true},
      {"::ffff:10.0.0.5", "10.0.0.5", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", false},
      {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64", false},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", false},
      {"fe80::1234", "fe80::/64", false},
  };
  for (const auto& c : cases) {
    bool loopback = !c.loopback;
    EXPECT_EQ(SlotSource(addr(c.addr), loopback), c.source) << c.addr;
    EXPECT_EQ(loopback, c.loopback) << c.addr;
  }
}

// Nine sources fill every slot they can, whether their connections are idle
// or busy with a request: loopback still gets in, the total holds.
TEST(ConnSlots, NineSourcesHoldingAllTheyCanLeaveLoopbackItsRoom) {
  for (bool busy : {false, true}) {
    ConnectionSlots slots(SlotLimits{512, 64, 64});
    ConnectionSlots::Id id = 0;
    for (int src = 0; src < 9; ++src) {
      for (int i = 0; i < 100; ++i) {
        auto a = slots.admit(++id, "10.0.0." + std::to_string(src), false);
        if (a.admitted && busy) slots.setAwaitingHead(id, false);
      }
    }
    EXPECT_EQ(slots.open(), 448u) << busy;
    for (int i = 0; i < 64; ++i) {
      auto a = slots.admit(++id, "127.0.0.1", true);
      EXPECT_TRUE(a.admitted) << busy << " " << i;
    }
    EXPECT_EQ(slots.open(), 512u);
    // Beyond the total, loopback too must wait when nothing may make way.
    auto a = slots.admit(++id, "127.0.0.1", true);
    EXPECT_EQ(a.admitted, !busy);
    EXPECT_LE(slots.open(), 512u);
  }
}

TEST(ConnSlots, Ipv6AddressesOfOneSlash64ShareOneSourceCap) {
  ConnectionSlots slots(SlotLimits{512, 64, 64});
  ConnectionSlots::Id id = 0;
  int admitted = 0;
  for (int i = 0; i < 9; ++i) {
    bool lo = false;
    std::string src = SlotSource(addr(("2001:db8::" + std::to_string(i + 1)).c_str()), lo);
    for (int j = 0; j < 100; ++j) admitted += slots.admit(++id, src, lo).admitted ? 1 : 0;
  }
  EXPECT_EQ(admitted, 64);
}

TEST(ConnSlots, WhenFullTheOldestHeadlessConnectionOfTheBiggestSourceMakesWay) {
  ConnectionSlots slots(SlotLimits{8, 4, 2});
  // 6 places for others: a holds 4 (ids 1-4), b holds 2 (ids 5-6).
  for (ConnectionSlots::Id id = 1; id <= 4; ++id) ASSERT_TRUE(slots.admit(id, "a", false).admitted);
  for (ConnectionSlots::Id id = 5; id <= 6; ++id) ASSERT_TRUE(slots.admit(id, "b", false).admitted);
  slots.setAwaitingHead(1, false);  // a request in progress: kept
  // A newcomer takes a's oldest connection still waiting for a head.
  auto c = slots.admit(7, "c", false);
  EXPECT_TRUE(c.admitted);
  EXPECT_EQ(c.evict, 2u);
  EXPECT_EQ(slots.openFrom("a"), 3u);
  slots.release(2);  // the evicted thread ends later: no double count
  EXPECT_EQ(slots.open(), 6u);
  // A keep-alive connection going back to waiting is the newest of them.
  slots.setAwaitingHead(1, true);
  auto d = slots.admit(8, "d", false);
  EXPECT_EQ(d.evict, 3u);
  // A source does not evict its own kind to make room for itself.
  for (ConnectionSlots::Id id = 4; id <= 8; ++id) slots.setAwaitingHead(id, false);
  slots.setAwaitingHead(1, true);
  EXPECT_EQ(slots.openFrom("a"), 2u);
  auto more = slots.admit(9, "a", false);
  EXPECT_FALSE(more.admitted);
  // Loopback uses its reserve, then evicts a waiting connection, never one
  // busy with a request nor another loopback connection.
  EXPECT_TRUE(slots.admit(10, "127.0.0.1", true).admitted);
  EXPECT_TRUE(slots.admit(11, "127.0.0.1", true).admitted);
  auto lo = slots.admit(12, "127.0.0.1", true);
  EXPECT_TRUE(lo.admitted);
  EXPECT_EQ(lo.evict, 1u);
  slots.setAwaitingHead(10, true);
  EXPECT_FALSE(slots.admit(13, "127.0.0.1", true).admitted);
}

}  // namespace
}  // namespace wf::net
