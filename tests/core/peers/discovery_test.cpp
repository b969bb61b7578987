// Discovery datagrams and the peer table, without sockets: datagrams are fed
// to received() and time comes from a fake clock.
#include "core/peers/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

const Self kMe{"me-0001", "Studio", "linux", 47777};

TEST(DiscoveryPacket, EncodesKeysInOrder) {
  EXPECT_EQ(
      EncodePacket("announce", kMe),
      R"({"app":"wayfern","v":1,"type":"announce","id":"me-0001","name":"Studio","os":"linux","port":47777})");
  Self odd{"x", "A \"b\" <c> & đ\u2028", "mac", 1};
  EXPECT_EQ(
      EncodePacket("bye", odd),
      "{\"app\":\"wayfern\",\"v\":1,\"type\":\"bye\",\"id\":\"x\",\"name\":\"A \\\"b\\\" <c> & đ\\u2028\","
      "\"os\":\"mac\",\"port\":1}");
}

TEST(DiscoveryPacket, DecodeAndConvert) {
  std::string longName(70, 'n');
  struct Case {
    const char* why;
    std::string bytes;
    bool accepted;
    std::string name;
    int64_t port;
  } cases[] = {
      {"plain", R"({"app":"wayfern","type":"announce","id":"p","name":"Bàn","os":"mac","port":47777})", true,
       "Bàn", 47777},
      {"port as text", R"({"app":"wayfern","id":"p","name":"A","port":"47778"})", true, "A", 47778},
      {"port missing", R"({"app":"wayfern","id":"p","name":"A"})", true, "A", 0},
      {"port not numeric", R"({"app":"wayfern","id":"p","port":"abc"})", true, "Máy tính", 0},
      {"port object", R"({"app":"wayfern","id":"p","port":{}})", true, "Máy tính", 0},
      {"port fraction truncated", R"({"app":"wayfern","id":"p","port":-3.9})", true, "Máy tính", -3},
      {"port beyond any integer", R"({"app":"wayfern","id":"p","port":1e300})", true, "Máy tính", 0},
      {"port true", R"({"app":"wayfern","id":"p","port":true})", true, "Máy tính", 1},
      {"numeric name", R"({"app":"wayfern","id":"p","name":42})", true, "42", 0},
      {"empty name", R"({"app":"wayfern","id":"p","name":""})", true, "Máy tính", 0},
      {"false name", R"({"app":"wayfern","id":"p","name":false})", true, "Máy tính", 0},
      {"null text fields", R"({"app":"wayfern","id":"p","os":null,"type":null})", true, "Máy tính", 0},
      {"long name kept here, cut on upsert", R"({"app":"wayfern","id":"p","name":")" + longName + "\"}", true,
       longName, 0},
      {"unknown keys ignored", R"({"app":"wayfern","v":"x","id":"p","extra":[1,2]})", true, "Máy tính", 0},
      {"id not text", R"({"app":"wayfern","id":5})", false, "", 0},
      {"os not text", R"({"app":"wayfern","id":"p","os":1})", false, "", 0},
      {"app not text", R"({"app":["wayfern"],"id":"p"})", false, "", 0},
      {"array", R"([{"app":"wayfern","id":"p"}])", false, "", 0},
      {"not json", "wayfern", false, "", 0},
      {"cut off", R"({"app":"wayfern","id":"p")", false, "", 0},
      {"empty", "", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = DecodePacket(c.bytes);
    ASSERT_EQ(p.has_value(), c.accepted) << c.why;
    if (!p) continue;
    Peer peer = PeerFromPacket(*p, "10.0.0.9");
    EXPECT_EQ(peer.ID, "p") << c.why;
    EXPECT_EQ(peer.Name, c.name) << c.why;
    EXPECT_EQ(peer.Port, c.port) << c.why;
    EXPECT_EQ(peer.IP, "10.0.0.9") << c.why;
  }
}

TEST(DiscoveryPacket, PortFromEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"47800", 47800}, {"+5", 5},   {"0", 47778},  {"-5", 47778},          {"abc", 47778},
               {"12x", 47778},   {"", 47778}, {" 5", 47778}, {"99999999999", 47778}, {"70000", 70000}};
  for (const auto& c : cases) {
    test::ScopedEnv env("WF_DISCOVERY_PORT", c.value);
    EXPECT_EQ(DiscoveryPort(), c.want) << c.value;
  }
  ::unsetenv("WF_DISCOVERY_PORT");
  EXPECT_EQ(DiscoveryPort(), 47778);
}

