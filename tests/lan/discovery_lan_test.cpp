// Discovery over real UDP: each core in a namespace of its own, joined by a
// bridge that only these namespaces reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "core/json.h"
#include "core/net/fd_flags.h"
#include "core/peers/discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using test::Lan;

using test::eventually;

constexpr int kPort = 47778;

struct Node {
  Self self;
  std::atomic<int> changes{0};
  DiscoveryOptions opt;
  std::unique_ptr<TimerService> timers;
  std::unique_ptr<Discovery> d;
  Node(std::string id, std::string name, DiscoveryOptions o)
      : self{std::move(id), std::move(name), "linux", 47777}, opt(std::move(o)) {
    opt.port = kPort;
  }
  // Inside the node's namespace: the timer thread that announces must see
  // the node's interfaces, as a core's own threads do.
  void start() {
    timers = std::make_unique<TimerService>(*opt.clock);
    d = std::make_unique<Discovery>(
        *timers, [this] { return self; }, [this] { ++changes; }, opt);
    d->start();
  }
};

DiscoveryOptions fast() {
  DiscoveryOptions o;
  o.announceInterval = 200ms;
  o.sweepInterval = 100ms;
  o.ttl = 800ms;
  return o;
}

class DiscoveryLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan_.ok()) GTEST_SKIP() << "cannot make network namespaces here (needs root in the test namespace)";
  }
  Lan lan_{3};
};

TEST_F(DiscoveryLan, FindEachOtherThenByeAndSilenceRemove) {
  Node a("id-a", "Máy A", fast()), b("id-b", "Máy B", fast());
  lan_.node(0).run([&] { a.start(); });
  lan_.node(1).run([&] { b.start(); });
  ASSERT_TRUE(eventually([&] { return a.d->peer("id-b") && b.d->peer("id-a"); }));
  auto seen = *a.d->peer("id-b");
  EXPECT_EQ(seen.IP, Lan::address(1));
  EXPECT_EQ(seen.Name, "Máy B");
  EXPECT_EQ(seen.Port, 47777);
  EXPECT_EQ(a.d->list().size(), 1u);  // never itself

  // Still there after several TTLs of regular announces. Announces cross a
  // real network on the real clock, so this waits in real time.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a.d->peer("id-b"));

  // "bye" removes at once, long before the TTL would.
  lan_.node(1).run([&] { b.d->shutdown(); });
  EXPECT_TRUE(eventually([&] { return !a.d->peer("id-b"); }, 300ms));

  // A core that goes silent without a word expires after the TTL.
  Node c("id-c", "Máy C", fast());
  lan_.node(2).run([&] { c.start(); });
  ASSERT_TRUE(eventually([&] { return a.d->peer("id-c").has_value(); }));
  c.d.reset();
  auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !a.d->peer("id-c"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 600ms);
  lan_.node(0).run([&] { a.d->shutdown(); });
}

