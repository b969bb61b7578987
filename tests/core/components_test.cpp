// The hub's components alone: no sockets, time from a fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/access/pairing_desk.h"
#include "core/intake/arrival_notices.h"
#include "core/intake/guests.h"
#include "core/peers/offer_desk.h"
#include "core/peers/stage_table.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// advance() runs the due tasks before it returns, so the log can be compared on the next line
// without waiting.
TEST(FakeClockTimers, AdvanceRunsWhatIsDueAtOnceAndPeriodicOncePerMove) {
  test::FakeClock clock;
  TimerService timers(clock);
  Log log;
  timers.after(10ms, [&] { log.push_back("a"); });
  timers.after(30ms, [&] { log.push_back("b"); });
  PeriodicTimer every(timers, 20ms, [&] { log.push_back("tick"); });
  clock.advance(9ms);
  EXPECT_EQ(log, Log{});
  clock.advance(1ms);
  EXPECT_EQ(log, Log{"a"});
  clock.advance(1h);  // a long jump runs a periodic task once, not once per interval
  // The jump passes both due times, 20 ms for the tick and 30 ms for b, and the tasks still run in
  // order of due time.
  EXPECT_EQ(log, (Log{"a", "tick", "b"}));
  every.stop();
  // Another tick would fall due within this hour, so an unchanged log shows that stop() cancelled
  // it.
  clock.advance(1h);
  EXPECT_EQ(log, (Log{"a", "tick", "b"}));
}

TEST(GuestTable, OutboxEventsStreamsAndSweep) {
  test::FakeClock clock;
  test::RecordingSink sink;
  std::set<std::string> online;
  GuestTable guests(clock, sink, [&](const std::string& id) { return online.contains(id); });
  test::TempDir dir;
  std::string copy = dir.sub("copy");
  std::ofstream(copy) << "x";

  EXPECT_EQ(guests.addToOutbox("nobody-1", {}), std::nullopt);
  EXPECT_TRUE(guests.streamOpened("guest-0001", 0, [&](const json::array& outbox) {
    online.insert("guest-0001");
    EXPECT_TRUE(outbox.empty());
  }));
  EXPECT_EQ(sink.take(), Log{"devices"});
  auto q = guests.addToOutbox("guest-0001", {OutboxItem{"i1", "a.txt", 1, "other", 5, copy, false, ""}});
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->online);
  EXPECT_EQ(q->name, "Thiết bị");
  EXPECT_EQ(sink.take(),
            (Log{R"(guest:guest-0001:outbox [{"id":"i1","name":"a.txt","size":1,"kind":"other","at":5}])",
                 "devices"}));
  EXPECT_EQ(guests.item("guest-0001", "i1")->path, copy);

  // Online guests stay however old; an offline one goes after more than an hour.
  clock.advance(10h);
  guests.sweep();
  EXPECT_TRUE(guests.known("guest-0001"));
  guests.streamClosed("guest-0001", [&] { online.erase("guest-0001"); });
  sink.take();
  clock.advance(1h);
  guests.sweep();
  EXPECT_TRUE(guests.known("guest-0001"));
  EXPECT_EQ(sink.take(), Log{});
  clock.advance(1ms);
  guests.sweep();
  EXPECT_FALSE(guests.known("guest-0001"));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(sink.take(), Log{"devices"});
}

// A new access token: every guest goes with its copies, and a stream whose
// request was admitted under the old token cannot bring its guest back.
TEST(GuestTable, ForgetAllEndsTheOldGeneration) {
  test::FakeClock clock;
  test::RecordingSink sink;
  GuestTable guests(clock, sink, [](const std::string&) { return true; });
  test::TempDir dir;
  std::string copy = dir.sub("copy");
  std::ofstream(copy) << "x";
  EXPECT_TRUE(guests.streamOpened("guest-0001", 0, [](const json::array&) {}));
  ASSERT_TRUE(guests.addToOutbox("guest-0001", {OutboxItem{"i1", "a.txt", 1, "other", 5, copy, false, ""}}));
  sink.take();

  guests.forgetAll(1);
  EXPECT_FALSE(guests.known("guest-0001"));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(sink.take(), Log{"devices"});

  bool attached = false;
  EXPECT_FALSE(guests.streamOpened("guest-0001", 0, [&](const json::array&) { attached = true; }));
  EXPECT_FALSE(attached);
  EXPECT_FALSE(guests.known("guest-0001"));
  EXPECT_TRUE(guests.streamOpened("guest-0001", 1, [&](const json::array&) { attached = true; }));
  EXPECT_TRUE(attached);
}

