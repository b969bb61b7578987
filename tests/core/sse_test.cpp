// Event streams: the frame format, the bounded queue, and streams served end
// to end (ordering, pings, clients that leave or stop reading).
#include "core/net/sse.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wf_config.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/hub/server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::eventually;

TEST(SseFrame, WireFormat) {
  struct Case {
    std::string name;
    json::value payload;
    std::string want;
  } cases[] = {
      {"devices", json::array{}, "event: devices\ndata: []\n\n"},
      {"offer-closed", json::object{{"id", "ab"}}, "event: offer-closed\ndata: {\"id\":\"ab\"}\n\n"},
      // One line, compact, markup characters as they are, U+2028 escaped so
      // the data line cannot be split.
      {"notice", json::object{{"text", "a<b>&c\n\u2028đ"}},
       "event: notice\ndata: {\"text\":\"a<b>&c\\n\\u2028đ\"}\n\n"},
      {"theme", json::object{{"wallpaper", 0}}, "event: theme\ndata: {\"wallpaper\":0}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sseFrame(c.name, c.payload), c.want) << c.name;
}

// A stream over one end of a socket pair whose other end the test reads.
struct PairedStream {
  PairedStream(bool chunked, int sendBuf) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (sendBuf > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
    conn = std::make_shared<net::Connection>(std::make_unique<net::Socket>(fds[0]));
    conn->socket().setWriteTimeout(5000ms);
    peer = fds[1];
    stream = std::make_shared<SseStream>(conn);
    stream->goLive(conn, chunked);
  }
  ~PairedStream() { ::close(peer); }
  // Everything the socket holds now, without waiting.
  std::string readNow() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::shared_ptr<net::Connection> conn;
  std::shared_ptr<SseStream> stream;
  int peer = -1;
};

TEST(SseStreamQueue, EventsBeforeTheHeadWaitAndTheOneBeyond1024Closes) {
  SseStream s({});
  for (size_t i = 0; i < kSseQueue; i++) s.send("n", static_cast<int64_t>(i));
  EXPECT_FALSE(s.closed());
  s.send("n", "one too many");
  EXPECT_TRUE(s.closed());
  EXPECT_FALSE(s.writeBacklog());
  s.send("n", 1);  // later sends and closes do nothing
  s.close();
  EXPECT_TRUE(s.closed());
}

// Few large messages (device lists of a flood of peers) are bounded too.
TEST(SseStreamQueue, MoreThan4MiBWaitingBeforeTheHeadClosesTheStream) {
  SseStream s({});
  const std::string frame(1 << 20, 'x');
  for (int i = 0; i < 4; i++) s.sendFrame(frame);
  EXPECT_FALSE(s.closed());
  s.sendFrame("event: n\ndata: 1\n\n");
  EXPECT_TRUE(s.closed());
}

// The raising thread writes what the socket takes; the rest waits for the
// stream's own thread, and everything arrives once, in order, each event a
// whole chunk.
TEST(SseStreamQueue, WhatTheSocketDoesNotTakeFollowsInOrder) {
  PairedStream p(true, 16384);
  const std::string pad(3000, 'x');
  std::string want;
  for (int i = 0; i < 300; i++) {
    std::string frame = sseFrame("n", json::object{{"i", i}, {"pad", pad}});
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", frame.size());
    want += line + frame + "\r\n";
    p.stream->sendFrame(frame);
  }
  EXPECT_FALSE(p.stream->closed());
  std::string got = p.readNow();
  EXPECT_LT(got.size(), want.size()) << "the socket took everything: the backlog was not exercised";
  std::atomic<bool> done{false};
  std::thread serving([&] {
    while (!done && p.stream->writeBacklog()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(eventually([&] {
    got += p.readNow();
    return got.size() >= want.size();
  }));
  done = true;
  serving.join();
  EXPECT_EQ(got, want);
}

// A client that stops reading loses its stream at 4 MiB of backlog, long
// before 1,024 events of this size wait.
TEST(SseStreamQueue, TheBacklogIsBoundedByBytes) {
  PairedStream p(false, 0);
  const std::string big(64 << 10, 'x');
  int sent = 0;
  while (!p.stream->closed() && sent < 1000) {
    p.stream->sendFrame(big);
    ++sent;
  }
  EXPECT_TRUE(p.stream->closed());
  EXPECT_LT(sent, 100);
  EXPECT_GE(static_cast<size_t>(sent) * big.size(), kSseQueueBytes);
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  std::unique_ptr<test::SseClient> hostStream(int recvBuf = 0) {
    auto c = std::make_unique<test::SseClient>("127.0.0.1", srv_->port(), "/api/events", "",
                                               "X-WF-Client: t\r\n", recvBuf);
    EXPECT_EQ(c->status(), 200);
    EXPECT_EQ(c->next(), "retry: 2000");
    return c;
  }
  void start(ServerOptions opt = {}) { srv_ = std::make_unique<test::TestServer>(std::move(opt)); }
  Server& server() { return srv_->server(); }

  test::FakeClock clock;  // for the tests that move time; outlives the server
  std::unique_ptr<test::TestServer> srv_;
};

TEST_F(Streams, HostStreamHeadersAndOrderedEvents) {
  start();
  EXPECT_FALSE(server().HostConnected());
  auto c = hostStream();
  EXPECT_EQ(c->headers().get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(c->headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(c->headers().get("X-Accel-Buffering"), "no");
  ASSERT_TRUE(eventually([&] { return server().HostConnected(); }));
  // Nothing is sent at opening.
  EXPECT_EQ(c->next(200), std::nullopt);
  for (int i = 0; i < 200; i++) server().toHosts("n", json::object{{"i", i}});
  for (int i = 0; i < 200; i++) ASSERT_EQ(c->next(), "event: n\ndata: {\"i\":" + std::to_string(i) + "}");
}

TEST_F(Streams, PingsAtTheIntervalBetweenEvents) {
  ServerOptions opt;
  opt.clock = &clock;
  opt.ssePing = 20s;
  start(opt);
  auto c = hostStream();
  ASSERT_TRUE(eventually([&] { return server().HostConnected(); }));
  clock.advance(19s);
  EXPECT_EQ(c->next(100), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(c->next(), ": ping");
  server().toHosts("x", true);
  EXPECT_EQ(c->next(), "event: x\ndata: true");
  clock.advance(20s);
  EXPECT_EQ(c->next(), ": ping");
  clock.advance(20s);
  EXPECT_EQ(c->next(), ": ping");
  EXPECT_EQ(c->next(100), std::nullopt);
}

// The stream must notice a departed client by itself: with a 20 s ping no
// write would reveal it for a long time.
TEST_F(Streams, EndsPromptlyWhenTheClientGoesAway) {
  start();
  struct Case {
    const char* how;
    std::function<void(test::SseClient&)> leave;
  } cases[] = {
    {"close", [](test::SseClient& c) { c.close(); }},
    {"half-close", [](test::SseClient& c) { c.shutdownWrite(); }},
#if WF_HAVE_POLLRDHUP
    // Without POLLRDHUP, Linux shows no half-close behind unread bytes to
    // poll (macOS does, as POLLHUP): the portable build here cannot.
    {"stray bytes then half-close",
     [](test::SseClient& c) {
       c.sendRaw("GET /x HTTP/1.1\r\n");
       // Two separate arrivals on a real socket: a clock cannot split them.
       std::this_thread::sleep_for(50ms);
       c.shutdownWrite();
     }},
#endif
  };
  for (auto& cs : cases) {
    auto c = hostStream();
    ASSERT_TRUE(eventually([&] { return server().HostConnected(); })) << cs.how;
    cs.leave(*c);
    EXPECT_TRUE(eventually([&] { return !server().HostConnected(); }, 1500ms)) << cs.how;
  }
}

// A client that never reads must cost the sender nothing: its queue fills,
// the next send closes it, and the thread that was blocked writing to it is
// released. A reading client on the same server is not held up meanwhile.
TEST_F(Streams, StalledClientLosesItsStreamWithoutSlowingOthers) {
  start();
  auto stalled = hostStream(4096);
  auto reader = hostStream();
  // The retry line goes out before a stream joins the host set: wait until
  // the reader's stream gets events before counting any.
  bool joined = false;
  for (int i = 0; i < 100 && !joined; ++i) {
    server().toHosts("hello", 1);
    auto rec = reader->next(100);
    joined = rec && rec->starts_with("event: hello");
  }
  ASSERT_TRUE(joined);

  std::atomic<int> got{0};
  std::atomic<bool> sawMarker{false};
  std::atomic<bool> readerDone{false};
  Clock::time_point markerSeen;
  std::thread readThread([&] {
    while (auto rec = reader->next(10000)) {
      if (rec->starts_with("event: n\n")) got++;
      if (*rec == "event: marker\ndata: 1") {
        markerSeen = Clock::now();
        sawMarker = true;
        break;
      }
    }
    readerDone = true;
  });

  const std::string filler(2000, 'x');
  const int kSends = 4000;
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < kSends; i++) {
    auto t = Clock::now();
    server().toHosts("n", json::object{{"i", i}, {"pad", filler}});
    slowest = std::max(slowest, Clock::now() - t);
    // Never let the reading client fall a whole queue behind: on a loaded
    // machine its thread may be scheduled late, which is not what this
    // test is about. The stalled client gets no such courtesy.
    if (i % 20 == 19) (void)eventually([&] { return i + 1 - got.load() <= 200; }, 30s);
  }
  EXPECT_LT(slowest, 1000ms);
  auto sent = Clock::now();
  server().toHosts("marker", 1);
  readThread.join();
  ASSERT_TRUE(sawMarker);
  EXPECT_LT(markerSeen - sent, 5000ms);
  EXPECT_EQ(got.load(), kSends);

  // Once the reader leaves too, no host stream may remain: the stalled one
  // was closed and its serving thread got out of its blocked write.
  reader->close();
  EXPECT_TRUE(eventually([&] { return !server().HostConnected(); }, 3000ms));
  // Its client, reading at last, finds fewer than all events and then the end.
  int stalledGot = 0;
  while (auto rec = stalled->next(2000))
    if (rec->starts_with("event: n\n")) stalledGot++;
  EXPECT_TRUE(stalled->ended());
  EXPECT_LT(stalledGot, kSends);
}

TEST_F(Streams, GuestStreamStartsWithOutboxThenThemeAndGetsOnlyItsEvents) {
  start();
  auto host = hostStream();
  ASSERT_TRUE(eventually([&] { return server().HostConnected(); }));
  test::SseClient guest(test::kGuestTarget, srv_->port(),
                        "/api/events?k=" + srv_->token() + "&client=phone-0001&name=Pixel",
                        test::kGuestSource);
  ASSERT_EQ(guest.status(), 200);
  EXPECT_EQ(guest.next(), "retry: 2000");
  EXPECT_EQ(guest.next(), "event: outbox\ndata: []");
  EXPECT_EQ(guest.next(), "event: theme\ndata: {\"wallpaper\":0}");
  EXPECT_EQ(host->next(),
            "event: devices\ndata: [{\"id\":\"phone-0001\",\"name\":\"Pixel\",\"os\":\"other\","
            "\"ip\":\"10.213.0.2\",\"kind\":\"guest\",\"online\":true,\"waiting\":0}]");

  server().toHosts("h", 1);
  server().toEveryone("e", 2);
  EXPECT_EQ(host->next(), "event: h\ndata: 1");
  EXPECT_EQ(host->next(), "event: e\ndata: 2");
  EXPECT_EQ(guest.next(), "event: e\ndata: 2");

  guest.close();
  EXPECT_EQ(host->next(),
            "event: devices\ndata: [{\"id\":\"phone-0001\",\"name\":\"Pixel\",\"os\":\"other\","
            "\"ip\":\"10.213.0.2\",\"kind\":\"guest\",\"online\":false,\"waiting\":0}]");
}

}  // namespace
}  // namespace wf