// A table fed by hand: counts change reports and moves a fake clock.
struct Table {
  test::FakeClock clock;
  TimerService timers{clock};
  int changes = 0;
  Discovery d;
  Table()
      : d(
            timers, [] { return kMe; }, [this] { ++changes; },
            [this] {
              DiscoveryOptions o;
              o.clock = &clock;
              return o;
            }()) {}
  void hear(const std::string& json, const std::string& ip = "10.0.0.2") { d.received(json, ip, 47778); }
};

std::string packet(const std::string& type, const std::string& id, const std::string& name,
                   const std::string& os = "mac", int port = 47777) {
  return EncodePacket(type, Self{id, name, os, port});
}

TEST(DiscoveryTable, IgnoresOwnForeignAndNamelessDatagrams) {
  Table t;
  t.hear(packet("announce", kMe.ID, "Studio"));  // our own broadcast, back through each interface
  t.hear(packet("announce", kMe.ID, "Studio"), "10.0.0.3");
  t.hear(R"({"app":"other","id":"p1","name":"X"})");
  t.hear(R"({"app":"wayfern","name":"X"})");
  t.hear(R"({"app":"Wayfern","id":"p1"})");
  EXPECT_TRUE(t.d.list().empty());
  EXPECT_EQ(t.changes, 0);
}

TEST(DiscoveryTable, UpsertNormalisesAndReportsVisibleChangesOnly) {
  Table t;
  t.hear(R"({"app":"wayfern","type":"announce","id":"p1","name":")" + std::string(59, 'a') +
         "đức\",\"os\":\"mac\"}");
  auto p = t.d.peer("p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, std::string(59, 'a') + "đ");  // 60 code points, not bytes
  EXPECT_EQ(p->Port, 47777);
  EXPECT_EQ(p->OS, "mac");
  EXPECT_EQ(t.changes, 1);

  std::string base = std::string(59, 'a') + "đ";
  t.hear(packet("reply", "p1", base));  // same values: only lastSeen moves
  EXPECT_EQ(t.changes, 1);
  t.hear(
      packet("whatever", "p1", base, ""));  // unknown type counts as a sign of life; empty os keeps the old
  EXPECT_EQ(t.changes, 1);
  EXPECT_EQ(t.d.peer("p1")->OS, "mac");
  t.hear(packet("reply", "p1", base, "linux"));  // os alone is not visible
  EXPECT_EQ(t.changes, 1);
  EXPECT_EQ(t.d.peer("p1")->OS, "linux");

  t.hear(packet("reply", "p1", "Bàn làm việc"), "10.0.0.2");
  EXPECT_EQ(t.changes, 2);  // name
  // Moves of a known id come through upsert (a probe that found it there).
  t.d.upsert(Peer{"p1", "Bàn làm việc", "mac", "10.0.0.7", 47777, {}});
  EXPECT_EQ(t.changes, 3);
  t.d.upsert(Peer{"p1", "Bàn làm việc", "mac", "10.0.0.7", 48000, {}});
  EXPECT_EQ(t.changes, 4);
  EXPECT_EQ(t.d.peer("p1")->IP, "10.0.0.7");
  EXPECT_EQ(t.d.peer("p1")->Port, 48000);
  EXPECT_EQ(marshal(t.d.peer("p1")->toJson()),
            R"({"id":"p1","name":"Bàn làm việc","os":"mac","ip":"10.0.0.7","port":48000})");
}