// Anyone holding the token can name new guest ids: the table, and with it
// the host's state, stays bounded, and the guests that matter stay.
TEST(GuestTable, NewIdsBeyondTheCapTakeThePlaceOfIdleEmptyGuestsOnly) {
  test::FakeClock clock;
  test::RecordingSink sink;
  std::set<std::string> online;
  GuestTable guests(clock, sink, [&](const std::string& id) { return online.contains(id); });
  auto join = [&](const std::string& id, bool* full = nullptr) {
    net::Request r;
    r.query = net::Query("client=" + id);
    r.remoteAddr = "10.0.0.9:5000";
    return guests.ensure(r, 0, full);
  };
  // The first guest has an outbox, the second a stream: both must stay.
  ASSERT_TRUE(join("keeper-0001"));
  // (a file of the host's own: nothing to delete)
  ASSERT_TRUE(
      guests.addToOutbox("keeper-0001", {OutboxItem{"i1", "a.txt", 1, "other", 5, "/nowhere", true, ""}}));
  ASSERT_TRUE(
      guests.streamOpened("online-0001", 0, [&](const json::array&) { online.insert("online-0001"); }));
  for (int i = 0; i < 20000; ++i) {
    clock.advance(1ms);
    ASSERT_TRUE(join("flood-" + std::to_string(100000 + i))) << i;
  }
  EXPECT_EQ(guests.deviceRows().size(), GuestTable::kMaxGuests);
  EXPECT_TRUE(guests.known("keeper-0001"));
  EXPECT_TRUE(guests.known("online-0001"));
  EXPECT_FALSE(guests.known("flood-100000"));  // the one seen longest ago went first
  EXPECT_TRUE(guests.known("flood-119999"));
  // A known guest still comes back without taking anyone's place.
  EXPECT_TRUE(join("flood-119999"));
  EXPECT_TRUE(guests.known("flood-119998"));

  // When every guest has a stream, a new id is refused and says why.
  GuestTable busy(clock, sink, [](const std::string&) { return true; });
  for (size_t i = 0; i < GuestTable::kMaxGuests; ++i)
    ASSERT_TRUE(busy.streamOpened("busy-" + std::to_string(1000 + i), 0, [](const json::array&) {}));
  net::Request r;
  r.query = net::Query("client=late-0001");
  bool full = false;
  EXPECT_FALSE(busy.ensure(r, 0, &full));
  EXPECT_TRUE(full);
}

TEST(OfferDesk, DecidesOnceTimesOutAndSessionsExpire) {
  test::FakeClock clock;
  TimerService timers(clock);
  test::RecordingSink sink;
  OfferDesk desk(clock, timers, sink);
  auto offer = [](const std::string& id, const std::string& ip) {
    auto o = std::make_shared<Offer>();
    o->id = id;
    o->from = Sender{"p", "Peer", "mac", 1, ""};
    o->ip = ip;
    o->files = {FileInfo{"a", 3}};
    o->timeout = 60s;
    return o;
  };
  auto first = offer("o1", "10.0.0.1"), second = offer("o2", "10.0.0.2");
  EXPECT_TRUE(desk.add(first));
  EXPECT_TRUE(desk.add(second));
  EXPECT_EQ(desk.list().size(), 2u);

  EXPECT_TRUE(desk.decide("o1", true, "declined"));
  EXPECT_FALSE(desk.decide("o1", false, "declined"));
  ASSERT_TRUE(first->result);
  std::string session(first->result->at("session").as_string());
  EXPECT_EQ(sink.take(), Log{R"(hosts:offer-closed {"id":"o1"})"});

  // One pending per address (an IPv6 /64 counts as one), kMaxPending in
  // all; refused ones are not kept.
  EXPECT_FALSE(desk.add(offer("o3", "10.0.0.2")));
  EXPECT_TRUE(desk.add(offer("v6a", "2001:db8:0:1::1")));
  EXPECT_FALSE(desk.add(offer("v6b", "2001:db8:0:1::2")));
  std::vector<std::string> more{"v6a"};
  for (int i = 3; desk.list().size() < OfferDesk::kMaxPending; ++i) {
    std::string ip = "10.0.0." + std::to_string(i);
    EXPECT_TRUE(desk.add(offer(ip, ip)));
    more.push_back(ip);
  }
  EXPECT_FALSE(desk.add(offer("o7", "10.0.1.7")));
  for (const auto& id : more) EXPECT_TRUE(desk.decide(id, false, "x"));
  EXPECT_EQ(desk.list().size(), 1u);
  sink.take();

  clock.advance(60s);  // the other one times out
  EXPECT_EQ(marshal(*second->result), R"({"accepted":false,"reason":"timeout"})");
  EXPECT_TRUE(desk.list().empty());

  FileInfo f;
  EXPECT_EQ(desk.sessionFile(session, 1, &f), nullptr);
  EXPECT_EQ(desk.sessionFile(session, 0.5, &f), nullptr);
  SessionPtr held = desk.sessionFile(session, 0, &f);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(f.Name, "a");
  desk.touch(held);  // idle time counts from the last touch
  clock.advance(6h);
  desk.sweep();
  EXPECT_NE(desk.sessionFile(session, 0, nullptr), nullptr);
  clock.advance(1ms);
  desk.sweep();
  EXPECT_EQ(desk.sessionFile(session, 0, nullptr), nullptr);

  // A session whose files are all done goes at once.
  std::string s2 = desk.createSession(Sender{}, {FileInfo{"x", 1}});
  desk.fileDone(desk.sessionFile(s2, 0, nullptr), 0);
  EXPECT_EQ(desk.sessionFile(s2, 0, nullptr), nullptr);
}

