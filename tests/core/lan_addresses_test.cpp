/*
 * Checks how IPv4 LAN addresses are chosen and ranked, from pure functions up to the real system.
 * Scoring, name matching and ranking get hand-made input, so their results do not depend on the
 * machine. LanAddresses then runs on whatever interfaces exist, where only general properties can
 * be checked, and once more in a forked child with a network namespace of its own, where the exact
 * result is known. That child sends its result through a pipe as text for the parent to compare.
 */
#include "core/lan_addresses.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.h"

namespace wf {
namespace {

InterfaceAddr v4(std::vector<uint8_t> a, std::vector<uint8_t> mask = {255, 255, 255, 0}) {
  return InterfaceAddr{std::move(a), std::move(mask)};
}

// The flags come last, unlike in NetInterface, so that cases for an ordinary interface that is up
// can leave them out.
NetInterface ifc(std::string name, std::vector<InterfaceAddr> addrs, bool up = true, bool loopback = false) {
  return NetInterface{std::move(name), up, loopback, std::move(addrs)};
}

// A higher score is better: 192.168/16 gives 3, 10/8 gives 2, 172.16/12 gives 1 and the rest 0.
// 172.15, 172.32 and 192.169 lie just outside those ranges and catch a wrong bound.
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

// TAP1 needs a match that ignores case. mytun must not match, so finding "tun" somewhere inside a
// name is not enough.
TEST(IsVirtualInterface, Table) {
  for (const char* n : {"utun3", "bridge100", "awdl0", "llw0", "docker0", "tun0", "TAP1", "vboxnet0",
                        "vEthernet (WSL)", "tailscale0", "ZeroTier One", "Bluetooth PAN"})
    EXPECT_TRUE(isVirtualInterface(n)) << n;
  for (const char* n : {"en0", "eth0", "wlan0", "wlp2s0", "mytun", "laptop"})
    EXPECT_FALSE(isVirtualInterface(n)) << n;
}

// Of all these addresses two survive. lo is a loopback and down0 is down; en1 loses its link-local
// address, its IPv6 address and the two whose masks are empty or three bytes long.
TEST(RankLanAddresses, FiltersAndComputesBroadcast) {
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9};
  std::vector<uint8_t> mask16(16, 0xFF);
  // The last four bytes of the long mask now read 255.255.255.0.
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

  // Whether a source lies in one of these subnets (discovery answers only those).
  EXPECT_EQ(got[0].mask, "255.255.255.0");
  EXPECT_EQ(got[1].mask, "255.255.0.0");
  for (auto [ip, inside] : {std::pair{"192.168.7.200", true},
                            {"192.168.8.1", false},
                            {"172.20.99.1", true},
                            {"172.21.0.1", false},
                            {"127.0.0.1", false},
                            {"::1", false},
                            {"x", false}})
    EXPECT_EQ(InLanPrefix(ip, got), inside) << ip;
}

// Being real outranks the score: en5 with a public address (0) still comes before utun3 (3). Equal
// scores keep input order, as en0 before en1 and utun3 before bridge100 show.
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
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_NE(got[i].address.rfind("127.", 0), 0u);
    EXPECT_NE(got[i].address.rfind("169.254.", 0), 0u);
    // Scores fall only within the real or the virtual group; at the border between them the score
    // may rise again.
    if (i > 0 && got[i - 1].isVirtual == got[i].isVirtual) {
      EXPECT_GE(ipScore(got[i - 1].address), ipScore(got[i].address));
    }
  }
}

// Runs a command and waits for it; true when it exited with status 0.
bool runArgv(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // execvp needs pointers to writable text with a null at the end. They point into args, which
    // lives until the new program takes over.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return false;
  // A command killed by a signal counts as failed, and so does one that could not be started,
  // which exits with 127.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// In a network namespace of its own (a forked child, so nothing else sees
// these interfaces): names that look like a Wi-Fi card, a tunnel and a
// bridge, an unused link-local address and an interface left down. The child
// reports what LanAddresses gave, one "name address broadcast virtual" line
// each, after a first line with the interface index order of wlan0 and en0.
TEST(LanAddresses, RealInterfacesInANamespaceOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Leaves through _exit so that the child never returns into the test runner. The status is 0
    // even for a skip, so the parent tells the cases apart by the text.
    auto report = [&](const std::string& s) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) report("SKIP unshare failed\n");
    // Order matters: an address needs its link to exist first. veth links come in pairs, so each
    // add creates two names. eth5 is still expected in the result although its peer stays down.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "utun3"},
        {"ip", "link", "add", "bridge100", "type", "veth", "peer", "name", "en0"},
        {"ip", "link", "add", "eth5", "type", "veth", "peer", "name", "eth6"},
        {"ip", "addr", "add", "192.168.1.20/24", "dev", "wlan0"},
        {"ip", "addr", "add", "169.254.7.7/16", "dev", "wlan0"},
        {"ip", "addr", "add", "10.8.0.2/24", "dev", "utun3"},
        {"ip", "addr", "add", "192.168.64.1/24", "dev", "bridge100"},
        {"ip", "addr", "add", "192.168.2.30/23", "dev", "en0"},
        {"ip", "addr", "add", "10.0.0.5/8", "dev", "eth5"},
        {"ip", "addr", "add", "172.20.3.4/16", "dev", "eth6"},  // eth6 stays down
        {"ip", "link", "set", "wlan0", "up"},
        {"ip", "link", "set", "utun3", "up"},
        {"ip", "link", "set", "bridge100", "up"},
        {"ip", "link", "set", "en0", "up"},
        {"ip", "link", "set", "eth5", "up"},
    };
    for (const auto& cmd : setup)
      if (!runArgv(cmd)) report("SKIP failed: ip " + cmd[1] + " " + cmd[2] + " " + cmd[3] + "\n");
    // The order of the indexes is measured, not assumed, because the kernel hands them out as the
    // pairs are created.
    std::string out = if_nametoindex("wlan0") < if_nametoindex("en0") ? "wlan0 en0\n" : "en0 wlan0\n";
    for (const auto& a : LanAddresses())
      out += a.name + " " + a.address + " " + a.broadcast + " " + (a.isVirtual ? "virtual" : "real") + "\n";
    report(out);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The read ends only when no write end is left open, which is why the parent closed its own copy
  // first. Reading before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (got.starts_with("SKIP")) GTEST_SKIP() << got;
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << got;

  // Both 192.168 real interfaces score 3 and keep the system's order.
  std::string first = got.substr(0, got.find('\n') + 1);
  std::string wlan = "wlan0 192.168.1.20 192.168.1.255 real\n", en = "en0 192.168.2.30 192.168.3.255 real\n";
  std::string want = (first == "wlan0 en0\n" ? wlan + en : en + wlan) +
                     "eth5 10.0.0.5 10.255.255.255 real\n"
                     "bridge100 192.168.64.1 192.168.64.255 virtual\n"
                     "utun3 10.8.0.2 10.8.0.255 virtual\n";
  EXPECT_EQ(got.substr(first.size()), want);
}

// isVirtual is written under the key "virtual", and the order of the keys is part of the expected
// text.
TEST(LanAddresses, JsonKeysInOrder) {
  EXPECT_EQ(marshal(toJson(LanAddress{"en0", "192.168.1.2", "192.168.1.255", false, ""})),
            R"({"name":"en0","address":"192.168.1.2","broadcast":"192.168.1.255","virtual":false})");
}

}  // namespace
}  // namespace wf