// Anyone can send a datagram naming a known peer's id: the peer moves only
// when its id answers at the new address.
TEST(DiscoveryTable, AKnownIdMovesOnlyWhenTheNewAddressAnswersWithIt) {
  test::TestServer real;
  const std::string id = "11111111-2222-4333-8444-555555555555";  // the test server's id
  TimerService timers;
  Discovery d(
      timers, [] { return kMe; }, nullptr);
  d.upsert(Peer{id, "Studio", "linux", "10.0.0.5", real.port(), {}});
  d.upsert(Peer{"other-1", "Khác", "mac", "10.0.0.6", 47777, {}});

  // A claim from an address where nothing answers moves nothing.
  d.received(packet("announce", id, "Studio", "linux", 1), "127.0.0.3", 47778);
  EXPECT_EQ(d.peer(id)->IP, "10.0.0.5");
  // A claim whose address answers with another id does not move the claimed
  // one; the id that did answer there is what the probe records.
  d.received(packet("announce", "other-1", "Khác", "mac", real.port()), "127.0.0.1", 47778);
  EXPECT_EQ(d.peer("other-1")->IP, "10.0.0.6");
  EXPECT_TRUE(test::eventually([&] { return d.peer(id)->IP == "127.0.0.1"; }));
  EXPECT_EQ(d.peer("other-1")->IP, "10.0.0.6");
  EXPECT_EQ(d.peer("other-1")->Port, 47777);
  // The probe that found nothing has ended by now too: the id kept its port.
  EXPECT_EQ(d.peer(id)->Port, real.port());
}

// The real peer still answers at its address: another address that answers
// /api/info with the same id does not take it over, until the real one is gone.
TEST(DiscoveryTable, AKnownIdDoesNotMoveWhileItsOldAddressStillAnswersWithIt) {
  auto real = std::make_unique<test::TestServer>();
  test::TestServer impostor;  // answers with the same id
  const std::string id = "11111111-2222-4333-8444-555555555555";
  TimerService timers;
  Discovery d(
      timers, [] { return kMe; }, nullptr);
  d.upsert(Peer{id, "Studio", "linux", "127.0.0.1", real->port(), {}});
  // By datagram, by offer (claim) and by a probe of the impostor's address.
  d.received(packet("announce", id, "Studio", "linux", impostor.port()), "127.0.0.1", 47778);
  EXPECT_FALSE(d.probe("127.0.0.1", impostor.port()));
  EXPECT_FALSE(d.claim(Peer{id, "Studio", "linux", "127.0.0.1", impostor.port(), {}}));
  EXPECT_EQ(d.peer(id)->Port, real->port());
  // Once the real one stops answering there, the id may move.
  int realPort = real->port();
  real.reset();
  EXPECT_TRUE(d.probe("127.0.0.1", impostor.port()));
  EXPECT_EQ(d.peer(id)->Port, impostor.port());
  EXPECT_NE(realPort, impostor.port());
}

TEST(DiscoveryTable, ByeCountsOnlyFromThePeersOwnAddress) {
  Table t;
  t.hear(packet("announce", "p1", "A"), "10.0.0.2");
  t.hear(packet("bye", "p2", "B"));
  EXPECT_EQ(t.changes, 1);
  t.hear(packet("bye", "p1", "A"), "10.0.0.66");  // forged elsewhere
  EXPECT_TRUE(t.d.peer("p1"));
  EXPECT_EQ(t.changes, 1);
  t.hear(packet("bye", "p1", "A"), "10.0.0.2");
  EXPECT_FALSE(t.d.peer("p1"));
  EXPECT_EQ(t.changes, 2);
}

TEST(DiscoveryTable, OneAddressHoldsAFewIdsAndOurOwnIdIsNeverStored) {
  Table t;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) t.hear(packet("announce", "flood" + std::to_string(i), "F"), "10.0.0.9");
    t.clock.advance(11s);  // refreshed as they expire
    t.d.sweep();
  }
  for (int i = 0; i < 300; ++i) t.hear(packet("announce", "flood" + std::to_string(i), "F"), "10.0.0.9");
  EXPECT_EQ(t.d.list().size(), kMaxPeersPerAddress);
  // A real new peer is listed.
  t.hear(packet("announce", "real", "Thật"), "10.0.0.20");
  EXPECT_TRUE(t.d.peer("real"));
  // Nor can a known id move onto the full address.
  EXPECT_FALSE(t.d.upsert(Peer{"real", "Thật", "mac", "10.0.0.9", 47777, {}}));
  EXPECT_EQ(t.d.peer("real")->IP, "10.0.0.20");
  // A claim (an offer) of this computer's own id is ignored.
  EXPECT_FALSE(t.d.claim(Peer{kMe.ID, "Giả", "mac", "10.0.0.30", 47777, {}}));
  EXPECT_FALSE(t.d.peer(kMe.ID));
}

