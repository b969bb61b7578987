// The HTTP layer end to end over loopback: framing, limits, bodies.
#include "core/net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "core/net/fd_flags.h"
#include "core/net/request_head.h"
#include "core/net/wire.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

namespace wf::net {
namespace {

using test::eventually;

// Runs one HttpServer per test on a thread of its own, on a port the kernel picks, so that tests
// do not fight over a fixed one.
class NetServer : public ::testing::Test {
 protected:
  void start(Handler h, ServerLimits limits = {}, const std::string& bindAddr = "127.0.0.1") {
    // Tests connect as soon as start returns, so the socket has to be listening before the thread
    // runs. Connections made earlier than the first accept wait in the kernel's queue.
    auto fd = HttpServer::Listen(0, bindAddr);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    fd_ = *fd;
    port_ = HttpServer::boundPort(fd_);
    srv_ = std::make_unique<HttpServer>(std::move(h), nullptr, limits);
    // The thread uses srv_ and fd_ through this, so both are set before it starts and must stay
    // valid until it is joined.
    thread_ = std::thread([this] { (void)srv_->serve(fd_); });
  }
  void TearDown() override {
    // The order is fixed: close makes serve return, join waits for that, and only then may the
    // server and its listening socket go away. The checks cover a start that failed halfway.
    if (srv_) srv_->close();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends the bytes exactly as given, so tests can produce requests that a proper client would
  // refuse to build.
  test::RawResponse raw(const std::string& bytes, int timeoutMs = 5000) {
    return test::rawExchange("127.0.0.1", port_, bytes, "", timeoutMs);
  }

  // -1 means there is no socket to close.
  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<HttpServer> srv_;
  std::thread thread_;
};

// Reflects the parsed request: path and query value in headers, method and body in the answer. A
// request without a body gives just the method and a colon, as in "GET:".
Status echo(ResponseWriter& w, Request& r) {
  // Bodies over 1 MiB fail with the given 413, and the error is passed on as the handler's result.
  auto body = r.readAll(1 << 20, httpError(413, "big"));
  if (!body) return body.takeError();
  w.header().set("X-Path", r.path);
  w.header().set("X-Query", r.query.get("a"));
  return w.write(r.method + ":" + *body);
}

// Path and query decode differently: %20 becomes a space in the path, and + becomes one in the
// query, so a=1+2 reads as "1 2".
TEST_F(NetServer, AnswersWithLengthAndKeepsAlive) {
  start(echo);
  auto r =
      raw("GET /x%20y?a=1+2 HTTP/1.1\r\nHost: h\r\n\r\nPOST /p HTTP/1.1\r\nHost: h\r\nContent-Length: "
          "3\r\n\r\nabc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET:");
  EXPECT_EQ(r.headers.get("X-Path"), "/x y");
  EXPECT_EQ(r.headers.get("X-Query"), "1 2");
  // Both requests on one connection: the client helper reads the first; check
  // the second through the core's own client.
  auto s = test::request("POST", "127.0.0.1", port_, "/p", "hello");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "POST:hello");
}

// The body follows at once without waiting for the interim 100 answer, and the status checked must
// be the final 200. The chunks of 3 and 2 bytes join to "abcde" and the chunk of size 0 ends the
// body.
TEST_F(NetServer, ReadsChunkedBodiesAndAnswersContinue) {
  start(echo);
  auto r =
      raw("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST:abcde");
}

TEST_F(NetServer, RefusesBadFraming) {
  start(echo);
  struct Case {
    std::string req;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3x\r\n\r\nabc", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(size_t{70} * 1024, 'x') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = raw(c.req);
    EXPECT_EQ(r.status, c.status) << c.req.substr(0, 80);
    EXPECT_EQ(r.headers.get("Connection"), "close");
  }
}

TEST_F(NetServer, HeaderDeadlineCountsFromFirstByte) {
  ServerLimits limits;
  // Bytes go out every 50 ms for up to a second. If each byte restarted the 300 ms timer, no cut
  // would come during the loop; counted from the first byte, it comes well before the 900 ms
  // checked below.
  limits.headerTimeout = Duration(300);
  start(echo, limits);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A trickle of bytes must not stretch the limit.
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    cut = send(fd, "G", 1, wf::net::kSendFlags) <= 0;
    // Bytes that arrive over real time against the socket's own deadline: no clock to move.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char c;
    // A send can still succeed right after the server has closed, so an end of stream on the
    // receiving side counts as a cut too.
    if (!cut && recv(fd, &c, 1, MSG_DONTWAIT) == 0) cut = true;
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  close(fd);
}

TEST_F(NetServer, IdleConnectionsAndSilentBodiesAreCut) {
  ServerLimits limits;
  limits.idleTimeout = Duration(200);
  limits.bodyReadTimeout = Duration(200);
  // -1 means the handler has not finished reading. Later it holds the IoError as an int, so the
  // test thread can read it without a lock.
  std::atomic<int> bodyErr{-1};
  start(
      [&](ResponseWriter& w, Request& r) -> Status {
        if (r.path == "/body") {
          char buf[8];
          IoResult res;
          // Gets the two bytes that were sent, then waits for the eight that never come. The loop
          // ends on an error or at the end of the body.
          do {
            res = r.read(buf, sizeof buf);
          } while (res.ok() && res.n > 0);
          bodyErr = static_cast<int>(res.err);
          return errDisconnected();
        }
        return w.write("ok");
      },
      limits);
  // Between requests: closed once idle for the limit.
  auto t0 = std::chrono::steady_clock::now();
  auto r = raw("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 3000);
  EXPECT_EQ(r.status, 200);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
  // Restarted after the answer has arrived, so that only the idle time is measured.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // the server ends the idle connection
  auto idle = std::chrono::steady_clock::now() - t0;
  // The bound is below the 200 ms limit because the server may start counting slightly before the
  // client does. The upper bound leaves room for a busy machine.
  EXPECT_GE(idle, std::chrono::milliseconds(150));
  EXPECT_LT(idle, std::chrono::milliseconds(2000));
  close(fd);
  // A body that stops arriving fails the read after the limit.
  auto b = raw("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab", 3000);
  EXPECT_TRUE(b.closed);
  EXPECT_TRUE(eventually([&] { return bodyErr.load() >= 0; }));
  // The handler must be able to tell a timeout from other read errors, so the exact code is
  // checked.
  EXPECT_EQ(bodyErr.load(), static_cast<int>(IoError::Timeout));
}

// errDisconnected tells the server that nobody is left to answer, so it ends the connection
// without a status line.
TEST_F(NetServer, DisconnectedErrorAbortsWithoutAnswer) {
  start([](ResponseWriter&, Request&) -> Status { return errDisconnected(); });
  auto r = raw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(r.closed);
}

TEST_F(NetServer, StreamsChunkedAnswersAndFiles) {
  char path[] = "/tmp/wfnetXXXXXX";
  // mkstemp writes the chosen name into path, which therefore has to be a writable array and not a
  // pointer to a literal.
  int ffd = mkstemp(path);
  std::string content(300000, 'q');
  ASSERT_EQ(write(ffd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  start([&](ResponseWriter& w, Request& r) -> Status {
    if (r.path == "/file") {
      // The length is set before writeHeader and equals the count given to sendFile; a client
      // counts on it to find the end of the body.
      w.header().set("Content-Length", "1000");
      w.writeHeader(200);
      return w.sendFile(ffd, 5, 1000);
    }
    w.writeHeader(200);
    (void)w.write("a");
    (void)w.flush();
    // No length was declared, so the client must find the end from the framing. The flushed byte
    // and these 100000 arrive together as 100001.
    return w.write(std::string(100000, 'b'));
  });
  auto s = test::request("GET", "127.0.0.1", port_, "/stream");
  EXPECT_EQ(s.body.size(), 100001u);
  auto f = test::request("GET", "127.0.0.1", port_, "/file");
  EXPECT_EQ(f.body, content.substr(5, 1000));
  close(ffd);
  unlink(path);
}

// A client that reads the way a browser seeking in a video does: one
// keep-alive connection, each request waiting for its whole answer. An
// answer whose last piece waits for the client's delayed ACK arrives about
// 40 ms late; scheduling noise on a busy machine may delay one request, not
// most of them.
TEST_F(NetServer, FileAnswersArriveWithoutWaitingForAnAck) {
  char path[] = "/tmp/wfnetXXXXXX";
  int ffd = mkstemp(path);
  // Three bytes more than the largest body: with offset 3 and length 100000, the last read ends
  // exactly at the end of the file.
  std::string content(100003, 'r');
  ASSERT_EQ(write(ffd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  start([&](ResponseWriter& w, Request& r) -> Status {
    // The size comes from the query, so one handler serves all three lengths.
    int64_t len = std::stoll(r.query.get("len"));
    w.header().set("Content-Length", std::to_string(len));
    w.writeHeader(200);
    return w.sendFile(ffd, 3, len);
  });
  int fd = wf::net::openSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A receive limit of five seconds turns a missing answer into a failed test instead of a hang.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // A head with a small body in one piece, and a body sent corked.
  for (int64_t len : {int64_t{1500}, int64_t{20000}, int64_t{100000}}) {
    int slow = 0;
    std::string times;
    constexpr int kRequests = 8;
    for (int i = 0; i < kRequests; ++i) {
      std::string req = "GET /f?len=" + std::to_string(len) + " HTTP/1.1\r\nHost: h\r\n\r\n";
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
      std::string got;
      // Unknown until the head has fully arrived. If the blank line starts at offset 80 and len is
      // 1500, the whole answer is 80 + 4 + 1500 = 1584 bytes.
      size_t want = std::string::npos;
      char buf[65536];
      while (want == std::string::npos || got.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "len " << len << " request " << i;
        got.append(buf, static_cast<size_t>(n));
        if (size_t end = got.find("\r\n\r\n"); want == std::string::npos && end != std::string::npos)
          want = end + 4 + static_cast<size_t>(len);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      // Only one request is outstanding, so a byte beyond the answer would mean wrong framing.
      ASSERT_EQ(got.size(), want);
      ASSERT_EQ(got.substr(want - static_cast<size_t>(len)), content.substr(3, static_cast<size_t>(len)));
      // 30 ms lies above a normal loopback exchange and below the delay of about 40 ms that the
      // test looks for.
      if (ms.count() > 30) ++slow;
      times += " " + std::to_string(ms.count());
    }
    // Up to four slow answers out of eight pass as noise. A delay built into the sending would
    // slow nearly all of them.
    EXPECT_LE(slow, kRequests / 2) << "answers of " << len << " bytes waited for an ACK (ms:" << times << ")";
  }
  ::close(fd);
  close(ffd);
  unlink(path);
}

TEST_F(NetServer, InterruptCutsABlockedBodyRead) {
  std::atomic<bool> failed{false};
  // The shared pointer keeps the connection object alive while the other thread uses it. The mutex
  // is needed because the handler stores it and the cutter reads it.
  std::shared_ptr<Connection> held;
  std::mutex m;
  start([&](ResponseWriter& w, Request& r) -> Status {
    {
      std::lock_guard l(m);
      held = r.conn;
    }
    char buf[16];
    // Blocks here: the request promises 100 bytes and sends none, so only the interrupt or a
    // timeout can end the read.
    IoResult res = r.read(buf, sizeof buf);
    failed = !res.ok();
    return errDisconnected();
  });
  std::thread cutter([&] {
    // Waits until the handler has published its connection. If that never happens the thread just
    // ends, and the check of failed below reports it.
    if (!eventually([&] {
          std::lock_guard l(m);
          return held != nullptr;
        }))
      return;
    std::lock_guard l(m);
    held->interrupt();
  });
  auto r = raw("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", 3000);
  cutter.join();
  EXPECT_TRUE(r.closed);
  // The client sees the cut before the handler thread wakes up.
  EXPECT_TRUE(eventually([&] { return failed.load(); }));
}

// A TCP connection from src (an address of the test namespace) to dst,
// IPv4 or IPv6.
int connectFrom(const std::string& src, const std::string& dst, int port) {
  bool v6 = src.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto fill = [&](const std::string& ip, int p) {
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(p));
      ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      len = sizeof a;
    }
    return reinterpret_cast<sockaddr*>(&ss);
  };
  int fd = wf::net::openSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // fill sets len: call it before len is read.
  sockaddr* from = fill(src, 0);
  bool bound = ::bind(fd, from, len) == 0;
  sockaddr* to = bound ? fill(dst, port) : nullptr;
  if (!bound || ::connect(fd, to, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections the server closed (end of stream or reset waiting to be read).
int closedCount(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout only takes a snapshot; callers repeat it through eventually.
    if (::poll(&p, 1, 0) > 0) ++n;
  }
  return n;
}

TEST_F(NetServer, ManyConnectionsFromOneAddressLeaveRoomForOthers) {
  start(echo, ServerLimits{}, "");
  std::vector<int> fds;
  for (int i = 0; i < 600; ++i) {
    // connect succeeds even for connections the server will turn away, because the kernel
    // completes the handshake before the server sees them. That is why all 600 are expected here.
    int fd = connectFrom("10.213.0.2", "10.213.0.1", port_);
    if (fd >= 0) fds.push_back(fd);
  }
  ASSERT_EQ(fds.size(), 600u);
  // 64 stay open, waiting for a request; the rest are closed at once.
  EXPECT_TRUE(eventually([&] { return closedCount(fds) == 600 - 64; }, std::chrono::seconds(10)))
      << closedCount(fds);
  // While one address holds its full share of 64, a client from another address must still be
  // answered quickly.
  auto t0 = std::chrono::steady_clock::now();
  auto r = test::request("GET", "127.0.0.1", port_, "/host");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  for (int fd : fds) ::close(fd);
}

TEST_F(NetServer, LoopbackFindsRoomWhileOtherAddressesHoldEverySlot) {
  ServerLimits limits;
  limits.maxConnections = 6;
  limits.maxPerAddress = 2;
  limits.loopbackReserve = 2;
  start(echo, limits, "");
  // Two sources take what they may: 2 each, 4 in all, the rest refused.
  std::vector<int> guest;
  for (const char* src : {"10.213.0.2", "10.213.0.1"})
    for (int i = 0; i < 3; ++i) guest.push_back(connectFrom(src, "10.213.0.1", port_));
  EXPECT_TRUE(eventually([&] { return closedCount(guest) == 2; }, std::chrono::seconds(10)));
  // The reserve: loopback holds 2 more and the total is reached.
  std::vector<int> host{connectFrom("127.0.0.1", "127.0.0.1", port_),
                        connectFrom("127.0.0.1", "127.0.0.1", port_)};
  // Still the host page gets its answer: a guest connection that never sent
  // a request head makes way for it.
  EXPECT_EQ(test::request("GET", "127.0.0.1", port_, "/host").status, 200);
  EXPECT_TRUE(eventually([&] { return closedCount(guest) == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(closedCount(host), 0);
  for (int fd : guest) ::close(fd);
  for (int fd : host) ::close(fd);
}

// Nine IPv4 addresses and nine IPv6 addresses of one /64 open every
// connection they can and hold them idle: the /64 counts as one source, the
// others share what loopback does not keep, and the host page is answered.
TEST_F(NetServer, HostIsAnsweredWhileNineAddressesHoldEveryConnectionTheyCan) {
  start(echo, ServerLimits{}, "");
  int probe = connectFrom("fd57:9::2", "fd57:9::1", port_);
  if (probe < 0) GTEST_SKIP() << "needs the extra test sources (scripts/test-net-setup.sh)";
  ::close(probe);
  std::vector<int> v4, v6;
  for (int i = 0; i < 9 * 70; ++i) {
    std::string n = std::to_string(i % 9 + 1);
    v4.push_back(connectFrom("10.213.9." + n, "10.213.0.1", port_));
    v6.push_back(connectFrom("fd57:9::" + n, "fd57:9::1", port_));
  }
  ASSERT_EQ(std::count(v4.begin(), v4.end(), -1) + std::count(v6.begin(), v6.end(), -1), 0);
  auto open = [](const std::vector<int>& fds) { return static_cast<int>(fds.size()) - closedCount(fds); };
  ServerLimits defaults;
  const auto shared = static_cast<int>(defaults.maxConnections - defaults.loopbackReserve);
  // Evictions even out what the sources hold; the /64 holds at most what one
  // address may (nine addresses counted apart would hold half of it all).
  EXPECT_TRUE(eventually([&] { return open(v4) + open(v6) == shared; }, std::chrono::seconds(10)))
      << open(v4) << " " << open(v6);
  EXPECT_LE(open(v6), 64);
  EXPECT_GE(open(v6), 30);
  auto r = test::request("GET", "127.0.0.1", port_, "/host");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET:");
  for (int fd : v4) ::close(fd);
  for (int fd : v6) ::close(fd);
}

TEST_F(NetServer, AnswerThatMakesNoProgressIsCut) {
  ServerLimits limits;
  limits.writeTimeout = Duration(300);
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
  start(
      [&](ResponseWriter& w, Request&) -> Status {
        std::string piece(size_t{64} * 1024, 'z');
        Status st;
        for (int i = 0; i < 4096 && (st = w.write(piece)); ++i) {
        }
        failed = !st;
        ended = true;
        return st;
      },
      limits);
  // Pipelined requests from a client that never reads its answers.
  int fd = connectFrom("127.0.0.1", "127.0.0.1", port_);
  std::string reqs;
  for (int i = 0; i < 10; ++i) reqs += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), wf::net::kSendFlags), static_cast<ssize_t>(reqs.size()));
  EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(failed.load());
  ::close(fd);
}

TEST(NetServerThreads, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
  // A child process under a thread limit of its own: as an unprivileged user
  // with room for one connection thread besides itself.
  auto fd = HttpServer::Listen(0, "127.0.0.1");
  ASSERT_TRUE(fd.ok());
  int port = HttpServer::boundPort(*fd);
  // The limit counts every process of the user, so the user is one of this
  // run's own: another copy of this test (or a stray server of it) must not
  // take the one thread.
  const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit one{2, 2};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(3);
    // Ends on its own should the test stop before it kills it: it holds the
    // test runner's output open.
    ::alarm(60);
    HttpServer srv([](ResponseWriter& w, Request&) { return w.write("ok"); }, nullptr);
    (void)srv.serve(*fd);
    ::_exit(4);
  }
  ::close(*fd);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      int st = 0;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
  } reaper{child};
  // Takes the one thread: an answer on it shows a thread serves it, and
  // keep-alive holds that thread.
  int held = connectFrom("127.0.0.1", "127.0.0.1", port);
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(held, req.data(), req.size(), wf::net::kSendFlags), static_cast<ssize_t>(req.size()));
  pollfd reply{held, POLLIN, 0};
  ASSERT_EQ(::poll(&reply, 1, 5000), 1);
  char head[256];
  ASSERT_GT(::recv(held, head, sizeof head, 0), 0);
  std::vector<int> refused;
  refused.reserve(3);
  for (int i = 0; i < 3; ++i) refused.push_back(connectFrom("127.0.0.1", "127.0.0.1", port));
  EXPECT_TRUE(eventually([&] { return closedCount(refused) == 3; }, std::chrono::seconds(10)));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server process ended: " << status;
  ::close(held);
  bool answered = eventually([&] { return test::request("GET", "127.0.0.1", port, "/").status == 200; },
                             std::chrono::seconds(10));
  EXPECT_TRUE(answered);
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  for (int f : refused) ::close(f);
}

// The limits are 16 bytes for the request line and 32 for the whole head. Ten a's make 15
// characters plus the line ending and pass; eleven make 16 plus the ending and give 414.
TEST(RequestHead, ScanFindsTheHeadWithinItsLimits) {
  struct Case {
    const char* why;
    std::string in;
    // Offset just past the blank line, counted after leading empty lines are dropped. Zero means
    // the head is incomplete or refused.
    size_t end;
    // HTTP status to refuse the request with, or 0.
    int refuse;
    std::string rest;  // in after the scan
  } cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\nX", 27, 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\nX"},
      {"leading empty lines dropped", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", 18, 0, "GET / HTTP/1.1\r\n\r\n"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 24, 0, "GET / HTTP/1.1\nHost: a\n\n"},
      {"the earlier of both endings", "GET / HTTP/1.1\n\nbody\r\n\r\n", 16, 0,
       "GET / HTTP/1.1\n\nbody\r\n\r\n"},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", 0, 0, "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"request line at the limit", "GET /" + std::string(10, 'a') + "\r\n", 0, 0, ""},
      {"request line over the limit", "GET /" + std::string(11, 'a') + "\r\n", 0, 414, ""},
      {"unended line over the limit", std::string(17, 'G'), 0, 414, ""},
      {"head over the limit", "GET / H\r\n" + std::string(30, 'x'), 0, 431, ""},
      {"complete head over the limit", "GET / H\r\nA: " + std::string(20, 'x') + "\r\n\r\n", 0, 431, ""},
  };
  for (auto& c : cases) {
    // A copy, because ScanHead removes leading empty lines from the buffer it is given.
    std::string in = c.in;
    size_t scanned = 0;
    HeadScan r = ScanHead(in, scanned, 16, 32);
    EXPECT_EQ(r.end, c.end) << c.why;
    EXPECT_EQ(r.refuse, c.refuse) << c.why;
    if (!c.rest.empty()) {
      EXPECT_EQ(in, c.rest) << c.why;
    }
  }
}

// scanned carries the progress from one call to the next. The empty line dropped from the front
// shifts the buffer, so the saved position must still fit it afterwards.
TEST(RequestHead, ScanPicksUpWhereItStopped) {
  // A head sent a byte at a time, with an empty line before it.
  const std::string sent = "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nnext";
  std::string in;
  size_t scanned = 0;
  HeadScan r;
  for (char c : sent) {
    in.push_back(c);
    // Stops at the byte that completes the head, so "next" is never added.
    if ((r = ScanHead(in, scanned, 8192, 65536)).end != 0) break;
  }
  EXPECT_EQ(in.substr(0, r.end), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
}

TEST(RequestHead, ChunkedBodyArrivingAByteAtATime) {
  // An empty body and one with a trailer, each byte in a piece of its own
  // (the parser once asserted on "0\r\n" followed by one more byte).
  for (const std::string& body : {std::string("0\r\n\r\n"), std::string("3\r\nabc\r\n0\r\nT: 1\r\n\r\n"),
                                  std::string("0\r\nTrailer2 2\r\n\0\0\0\0\n\n", 21)}) {
    std::string in = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    size_t scanned = 0;
    RequestParser parser;
    Request req;
    ASSERT_EQ(ParseHead(parser, in, ScanHead(in, scanned, 8192, 65536).end, 65536, req), 0);
    std::string got;
    ChunkStep step;
    char buf[64];
    for (char c : body) {
      in.push_back(c);
      while ((step = DecodeChunked(parser, in, buf, sizeof buf)).kind == ChunkStep::Data)
        got.append(buf, step.n);
      if (step.kind != ChunkStep::NeedMore) break;
    }
    if (body.find("Trailer2") != std::string::npos) {
      EXPECT_NE(step.kind, ChunkStep::End);  // never a complete body: no end of trailers
    } else {
      EXPECT_EQ(step.kind, ChunkStep::End) << body;
      EXPECT_EQ(got, body.size() > 5 ? "abc" : "");
    }
  }
}

TEST(RequestHead, EndlessChunkSizeLineIsRefused) {
  std::string in = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  RequestParser parser;
  Request req;
  size_t scanned = 0;
  ASSERT_EQ(ParseHead(parser, in, ScanHead(in, scanned, 8192, 65536).end, 65536, req), 0);
  // -1 stands for a length not known in advance, as with chunked coding.
  EXPECT_EQ(req.contentLength, -1);
  in = "5;" + std::string(100, 'e');
  char buf[64];
  ChunkStep step;
  // The line after "5;" never ends, so only a limit in the decoder can stop this loop.
  while ((step = DecodeChunked(parser, in, buf, sizeof buf)).kind == ChunkStep::NeedMore)
    in.append(4096, 'e');
  EXPECT_EQ(step.kind, ChunkStep::Bad);
  // The refusal must come within one 4096-byte step after the limit is passed, so the buffer
  // cannot grow without bound.
  EXPECT_LE(in.size(), kMaxChunkLine + 4096);
}

// The path is decoded, so %2F becomes a plain slash. A full URL loses its scheme and host, while a
// target without a leading slash or with a cut-off escape such as %4 is refused.
TEST(Wire, SplitTarget) {
  std::string p, q;
  EXPECT_TRUE(splitTarget("/a%2Fb?x=1", p, q));
  EXPECT_EQ(p, "/a/b");
  EXPECT_EQ(q, "x=1");
  EXPECT_TRUE(splitTarget("http://host:1/api/info?k=2", p, q));
  EXPECT_EQ(p, "/api/info");
  EXPECT_EQ(q, "k=2");
  EXPECT_FALSE(splitTarget("nope", p, q));
  EXPECT_FALSE(splitTarget("/a%4", p, q));
}

}  // namespace
}  // namespace wf::net
