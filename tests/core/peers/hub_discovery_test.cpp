// Discovery as the hub runs it: announced when serving starts, again at once
// after a settings save, and "bye" first thing at shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "core/net/fd_flags.h"
#include "core/peers/discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

// Listens on the test network's broadcast address at a port of this process
// alone, so parallel test processes do not hear each other.
class Listener {
 public:
  Listener() : port_(30000 + ::getpid() % 20000) {
    fd_ = wf::net::openSocket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The next datagram of this type within the limit.
  std::optional<IncomingPacket> next(const std::string& type, std::chrono::milliseconds limit = 2000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto pk = DecodePacket(std::string_view(buf, static_cast<size_t>(n)));
      if (pk && pk->type == type) return pk;
    }
  }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(HubDiscovery, AnnouncesAtStartAfterSettingsAndSaysByeAtShutdown) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  Listener l;
  ASSERT_TRUE(l.ok());
  ServerOptions o;
  o.tuneDiscovery = [port = l.port()](DiscoveryOptions& d) {
    d.port = port;
    d.targets = [] { return std::vector<std::string>{"10.213.0.255"}; };
    d.announceInterval = 60s;  // only the announces under test go out
  };
  test::TestServer s(o);
  auto first = l.next("announce");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, s.server().self().ID);

  auto r = s.host("POST", "/api/settings", R"({"name":"Tên mới"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto renamed = l.next("announce", 1000ms);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, json::value("Tên mới"));

  auto start = std::chrono::steady_clock::now();
  s.server().Shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(l.next("bye", 500ms));
  s.server().Shutdown();  // once only
  EXPECT_FALSE(l.next("bye", 300ms));
}

// A device on the LAN sending announces with new ids as fast as it can: the
// list stops at its cap, host pages get the device list at most every
// 500 ms (the last state always), and the sender gets at most its share of
// replies.
TEST(HubDiscovery, DatagramFloodStaysBounded) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::FakeClock clock;
  ServerOptions o;
  o.clock = &clock;
  test::TestServer s(o);
  ASSERT_TRUE(test::eventually([&] { return s.server().discovery().boundPort() > 0; }));
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  ASSERT_TRUE(test::eventually([&] { return s.server().HostConnected(); }));

  int fd = net::openSocket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, test::kGuestSource, &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.server().discovery().boundPort()));
  inet_pton(AF_INET, test::kGuestTarget, &to.sin_addr);
  for (int i = 0; i < 2000; ++i) {
    std::string p = EncodePacket("announce", Self{"flood-" + std::to_string(i), "Flood", "linux", 47777});
    (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 200 == 199) std::this_thread::sleep_for(5ms);  // let the receiver keep up a little
  }
  // One source holds a few ids, however many it names.
  ASSERT_TRUE(test::eventually([&] { return s.server().discovery().list().size() == kMaxPeersPerAddress; }));

  // Time stands still: one list went at once, the rest waits for its turn.
  // Datagrams still in the socket arrive on real time: let them land.
  std::this_thread::sleep_for(200ms);
  auto devices = [&] {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      if (e.name == "devices") out.push_back(e.data);
    return out;
  };
  size_t before = devices().size();
  EXPECT_LE(before, 1u);
  clock.advance(500ms);
  ASSERT_TRUE(test::eventually([&] { return devices().size() == before + 1; }));
  EXPECT_EQ(parseJSON(devices().back())->as_array().size(), kMaxPeersPerAddress);
  EXPECT_FALSE(events.ended());

  // Replies: ten for the one source in this second, however many announces.
  int replies = 0;
  char buf[2048];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++replies;
  EXPECT_EQ(replies, kRepliesPerSecond);
  ::close(fd);
}

}  // namespace
}  // namespace wf