TEST(DiscoveryTable, SweepDropsPeersSilentForMoreThanTheTTL) {
  Table t;
  t.hear(packet("announce", "old1", "A"));
  t.hear(packet("announce", "old2", "B"));
  t.clock.advance(500ms);
  t.hear(packet("announce", "fresh", "C"));
  t.changes = 0;
  t.clock.advance(10s);  // old ones exactly 10.5 s silent, fresh one exactly 10 s
  t.d.sweep();
  EXPECT_EQ(t.changes, 1);  // one report for any number of removals
  ASSERT_EQ(t.d.list().size(), 1u);
  EXPECT_EQ(t.d.list()[0].ID, "fresh");  // "more than" is strict
  t.d.sweep();
  EXPECT_EQ(t.changes, 1);  // nothing removed, nothing reported
  t.clock.advance(1ms);
  t.d.sweep();
  EXPECT_TRUE(t.d.list().empty());
  EXPECT_EQ(t.changes, 2);
}

TEST(DiscoveryTable, FloodOfNewIdsStopsAtTheCapAndIsLoggedOnce) {
  FILE* log = std::tmpfile();
  setLogStream(log);
  Table t;
  // One id per address: the per-address cap is not what stops them.
  auto ipOf = [](int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
  for (int i = 0; i < 300; ++i) t.hear(packet("announce", "flood" + std::to_string(i), "F"), ipOf(i));
  EXPECT_EQ(t.d.list().size(), kMaxPeers);
  EXPECT_FALSE(t.d.peer("flood299"));
  EXPECT_EQ(t.changes, static_cast<int>(kMaxPeers));
  // Known ids still refresh and change while the table is full.
  t.hear(packet("announce", "flood0", "Đổi tên"), ipOf(0));
  EXPECT_EQ(t.d.peer("flood0")->Name, "Đổi tên");
  t.clock.advance(30s);
  t.hear(packet("announce", "late", "L"));  // same minute: no second line
  t.clock.advance(31s);
  t.hear(packet("announce", "later", "L"));
  setLogStream(stdout);
  std::rewind(log);
  std::string lines;
  for (int c; (c = std::fgetc(log)) != EOF;) lines.push_back(static_cast<char>(c));
  std::fclose(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // Once they expire there is room again.
  t.d.sweep();
  t.hear(packet("announce", "after", "A"));
  EXPECT_TRUE(t.d.peer("after"));
}

TEST(DiscoveryTable, PortsNoSocketHasAreDropped) {
  Table t;
  // 2^32 + 1 would reach port 1 once truncated to 16 bits.
  t.hear(R"({"app":"wayfern","type":"announce","id":"big","port":4294967297})");
  t.hear(R"({"app":"wayfern","type":"announce","id":"over","port":65536})");
  t.hear(R"({"app":"wayfern","type":"announce","id":"max","port":65535})");
  t.hear(R"({"app":"wayfern","type":"announce","id":"neg","port":-1})");
  EXPECT_FALSE(t.d.peer("big"));
  EXPECT_FALSE(t.d.peer("over"));
  EXPECT_EQ(t.d.peer("max")->Port, 65535);
  EXPECT_EQ(t.d.peer("neg")->Port, 47777);  // below 1 means the default, as before
}

TEST(DiscoveryTable, ChangeCallbackMayReadTheTableAgain) {
  // The hub's callback lists the peers; it must run outside the table's lock.
  TimerService timers;
  std::unique_ptr<Discovery> d;
  size_t seen = 0;
  d = std::make_unique<Discovery>(
      timers, [] { return kMe; }, [&] { seen = d->list().size(); });
  d->received(packet("announce", "p1", "A"), "10.0.0.2", 47778);
  EXPECT_EQ(seen, 1u);
  d->received(packet("bye", "p1", "A"), "10.0.0.2", 47778);
  EXPECT_EQ(seen, 0u);
}

TEST(DiscoveryTable, UnboundSocketIsLoggedAndManualPeersStillWork) {
  // Port out of range from the environment: no socket, announce does nothing.
  test::FakeClock clock;
  TimerService timers(clock);
  Discovery d(
      timers, [] { return kMe; }, nullptr,
      [&] {
        DiscoveryOptions o;
        o.port = 70000;
        o.clock = &clock;
        return o;
      }());
  d.start();
  EXPECT_EQ(d.boundPort(), 0);
  d.announce("announce");
  d.upsert(Peer{"p1", "", "", "10.0.0.5", 0, {}});
  EXPECT_EQ(d.peer("p1")->Name, "Máy tính");
  d.shutdown();
}

}  // namespace
}  // namespace wf
