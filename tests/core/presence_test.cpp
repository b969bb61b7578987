// Guests: how a request names its device, how the os is guessed, the device
// list, and the sweep that forgets guests gone for over an hour.
#include "core/net/presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/hub/server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(GuestOS, FirstMatchingRule) {
  const std::string desktopMac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
  const std::string iphoneUA = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";
  const std::string androidUA = "Mozilla/5.0 (Linux; Android 14; Pixel 8)";
  const std::string windowsUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
  struct Case {
    std::string name, ua, want;
  } cases[] = {
      {"Thiết bị", iphoneUA, "iphone"},
      {"IPHONE của An", androidUA, "iphone"},                      // name before user agent
      {"Thiết bị", "Mozilla/5.0 (iphone; like Mac OS X)", "mac"},  // "iPhone" in the agent is case-sensitive
      {"iPad của Bình", desktopMac, "ipad"},                       // iPadOS sends a desktop agent
      {"my IPAD", windowsUA, "ipad"},
      {"Thiết bị", "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "ipad"},
      {"Thiết bị", "Mozilla/5.0 (ipad)", "other"},
      {"Thiết bị", androidUA, "android"},
      {"Thiết bị", "ANDROID something mac", "android"},
      {"Thiết bị", desktopMac, "mac"},
      {"Thiết bị", windowsUA, "windows"},
      {"Thiết bị", "Mozilla/5.0 (X11; Linux x86_64)", "other"},
      {"", "", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(guestOS(c.name, c.ua), c.want) << c.name << " / " << c.ua;
}

TEST(GuestId, QueryFirstThenHeaderAndTheShapeRule) {
  std::string seventy(70, 'a');
  struct Case {
    std::string query, header, want;
  } cases[] = {
      {"client=from-query", "from-header", "from-query"},
      {"client=", "from-header", "from-header"},
      {"", "from_header_9", "from_header_9"},
      {"client=first-one&client=second-one", "", "first-one"},
      {"client=abc1234", "", ""},           // 7 characters
      {"client=abcd1234", "", "abcd1234"},  // 8
      {"client=abc.12345", "", ""},
      {"client=" + seventy, "", std::string(64, 'a')},                    // cut, then accepted
      {"client=" + std::string(62, 'a') + "%C3%A9%C3%A9%C3%A9", "", ""},  // cut at code points, still invalid
      {"client=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.query = net::Query(c.query);
    if (!c.header.empty()) r.headers.add("X-Client-Id", c.header);
    EXPECT_EQ(guestIdOf(r), c.want) << c.query << " / " << c.header;
  }
}

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  static std::string row(const std::string& id, const std::string& name, const std::string& os, bool online,
                         int waiting) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"os\":\"" + os +
           "\",\"ip\":\"10.213.0.2\",\"kind\":\"guest\",\"online\":" + (online ? "true" : "false") +
           ",\"waiting\":" + std::to_string(waiting) + "}";
  }
  std::string devices() { return marshal(srv.server().deviceList()); }

  test::TestServer srv;
};

TEST_F(Presence, RequestsNameTheGuestAndGuessItsOS) {
  const std::string mac = "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)\r\n";
  EXPECT_EQ(devices(), "[]");
  // First sight: defaults.
  EXPECT_EQ(srv.guest("GET", "/api/state", "", "guest-0001", mac).status, 200);
  EXPECT_EQ(devices(), "[" + row("guest-0001", "Thiết bị", "other", false, 0) + "]");
  // A name with a desktop agent; an unknown "os" value is ignored.
  EXPECT_EQ(
      srv.guest("GET", "/api/state?name=iPad%20c%E1%BB%A7a%20An&os=linux", "", "guest-0001", mac).status,
      200);
  EXPECT_EQ(devices(), "[" + row("guest-0001", "iPad của An", "ipad", false, 0) + "]");
  // A known "os" value wins over the guess.
  EXPECT_EQ(srv.guest("GET", "/api/state?name=iPad&os=android", "", "guest-0001", mac).status, 200);
  EXPECT_EQ(devices(), "[" + row("guest-0001", "iPad", "android", false, 0) + "]");
  // Without a name both stay, even with another "os".
  EXPECT_EQ(srv.guest("GET", "/api/state?os=windows", "", "guest-0001", mac).status, 200);
  EXPECT_EQ(devices(), "[" + row("guest-0001", "iPad", "android", false, 0) + "]");
  // Names are cut to 40 code points, spaces kept.
  std::string longName = "  " + std::string(45, 'x');
  EXPECT_EQ(srv.guest("GET", "/api/state?name=%20%20" + std::string(45, 'x'), "", "guest-0001", mac).status,
            200);
  EXPECT_EQ(devices(), "[" + row("guest-0001", longName.substr(0, 40), "mac", false, 0) + "]");
}

TEST_F(Presence, MalformedIdIsRefusedBeforeAnyStateIsTouched) {
  for (std::string id : {"short", "has.dot-1234", ""}) {
    auto r = srv.guest("GET", "/api/state?name=X", "", id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, "{\"error\":\"Thiếu mã thiết bị\"}") << id;
  }
  EXPECT_EQ(devices(), "[]");
}

TEST_F(Presence, DeviceListSortsGuestsByNameCaseBlindThenId) {
  ASSERT_EQ(srv.guest("GET", "/api/state?name=bob", "", "zz-000001").status, 200);
  ASSERT_EQ(srv.guest("GET", "/api/state?name=Bob", "", "aa-000001").status, 200);
  ASSERT_EQ(srv.guest("GET", "/api/state?name=alice", "", "mm-000001").status, 200);
  // Lower case beyond ASCII: "Đức" sorts as "đức", after "đan"; compared by
  // their raw bytes "Đ" (C4 90) would come before "đ" (C4 91).
  ASSERT_EQ(srv.guest("GET", "/api/state?name=%C4%90%E1%BB%A9c", "", "bb-000001").status, 200);
  ASSERT_EQ(srv.guest("GET", "/api/state?name=%C4%91an", "", "cc-000001").status, 200);
  EXPECT_EQ(devices(), "[" + row("mm-000001", "alice", "other", false, 0) + "," +
                           row("aa-000001", "Bob", "other", false, 0) + "," +
                           row("zz-000001", "bob", "other", false, 0) + "," +
                           row("cc-000001", "đan", "other", false, 0) + "," +
                           row("bb-000001", "Đức", "other", false, 0) + "]");
}

// The sweep on a fake clock: the test moves time and sweeps at once.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
    ServerOptions opt;
    opt.clock = &clock_;
    opt.ssePing = 24h;  // the streams here count device lists, not pings
    srv_ = std::make_unique<test::TestServer>(opt);
  }
  // Moves the clock, then sweeps: the periodic sweep may not be due yet.
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    srv_->server().sweep();
  }
  bool known(const std::string& id) {
    return marshal(srv_->server().deviceList()).find(id) != std::string::npos;
  }

  test::FakeClock clock_;
  std::unique_ptr<test::TestServer> srv_;
};

