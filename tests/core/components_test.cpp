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
  EXPECT_EQ(log, (Log{"a", "tick", "b"}));
  every.stop();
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
  auto q = guests.addToOutbox("guest-0001", {OutboxItem{"i1", "a.txt", 1, "other", 5, copy, false}});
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
  ASSERT_TRUE(guests.addToOutbox("guest-0001", {OutboxItem{"i1", "a.txt", 1, "other", 5, copy, false}}));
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

TEST(OfferDesk, DecidesOnceTimesOutAndSessionsExpire) {
  test::FakeClock clock;
  TimerService timers(clock);
  test::RecordingSink sink;
  OfferDesk desk(clock, timers, sink);
  auto offer = [](const std::string& id) {
    auto o = std::make_shared<Offer>();
    o->id = id;
    o->from = Sender{"p", "Peer", "mac", 1};
    o->files = {FileInfo{"a", 3}};
    o->timeout = 60s;
    return o;
  };
  auto first = offer("o1"), second = offer("o2");
  desk.add(first);
  desk.add(second);
  EXPECT_EQ(desk.list().size(), 2u);

  EXPECT_TRUE(desk.decide("o1", true, "declined"));
  EXPECT_FALSE(desk.decide("o1", false, "declined"));
  ASSERT_TRUE(first->result);
  std::string session(first->result->at("session").as_string());
  EXPECT_EQ(sink.take(), Log{R"(hosts:offer-closed {"id":"o1"})"});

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
  ASSERT_TRUE(stages.take(id, [](const Stage& s) -> Result<StageTable::Then> {
    EXPECT_EQ(s.files.size(), 1u);
    return StageTable::Then::Busy;
  }));
  auto busy =
      stages.take(id, [](const Stage&) -> Result<StageTable::Then> { return StageTable::Then::Remove; });
  EXPECT_EQ(busy.error().status, 409);
  clock.advance(2h);
  stages.sweep();  // busy stages stay
  EXPECT_TRUE(stages.listing(id));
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

TEST(PairingDesk, ReplacesOwnLimitsOthersExpiresAndForgets) {
  test::FakeClock clock;
  TimerService timers(clock);
  test::RecordingSink sink;
  PairingDesk desk(clock, timers, sink, 60s, 30s);
  auto a = desk.request("client-a1", "A", "mac", "10.0.0.2");
  ASSERT_TRUE(a);
  auto again = desk.request("client-a1", "A", "mac", "10.0.0.2");
  ASSERT_TRUE(again);
  EXPECT_EQ(desk.state(a->id, ""), "cancelled");
  EXPECT_EQ(desk.state(again->id, "other-client"), std::nullopt);
  ASSERT_TRUE(desk.request("client-b1", "B", "mac", "ip"));
  ASSERT_TRUE(desk.request("client-c1", "C", "mac", "ip"));
  EXPECT_EQ(desk.request("client-d1", "D", "mac", "ip").error().status, 429);
  EXPECT_EQ(desk.list().size(), 3u);
  sink.take();

  EXPECT_TRUE(desk.close(again->id, "accepted"));
  EXPECT_FALSE(desk.close(again->id, "declined"));
  EXPECT_EQ(sink.take(), Log{"hosts:pair-closed {\"id\":\"" + again->id + "\"}"});
  clock.advance(30s);  // the outcome is forgotten after the retention
  EXPECT_EQ(desk.state(again->id, "client-a1"), std::nullopt);
  clock.advance(30s);  // the others expire at 60 s
  EXPECT_TRUE(desk.list().empty());
  EXPECT_EQ(sink.take().size(), 2u);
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
}

}  // namespace
}  // namespace wf