TEST(StageTable, TakeBusyReleaseAndLifetime) {
  test::FakeClock clock;
  StageTable stages(clock);
  std::string id(stages.add({stageFile{"/x/a", "a", 4, 0}}).at("id").as_string());
  EXPECT_EQ(
      stages.take("nope", [](const Stage&) -> Result<StageTable::Then> { return StageTable::Then::Busy; })
          .error()
          .status,
      404);
  // What the callback returns decides the stage's fate: Busy keeps it in the table but locks it
  // until release().
  ASSERT_TRUE(stages.take(id, [](const Stage& s) -> Result<StageTable::Then> {
    EXPECT_EQ(s.files.size(), 1u);
    return StageTable::Then::Busy;
  }));
  auto busy =
      stages.take(id, [](const Stage&) -> Result<StageTable::Then> { return StageTable::Then::Remove; });
  // The second take fails on the busy mark, so its Remove has no effect and the stage is still
  // listed below.
  EXPECT_EQ(busy.error().status, 409);
  clock.advance(2h);
  stages.sweep();  // busy stages stay
  EXPECT_TRUE(stages.listing(id));
  // Releasing does not renew the age: the stage is 2 h old, past the one hour allowed, so the next
  // sweep removes it.
  stages.release(id);
  stages.sweep();
  EXPECT_FALSE(stages.listing(id));

  std::string id2(stages.add({stageFile{"/x/a", "a", 4, 0}}).at("id").as_string());
  clock.advance(1h);
  stages.sweep();
  EXPECT_TRUE(stages.listing(id2));
  clock.advance(1ms);
  stages.sweep();
  EXPECT_FALSE(stages.listing(id2));
}

