// Adding computers by address: parsing, probing, remembering, polling, and
// how peers show in the device list.
#include "core/peers/manual.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/net/fd_flags.h"
#include "core/peers/discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A missing, non-numeric or zero port falls back to 47777, while a number outside 0 to 65535
// refuses the whole address. A fraction is cut off, so "80.9" gives 80.
TEST(DeviceAddress, ParsesHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int64_t port;
  } cases[] = {
      {"192.168.1.20", true, "192.168.1.20", 47777},
      {"192.168.1.20:48000", true, "192.168.1.20", 48000},
      {"192.168.1.20:", true, "192.168.1.20", 47777},
      {"192.168.1.20:abc", true, "192.168.1.20", 47777},
      {"192.168.1.20:0", true, "192.168.1.20", 47777},
      {"  192.168.1.20 \t", true, "192.168.1.20", 47777},
      {"999.1.1.1:65535", true, "999.1.1.1", 65535},  // group values are not limited
      {"1.2.3.4:-5", false, "", 0},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:4294967297", false, "", 0},  // would reach port 1 once truncated
      {"1.2.3.4:80.9", true, "1.2.3.4", 80},
      {"1.2.3.4:70000:1", true, "1.2.3.4", 47777},  // cut at the first colon: "70000:1" is no number
      {"pc.local", false, "", 0},
      {"192.168.1", false, "", 0},
      {"1.2.3.4.5", false, "", 0},
      {"1.2.3.1234", false, "", 0},
      {"1..3.4", false, "", 0},
      {"fd00::5", false, "", 0},
      {"[fd00::5]:47777", false, "", 0},
      {"1.2.3.4 :80", false, "", 0},
      {"١.٢.٣.٤", false, "", 0},  // digits, but not ASCII ones
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseDeviceAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // Refused rows stop here, so their host and port columns are never compared.
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// Answers every request with a fixed status and body, on both 127.0.0.1 and
// ::1, and keeps the last request header it read.
class FakeCore {
 public:
  // Port 0 lets the kernel pick a free port. A fixed one lets a test bring a server up at an
  // address that has already failed to answer.
  FakeCore(int status, std::string body, int port = 0) : status_(status), body_(std::move(body)) {
    // One IPv6 socket serves both families: with IPV6_V6ONLY off, IPv4 clients arrive as mapped
    // addresses. That option has to be set before bind.
    fd_ = wf::net::openSocket(AF_INET6, SOCK_STREAM, 0);
    int one = 1, zero = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    // A constructor cannot use gtest's ASSERT macros, so a port that cannot be bound ends the
    // whole test process.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has replaced the requested port with the bound one, which matters when 0 was
    // asked for.
    port_ = ntohs(a.sin6_port);
    // Started last, because serve() uses fd_ at once and reads status_ and body_ without a lock.
    thread_ = std::jthread([this](const std::stop_token& st) { serve(st); });
  }
  ~FakeCore() {
    thread_.request_stop();
    // Assigning an empty jthread joins the running one. The socket must stay open until then, as
    // serve() may still be polling or accepting on it.
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string lastHead() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // Takes one connection at a time and closes it after a single answer.
  void serve(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle server takes to notice a stop request. A timeout
      // and a poll error both go back to the stop check.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = wf::net::acceptSocket(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the header and does not wait for a body. If the
      // client closes early, the partial header is still kept and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the answer goes out, so a client that has its response can rely on
        // lastHead() showing its own request. The block releases the lock before the send.
        std::lock_guard lock(mu_);
        head_ = head;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                         body_;
      (void)!::send(c, resp.data(), resp.size(), wf::net::kSendFlags);
      ::close(c);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Guards head_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  std::string head_;
  std::jthread thread_;
};

using test::freePort;

using test::slurp;

// Joins status and body as "200 {...}", so one comparison checks both.
std::string add(test::TestServer& s, const std::string& address) {
  auto r = s.host("POST", "/api/devices/add", marshal(json::object{{"address", address}}));
  return std::to_string(r.status) + " " + r.body;
}

// Polls come when the test moves the clock by kPoll.
constexpr auto kPoll = 5s;
// The options keep a pointer to the clock, so it must outlive the server. The tests declare the
// clock first for that reason.
ServerOptions onClock(const Clock& clock) {
  ServerOptions o;
  o.clock = &clock;
  o.tuneDiscovery = [](DiscoveryOptions& d) {
    d.pollInterval = kPoll;
    d.probeTimeout = 1000ms;
  };
  return o;
}

TEST(ManualPeers, AddRemembersOnceAndListsPeersBeforeGuests) {
  test::TestServer a;
  test::TestServer b({}, [](Config& c) {
    c.ID = "bbbbbbbb-2222-4333-8444-555555555555";
    c.Name = "zeta";
  });
  std::string addr = "127.0.0.1:" + std::to_string(b.port());
  std::string want =
      R"(200 {"ok":true,"device":{"id":"bbbbbbbb-2222-4333-8444-555555555555","name":"zeta","os":")" +
      b.server().self().OS + R"(","ip":"127.0.0.1","port":)" + std::to_string(b.port()) + "}}";
  // The spaces around the address are trimmed, and adding it a second time gives the same answer
  // without a second entry.
  EXPECT_EQ(add(a, "  " + addr + " "), want);
  EXPECT_EQ(add(a, addr), want);
  EXPECT_EQ(a.server().discovery().manual().size(), 1u);
  std::string cfg = slurp(a.stateDir() + "/config.json");
  // The port is searched for from this key onwards, so a "port" earlier in the file cannot satisfy
  // the check.
  size_t first = cfg.find("\"manualPeers\"");
  ASSERT_NE(first, std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"port\": " + std::to_string(b.port()), first), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("127.0.0.1"), cfg.rfind("127.0.0.1")) << cfg;  // one entry

  // The guest's default name sorts before "zeta", yet peers come first.
  a.guest("GET", "/api/state", "", "guest-0001-aaaa");
  std::string devices = marshal(a.server().deviceList());
  size_t peerAt = devices.find("\"kind\":\"peer\""), guestAt = devices.find("\"kind\":\"guest\"");
  // npos is the largest size_t, so a missing guest would pass the order check below. Both
  // positions must be found first.
  ASSERT_NE(peerAt, std::string::npos) << devices;
  ASSERT_NE(guestAt, std::string::npos) << devices;
  EXPECT_LT(peerAt, guestAt) << devices;
  EXPECT_NE(devices.find(R"({"id":"bbbbbbbb-2222-4333-8444-555555555555","name":"zeta",)"),
            std::string::npos);
  EXPECT_NE(devices.find(R"("port":)" + std::to_string(b.port()) +
                         R"(,"kind":"peer","online":true,"secure":"","trusted":false})"),
            std::string::npos)
      << devices;
}