TEST_F(DiscoveryLan, AnnounceGetsOneUnicastReplyAndReplyGetsNone) {
  DiscoveryOptions slow;
  slow.announceInterval = 60s;  // only the first announce and replies go out
  Node a("id-a", "Máy A", slow);
  lan_.node(0).run([&] { a.start(); });

  int fd = -1;
  lan_.node(1).run([&] {
    fd = wf::net::openSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(40000);
    ::inet_pton(AF_INET, Lan::address(1).c_str(), &me.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, Lan::address(0).c_str(), &to.sin_addr);
  auto sendPacket = [&](const std::string& type) {
    std::string bytes = EncodePacket(type, Self{"id-x", "X", "linux", 5000});
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto receiveAll = [&](std::chrono::milliseconds window) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  };

  sendPacket("announce");
  auto got = receiveAll(500ms);
  ASSERT_EQ(got.size(), 1u);
  auto reply = DecodePacket(got[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, "reply");
  EXPECT_EQ(reply->id, "id-a");
  EXPECT_EQ(a.d->peer("id-x")->Port, 5000);
  EXPECT_EQ(a.d->peer("id-x")->IP, Lan::address(1));

  sendPacket("reply");
  sendPacket("hello");
  EXPECT_TRUE(receiveAll(400ms).empty());
  ::close(fd);
  lan_.node(0).run([&] { a.d->shutdown(); });
}

// A forged or flooding source: replies go only to addresses inside this
// machine's subnets, and at most ten a second to one source.
TEST_F(DiscoveryLan, RepliesOnlyInsideTheLanAndAtMostTenASecondPerSource) {
  test::FakeClock clock;  // counts the reply windows
  DiscoveryOptions slow;
  slow.announceInterval = 60s;
  slow.clock = &clock;
  Node a("id-a", "Máy A", slow);
  lan_.node(0).run([&] { a.start(); });
  // 192.0.2.5 sits on node 1's leg and node 0 has a route to it, so a reply
  // would arrive if one were sent.
  ASSERT_TRUE(test::sh("ip -n " + lan_.node(1).name() + " addr add 192.0.2.5/32 dev e0"));
  ASSERT_TRUE(test::sh("ip -n " + lan_.node(0).name() + " route add 192.0.2.5/32 dev e0"));

  auto udpFrom = [&](const std::string& ip, int port) {
    int fd = -1;
    lan_.node(1).run([&] {
      fd = wf::net::openSocket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &me.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) fd = -1;
    });
    return fd;
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, Lan::address(0).c_str(), &to.sin_addr);
  auto announce = [&](int fd, const std::string& id) {
    std::string bytes = EncodePacket("announce", Self{id, "X", "linux", 5000});
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto replies = [&](int fd, std::chrono::milliseconds window) {
    int n = 0;
    auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[2048];
      if (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
    }
    return n;
  };

  int inside = udpFrom(Lan::address(1), 40000);
  ASSERT_GE(inside, 0);
  for (int i = 0; i < 30; ++i) announce(inside, "id-x");
  EXPECT_EQ(replies(inside, 500ms), 10);
  clock.advance(1s);  // a new second
  announce(inside, "id-x");
  EXPECT_EQ(replies(inside, 400ms), 1);

  int outside = udpFrom("192.0.2.5", 40001);
  ASSERT_GE(outside, 0);
  announce(outside, "id-y");
  EXPECT_EQ(replies(outside, 500ms), 0);
  EXPECT_EQ(a.d->peer("id-y")->IP, "192.0.2.5");  // still a sign of life
  ::close(inside);
  ::close(outside);
  lan_.node(0).run([&] { a.d->shutdown(); });
}

TEST_F(DiscoveryLan, LateStarterLearnsOfEarlierCoreFromItsReply) {
  DiscoveryOptions slow;
  slow.announceInterval = 60s;
  Node a("id-a", "Máy A", slow), b("id-b", "Máy B", slow);
  // A's first announce must have crossed the wire before B listens: a third
  // machine on the wire hears it.
  int ear = -1;
  lan_.node(2).run([&] {
    ear = wf::net::openSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(kPort);
    ASSERT_EQ(::bind(ear, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  });
  // The bridge forwards only once its ports are up: A's machine first gets
  // a datagram of its own to the ear, so that the announce that counts is
  // not lost to a link still coming up.
  bool linked = false;
  for (int i = 0; i < 50 && !linked; ++i) {
    lan_.node(0).run([&] {
      int s = wf::net::openSocket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      ::inet_pton(AF_INET, Lan::address(2).c_str(), &to.sin_addr);
      (void)::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
    });
    pollfd ready{ear, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 1) {
      char buf[64];
      (void)::recv(ear, buf, sizeof buf, 0);
      linked = true;
    }
  }
  ASSERT_TRUE(linked) << "the test network never carried a datagram";
  lan_.node(0).run([&] { a.start(); });
  pollfd heard{ear, POLLIN, 0};
  EXPECT_EQ(::poll(&heard, 1, 2000), 1);
  ::close(ear);
  lan_.node(1).run([&] { b.start(); });  // its first announce makes A reply
  EXPECT_TRUE(eventually([&] { return b.d->peer("id-a") && a.d->peer("id-b"); }, 1000ms));
  lan_.node(0).run([&] { a.d->shutdown(); });
  lan_.node(1).run([&] { b.d->shutdown(); });
}

}  // namespace
}  // namespace wf