TEST(PairingDesk, RepeatsOwnLimitsOthersExpiresAndForgets) {
  test::FakeClock clock;
  TimerService timers(clock);
  test::RecordingSink sink;
  PairingDesk desk(clock, timers, sink, 60s, 30s);
  bool again = false;
  auto a = desk.request("client-a1", "A", "mac", "10.0.0.2", &again);
  ASSERT_TRUE(a);
  EXPECT_FALSE(again);
  EXPECT_EQ(sink.take().size(), 1u);
  // The same device asking again within the expiry: the same request, nothing new to tell.
  auto same = desk.request("client-a1", "A", "mac", "10.0.0.2", &again);
  ASSERT_TRUE(same);
  EXPECT_TRUE(again);
  EXPECT_EQ(same->id, a->id);
  EXPECT_EQ(same->code, a->code);
  EXPECT_EQ(desk.state(a->id, ""), "pending");
  EXPECT_EQ(desk.state(a->id, "other-client"), std::nullopt);
  EXPECT_TRUE(sink.take().empty());
  // One waiting request per address (an IPv6 /64 counts as one), a few
  // more than a handful of addresses in all.
  EXPECT_EQ(desk.request("client-x1", "X", "mac", "10.0.0.2").error().status, 429);
  ASSERT_TRUE(desk.request("client-v1", "V", "mac", "2001:db8::1"));
  EXPECT_EQ(desk.request("client-v2", "V", "mac", "2001:db8::2").error().status, 429);
  for (int i = 3; desk.list().size() < PairingDesk::kMaxPending; ++i) {
    std::string ip = "10.0.1." + std::to_string(i);
    ASSERT_TRUE(desk.request("client-" + ip, "B", "mac", ip));
  }
  EXPECT_EQ(desk.request("client-d1", "D", "mac", "10.0.0.5").error().status, 429);
  EXPECT_EQ(desk.list().size(), PairingDesk::kMaxPending);
  sink.take();

  EXPECT_TRUE(desk.close(a->id, "accepted"));
  EXPECT_FALSE(desk.close(a->id, "declined"));
  EXPECT_EQ(sink.take(), Log{"hosts:pair-closed {\"id\":\"" + a->id + "\"}"});
  // A freed place goes to the next device.
  auto d = desk.request("client-d1", "D", "mac", "10.0.0.5");
  ASSERT_TRUE(d);
  EXPECT_EQ(desk.request("client-e1", "E", "mac", "10.0.0.6").error().status, 429);
  clock.advance(30s);  // the outcome is forgotten after the retention
  EXPECT_EQ(desk.state(a->id, "client-a1"), std::nullopt);
  clock.advance(30s);  // the others expire at 60 s
  EXPECT_TRUE(desk.list().empty());
}

// Finished requests stay readable for a while, but never more than the
// table's cap: the oldest outcome makes room.
TEST(PairingDesk, RememberedRequestsAreCapped) {
  test::FakeClock clock;
  TimerService timers(clock);
  test::RecordingSink sink;
  // The clock stands still in this test, so the one-hour retention never ends and only the cap can
  // make the desk forget.
  PairingDesk desk(clock, timers, sink, 60s, 1h);
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string client = "client-" + std::to_string(1000 + i);
    // Each of the 200 requests has its own address and is closed before the next, so neither the
    // limit per address nor the one of three waiting is reached.
    auto r = desk.request(client, "N", "mac", "10.0.0." + std::to_string(i % 250));
    ASSERT_TRUE(r) << i;
    ids.push_back(r->id);
    ASSERT_TRUE(desk.close(r->id, "declined"));
  }
  EXPECT_EQ(desk.state(ids.front(), ""), std::nullopt);  // forgotten to make room
  EXPECT_EQ(desk.state(ids.back(), ""), "declined");
  // ids[137] is the 63rd from the end and still known; ids[135] is the 65th and gone. The cap
  // therefore lies at 63 or 64 requests.
  EXPECT_EQ(desk.state(ids[200 - 63], ""), "declined");
  EXPECT_EQ(desk.state(ids[200 - 65], ""), std::nullopt);
}

TEST(ArrivalNotices, OneNoticePerBurstFromASender) {
  test::FakeClock clock;
  TimerService timers(clock);
  Log notes;
  ArrivalNotices arrivals(
      timers, 2500ms, [&](const std::string& t, const std::string& b) { notes.push_back(t + " | " + b); });
  arrivals.add("Phone", "a.jpg", 1000);
  clock.advance(2s);
  arrivals.add("Phone", "b.jpg", 1000);
  clock.advance(2s);
  EXPECT_EQ(notes, Log{});
  clock.advance(500ms);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].substr(0, notes[0].find(" |")), "Đã nhận 2 tệp từ Phone");

  // A burst that is one received folder names it and counts its files; a
  // loose file among them makes it a plain burst again.
  notes.clear();
  for (int i = 0; i < 2000; ++i) arrivals.add("Mac", "f" + std::to_string(i), 600'000, "Trip (1)");
  clock.advance(2500ms);
  arrivals.add("Mac", "x.bin", 1, "Trip (1)");
  arrivals.add("Mac", "loose.txt", 1);
  clock.advance(2500ms);
  EXPECT_EQ(notes, (Log{"Đã nhận thư mục \"Trip (1)\" từ Mac | 2.000 tệp · 1,2 GB · bấm để xem",
                        "Đã nhận 2 tệp từ Mac | x.bin, loose.txt · 2 B · bấm để xem"}));
}

}  // namespace
}  // namespace wf