TEST_F(Sweep, ForgetsAGuestAnHourAfterItsLastStreamClosed) {
  auto host =
      std::make_unique<test::SseClient>("127.0.0.1", srv_->port(), "/api/events", "", "X-WF-Client: t\r\n");
  ASSERT_EQ(host->next(), "retry: 2000");
  ASSERT_TRUE(eventually([&] { return srv_->server().HostConnected(); }));

  // A guest with a copied outbox item, holding a stream.
  ASSERT_EQ(srv_->guest("GET", "/api/state", "", "guest-0001").status, 200);
  auto add =
      srv_->host("POST", "/api/outbox/guest-0001", "hello", {{"X-WF-Client", "t"}, {"X-File-Name", "a.txt"}});
  ASSERT_EQ(add.status, 200) << add.body;
  auto copies = std::filesystem::path(srv_->stateDir()) / "outbox" / "guest-0001";
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(copies), {}), 1);
  auto stream = std::make_unique<test::SseClient>(test::kGuestTarget, srv_->port(),
                                                  "/api/events?k=" + srv_->token() + "&client=guest-0001",
                                                  test::kGuestSource);
  ASSERT_EQ(stream->status(), 200);

  // However old its last request, a guest holding a stream stays.
  advance(10h);
  EXPECT_TRUE(known("guest-0001"));

  stream->close();  // lastSeen = now (the fake 10 h)
  ASSERT_TRUE(eventually(
      [&] { return marshal(srv_->server().deviceList()).find("\"online\":false") != std::string::npos; }));
  advance(59min);
  EXPECT_TRUE(known("guest-0001"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(copies), {}), 1);

  // Drain what the host got so far, then cross the hour.
  while (host->next(100)) {
  }
  advance(2min);
  EXPECT_FALSE(known("guest-0001"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(copies), {}), 0);
  EXPECT_EQ(host->next(), "event: devices\ndata: []");
  // Nobody was removed since: no further device lists.
  EXPECT_EQ(host->next(100), std::nullopt);
}

TEST_F(Sweep, ExactlyOneHourIsNotYetOverAnHour) {
  ASSERT_EQ(srv_->guest("GET", "/api/state", "", "guest-0002").status, 200);
  advance(1h);
  EXPECT_TRUE(known("guest-0002"));
  advance(1s);
  EXPECT_FALSE(known("guest-0002"));
}

}  // namespace
}  // namespace wf