// An address that does not parse gets 400 and leaves nothing behind. One that parses but fails its
// probe gets 502 and stays in manual(), though not in config.json.
TEST(ManualPeers, RefusedAddresses) {
  test::TestServer a;
  struct Case {
    std::string address, want;
  } cases[] = {
      {"pc.local", R"(400 {"error":"Địa chỉ IP không hợp lệ"})"},
      {"192.168.1", R"(400 {"error":"Địa chỉ IP không hợp lệ"})"},
      {"fd00::5", R"(400 {"error":"Địa chỉ IP không hợp lệ"})"},
      {"127.0.0.1:" + std::to_string(a.port()),
       R"x(502 {"error":"Không tìm thấy Wayfern tại 127.0.0.1 (đây là chính máy này)"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(add(a, c.address), c.want) << c.address;
  auto r = a.host("POST", "/api/devices/add", R"({"address":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(slurp(a.stateDir() + "/config.json").find("127.0.0.1"), std::string::npos);
  // Only the well-formed ones are remembered, the own address included.
  EXPECT_EQ(a.server().discovery().manual().size(), 1u);
}

TEST(ManualPeers, ProbeReadsTheBodyWhateverTheStatus) {
  test::TestServer a;
  // The body identifies the device despite the 500. Its empty name and non-numeric port are
  // replaced by defaults, so Port is 47777 and not the port that answered.
  FakeCore err(500, R"({"app":"wayfern","id":"p-500","name":"","port":"x"})");
  auto p = a.server().discovery().probe("127.0.0.1", err.port());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Name, "Máy tính");
  EXPECT_EQ(p->Port, 47777);
  EXPECT_EQ(p->IP, "127.0.0.1");

  FakeCore html(200, "<html>hi</html>");
  EXPECT_EQ(add(a, "127.0.0.1:" + std::to_string(html.port())),
            R"x(502 {"error":"Không tìm thấy Wayfern tại 127.0.0.1 (not a Wayfern device)"})x");
  // Valid JSON is not enough: the "app" value has to match too.
  FakeCore other(200, R"({"app":"other","id":"x"})");
  EXPECT_FALSE(a.server().discovery().probe("127.0.0.1", other.port()));

  // IPv6 addresses (only from a hand-edited configuration) go in brackets.
  (void)a.server().discovery().probe("::1", err.port());
  EXPECT_NE(
      err.lastHead().find("GET /api/info HTTP/1.1\r\nHost: [::1]:" + std::to_string(err.port()) + "\r\n"),
      std::string::npos)
      << err.lastHead();

  // Out-of-range ports must fail rather than wrap: 70000 cut to 16 bits would be 4464.
  for (int64_t port : {int64_t{0}, int64_t{-5}, int64_t{70000}})
    EXPECT_FALSE(a.server().discovery().probe("127.0.0.1", port)) << port;
}

TEST(ManualPeers, FailedAddIsPolledUntilTheComputerAnswers) {
  test::FakeClock clock;
  test::TestServer a(onClock(clock));
  // Nothing listens here yet, so the first probe fails.
  int port = freePort();
  std::string r = add(a, "127.0.0.1:" + std::to_string(port));
  // rfind with position 0 is a prefix test. The reason in the brackets is left open.
  EXPECT_EQ(r.rfind("502 {\"error\":\"Không tìm thấy Wayfern tại 127.0.0.1 (", 0), 0u) << r;
  EXPECT_EQ(slurp(a.stateDir() + "/config.json").find("127.0.0.1"), std::string::npos);

  // Takes over the port that just failed. It has to be listening before the clock moves, since the
  // fake clock brings no later poll by itself.
  FakeCore late(
      200, R"({"app":"wayfern","id":"late-1","name":"Muộn","os":"mac","port":)" + std::to_string(port) + "}",
      port);
  clock.advance(kPoll);
  // The poll's result may arrive after advance() has returned, hence the wait.
  ASSERT_TRUE(eventually([&] { return a.server().discovery().peer("late-1").has_value(); }));
  // Polled, not added: the configuration still does not hold it.
  EXPECT_EQ(slurp(a.stateDir() + "/config.json").find("127.0.0.1"), std::string::npos);
}

TEST(ManualPeers, RememberedAddressesArePolledFromTheStart) {
  // Declared before the server so that it is destroyed after it and can answer polls throughout.
  FakeCore saved(200, R"({"app":"wayfern","id":"saved-1","name":"Cũ"})");
  test::FakeClock clock;
  // The same address is configured twice on purpose: loading must reduce it to one entry.
  test::TestServer a(onClock(clock), [&](Config& c) {
    c.ManualPeers = {{"127.0.0.1", saved.port()}, {"127.0.0.1", saved.port()}};
  });
  EXPECT_EQ(a.server().discovery().manual().size(), 1u);
  ASSERT_EQ(a.host("GET", "/api/info").status, 200);  // serving: the poll timer is set
  // No add request is made in this test, so the peer can become known only through the poll of the
  // configured address.
  clock.advance(kPoll);
  EXPECT_TRUE(eventually([&] { return a.server().discovery().peer("saved-1").has_value(); }));
}

}  // namespace
}  // namespace wf
