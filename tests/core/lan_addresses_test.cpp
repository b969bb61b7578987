#include "core/lan_addresses.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace wf {
namespace {

InterfaceAddr v4(std::vector<uint8_t> a, std::vector<uint8_t> mask = {255, 255, 255, 0}) {
  return InterfaceAddr{std::move(a), std::move(mask)};
}

NetInterface ifc(std::string name, std::vector<InterfaceAddr> addrs, bool up = true, bool loopback = false) {
  return NetInterface{std::move(name), up, loopback, std::move(addrs)};
}

TEST(IpScore, Table) {
  struct Case {
    const char* a;
    int want;
  } cases[] = {
      {"192.168.1.20", 3}, {"10.0.0.5", 2},   {"172.16.0.1", 1}, {"172.20.3.4", 1},  {"172.31.255.255", 1},
      {"172.32.0.1", 0},   {"172.15.0.1", 0}, {"8.8.8.8", 0},    {"192.169.0.1", 0}, {"100.64.0.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ipScore(c.a), c.want) << c.a;
}

TEST(IsVirtualInterface, Table) {
  for (const char* n : {"utun3", "bridge100", "awdl0", "llw0", "docker0", "tun0", "TAP1", "vboxnet0",
                        "vEthernet (WSL)", "tailscale0", "ZeroTier One", "Bluetooth PAN"})
    EXPECT_TRUE(isVirtualInterface(n)) << n;
  for (const char* n : {"en0", "eth0", "wlan0", "wlp2s0", "mytun", "laptop"})
    EXPECT_FALSE(isVirtualInterface(n)) << n;
}

TEST(RankLanAddresses, FiltersAndComputesBroadcast) {
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9};
  std::vector<uint8_t> mask16(16, 0xFF);
  mask16[15] = 0;
  std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto got = rankLanAddresses({
      ifc("lo", {v4({127, 0, 0, 1}, {255, 0, 0, 0})}, true, true),
      ifc("down0", {v4({192, 168, 9, 9})}, false),
      ifc("en1", {v4({172, 20, 3, 4}, {255, 255, 0, 0}), v4({169, 254, 10, 10}, {255, 255, 0, 0}),
                  InterfaceAddr{{10, 1, 1, 1}, {}}, InterfaceAddr{v6, std::vector<uint8_t>(16, 0xFF)},
                  InterfaceAddr{{10, 2, 2, 2}, {255, 255, 255}}}),
      ifc("en2", {InterfaceAddr{mapped, mask16}}),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "en2");
  EXPECT_EQ(got[0].address, "192.168.7.9");
  EXPECT_EQ(got[0].broadcast, "192.168.7.255");
  EXPECT_EQ(got[1].address, "172.20.3.4");
  EXPECT_EQ(got[1].broadcast, "172.20.255.255");
  EXPECT_FALSE(got[1].isVirtual);
}

TEST(RankLanAddresses, RealBeforeVirtualThenScoreStable) {
  auto got = rankLanAddresses({
      ifc("utun3", {v4({192, 168, 50, 1})}),
      ifc("en5", {v4({8, 8, 4, 4})}),
      ifc("tun0", {v4({10, 8, 0, 2})}),
      ifc("eth0", {v4({10, 0, 0, 5})}),
      ifc("en0", {v4({192, 168, 1, 20})}),
      ifc("en1", {v4({192, 168, 2, 30})}),
      ifc("bridge100", {v4({192, 168, 64, 1})}),
  });
  std::vector<std::string> order;
  for (const auto& a : got) order.push_back(a.name);
  EXPECT_EQ(order, (std::vector<std::string>{"en0", "en1", "eth0", "en5", "utun3", "bridge100", "tun0"}));
  EXPECT_TRUE(got[4].isVirtual);
}

TEST(LanAddresses, OnlyUsableAddressesBestFirst) {
  // Whatever this machine has (only loopback inside the test namespace).
  auto got = LanAddresses();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].address.rfind("127.", 0), 0u);
    EXPECT_NE(got[i].address.rfind("169.254.", 0), 0u);
    if (i > 0 && got[i - 1].isVirtual == got[i].isVirtual) {
      EXPECT_GE(ipScore(got[i - 1].address), ipScore(got[i].address));
    }
  }
}

TEST(LanAddresses, JsonKeysInOrder) {
  EXPECT_EQ(marshal(toJson(LanAddress{"en0", "192.168.1.2", "192.168.1.255", false})),
            R"({"name":"en0","address":"192.168.1.2","broadcast":"192.168.1.255","virtual":false})");
}

}  // namespace
}  // namespace wf
