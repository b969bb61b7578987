// Sending files to another core: whole sends between two real servers (with
// a connection cut half-way), the client's reading of a scripted peer's
// answers, and the host page's own offer.
#include "core/peers/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "core/json.h"
#include "core/net/fd_flags.h"
#include "core/net/server.h"
#include "core/values.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::slurp;

// Opened in binary mode so the bytes land unchanged. The stream closes on return, so a later
// file_size() sees the full length. The parent directory must already exist.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The seed is fixed, so the same n gives the same bytes on each run and a failure can be repeated.
// Pseudo-random content also makes a piece written at the wrong offset show up when whole files
// are compared.
std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The file must be on disk before this is called, because its size is read here and file_size()
// throws when it is missing. The last field is a modification time in milliseconds, and the first
// test checks it on the receiving side in seconds.
stageFile staged(const std::string& path, const std::string& name) {
  return stageFile{path, name, static_cast<int64_t>(std::filesystem::file_size(path)), 1'600'000'000'000};
}

Self me() { return Self{"sender-id", "Laptop", "linux", 47777}; }

// The name matters as well as the port: the error texts expected below start with it, as in
// "Studio không trả lời".
Peer peerAt(int port, std::string name = "Studio") {
  return Peer{"receiver-id", std::move(name), "linux", "127.0.0.1", port, {}};
}

// Waits a flat 10 ms between tries whatever the attempt number, so tests that go through several
// retries stay quick.
SendOptions quick() {
  SendOptions o;
  o.backoff = [](int) { return 10ms; };
  return o;
}

// Sends files to the peer at port, noting every progress total.
std::optional<SendError> sendNoting(int port, const std::vector<stageFile>& files,
                                    std::vector<int64_t>& progress) {
  std::mutex pm;
  return sendToPeer([&] { return std::optional<Peer>(peerAt(port)); }, me(),
                    [&](int64_t n) {
                      std::lock_guard lock(pm);
                      progress.push_back(n);
                    },
                    files, quick());
}

// Forwards connections to a target; the first request whose line starts
// with cutPrefix and that is longer than cutAfter bytes is cut there. With alter > 0
// nothing is cut: instead the byte at cutAfter of each of the first `alter`
// such requests is flipped on its way. Records every request line it saw.
class CuttingProxy {
 public:
  CuttingProxy(int target, std::string cutPrefix, size_t cutAfter, int alter = 0)
      : target_(target),
        cutPrefix_(std::move(cutPrefix)),
        cutAfter_(cutAfter),
        altering_(alter > 0),
        alter_(alter) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    (void)::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Connections the sender opened.
  int connections() const { return accepted_.load(); }
  // Closes a connection when a second request comes on it, before any of it
  // reaches the receiver: a peer that closes kept connections while idle.
  void closeBetweenRequests() { oneEach_ = true; }
  // The most requests that were waiting for their answers at once.
  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Requests that went while a request of 1 MiB or more was under way on
  // another connection, or such a request while others were.
  int besideBigOnes() {
    std::lock_guard lock(mu_);
    return beside_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stop_) return;
        continue;
      }
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      pumps_.emplace_back([this, c] { pump(c); });
    }
  }
  // Follows the requests of a connection one by one (heads and bodies of
  // the lengths they give), so a kept connection's later requests count too.
  void pump(int c) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      ::close(s);
      return;
    }
    std::string pending;  // from the client, not yet forwarded
    bool inHead = true;
    size_t bodyLeft = 0;
    size_t forwarded = 0;  // of the current request, head included
    bool cutThis = false;
    bool alterThis = false;
    int requests = 0;
    bool busy = false;  // a request went and its answer has not come yet
    bool big = false;
    auto idle = [&] {
      std::lock_guard lock(mu_);
      if (!busy) return;
      busy = false;
      --busyNow_;
      if (big) --bigNow_;
    };
    // False once the connection is to end (cut, or the receiver gone).
    auto forward = [&](char* data, size_t n) {
      if (alterThis && forwarded <= cutAfter_ && cutAfter_ < forwarded + n)
        data[cutAfter_ - forwarded] = static_cast<char>(~data[cutAfter_ - forwarded]);
      size_t send = n;
      if (cutThis && forwarded + send > cutAfter_) send = cutAfter_ - forwarded;
      if (send > 0 && ::send(s, data, send, wf::net::kSendFlags) < 0) return false;
      forwarded += send;
      if (cutThis && forwarded >= cutAfter_) {
        // The receiver gets every byte forwarded, then the end of both.
        (void)test::delivered(s);
        return false;
      }
      return true;
    };
    auto step = [&]() {
      for (;;) {
        if (inHead) {
          size_t end = pending.find("\r\n\r\n");
          if (end == std::string::npos) return true;
          std::string head = pending.substr(0, end + 4);
          if (++requests > 1 && oneEach_) return false;
          forwarded = 0;
          cutThis = alterThis = false;
          size_t at = head.find("Content-Length: ");
          bodyLeft = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          {
            std::lock_guard lock(mu_);
            big = bodyLeft >= (size_t{1} << 20);
            if (bigNow_ > 0 || (big && busyNow_ > 0)) ++beside_;
            busy = true;
            most_ = std::max(most_, ++busyNow_);
            if (big) ++bigNow_;
            lines_.push_back(head.substr(0, head.find("\r\n")));
            if (head.starts_with(cutPrefix_)) {
              if (alter_ > 0) {
                alterThis = true;
                --alter_;
              } else if (!cut_ && !altering_ && end + 4 + bodyLeft > cutAfter_) {
                cut_ = cutThis = true;
              }
            }
          }
          if (!forward(pending.data(), end + 4)) return false;
          pending.erase(0, end + 4);
          inHead = bodyLeft == 0;
          continue;
        }
        size_t take = std::min(pending.size(), bodyLeft);
        if (take == 0) return true;
        if (!forward(pending.data(), take)) return false;
        pending.erase(0, take);
        bodyLeft -= take;
        inHead = bodyLeft == 0;
      }
    };
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0 || stop_) break;
      if (p[0].revents) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        if (!step()) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        idle();
        if (::send(c, buf, static_cast<size_t>(n), wf::net::kSendFlags) < 0) break;
      }
    }
    idle();
    ::close(c);
    ::close(s);
  }

  int target_;
  std::string cutPrefix_;
  size_t cutAfter_;
  const bool altering_;
  int alter_;  // guarded by mu_
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  bool cut_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<bool> oneEach_{false};
  int busyNow_ = 0, most_ = 0, bigNow_ = 0, beside_ = 0;  // guarded by mu_
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

TEST(SendToPeer, FilesArriveWholeAcrossADroppedConnection) {
  test::TempDir src;
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  std::string big = randomBytes(3 * 1024 * 1024 + 17);
  spit(src.sub("big.bin"), big);
  spit(src.sub("empty"), "");
  spit(src.sub("small.txt"), "hello");
  std::vector<stageFile> files = {staged(src.sub("big.bin"), "big.bin"), staged(src.sub("empty"), "empty"),
                                  staged(src.sub("small.txt"), "small.txt")};
  // The first body is cut at about 40 %.
  CuttingProxy proxy(receiver.port(), "POST /api/peer/uploads/", 1'300'000);

  std::vector<int64_t> progress;
  auto err = sendNoting(proxy.port(), files, progress);
  ASSERT_FALSE(err) << err->msg;
  EXPECT_EQ(slurp(receiver.saveDir() + "/big.bin"), big);
  EXPECT_EQ(slurp(receiver.saveDir() + "/small.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(receiver.saveDir() + "/empty"));
  struct stat st {};
  ASSERT_EQ(::stat((receiver.saveDir() + "/small.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);

  // After the cut the sender asked where the receiver stood and went on
  // from there. The small file goes alongside, so the big file's requests
  // are told apart by its upload id.
  std::map<std::string, std::vector<std::string>> bodies;  // by upload id
  bool asked = false;
  for (const auto& l : proxy.lines()) {
    if (l.starts_with("POST /api/peer/uploads/")) bodies[l.substr(0, l.find('?'))].push_back(l);
    asked |= l.starts_with("GET /api/peer/uploads/");
  }
  EXPECT_TRUE(asked);
  // No request for the empty file's bytes: it is done once started.
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> bigBodies;
  for (const auto& [id, lines] : bodies)
    if (lines.size() > 1) bigBodies = lines;
  // The big file's last MiB goes on its own with the digest.
  ASSERT_EQ(bigBodies.size(), 3u);
  EXPECT_NE(bigBodies[0].find("?offset=0&session="), std::string::npos) << bigBodies[0];
  EXPECT_NE(bigBodies[2].find("?offset=" + std::to_string(big.size() - kDigestTail) + "&"), std::string::npos)
      << bigBodies[2];

  // Progress rose, fell back to the receiver's offset, and ended at the total.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<int64_t>(big.size() + 5));
  bool fellBack = false;
  for (size_t i = 1; i < progress.size(); ++i) fellBack |= progress[i] < progress[i - 1];
  EXPECT_TRUE(fellBack);
}

// Many files of one send: each request after the offer goes on a kept
// connection, no more files are under way than allowed, and the progress
// only grows, up to the total.
TEST(SendToPeer, KeptConnectionsCarryTheFilesAFewAtATime) {
  test::TempDir src;
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  CuttingProxy proxy(receiver.port(), "NOTHING", 0);
  std::vector<stageFile> files;
  int64_t total = 0;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    spit(src.sub(name), randomBytes(20'000 + static_cast<size_t>(i)));
    files.push_back(staged(src.sub(name), name));
    files.back().Dir = i < 6 ? "Pics/a" : "Pics/b";
    total += files.back().Size;
  }
  std::vector<int64_t> progress;
  auto err = sendNoting(proxy.port(), files, progress);
  ASSERT_FALSE(err) << err->msg;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(slurp(receiver.saveDir() + "/Pics/" + (i < 6 ? "a/" : "b/") + name), slurp(src.sub(name)))
        << name;
  }
  auto lines = proxy.lines();
  std::string seen;
  for (const auto& l : lines) seen += l + "\n";
  EXPECT_LE(proxy.connections(), static_cast<int>(kFilesInFlight)) << seen;
  EXPECT_LE(proxy.mostAtOnce(), static_cast<int>(kFilesInFlight));
  ASSERT_EQ(lines.size(), 1u + 12 + 12) << seen;
  // Files start in the offer's order, none further ahead of the others
  // than the window allows.
  int created = 0;
  for (const auto& l : lines) {
    size_t at = l.find("uploads?index=");
    if (at == std::string::npos) continue;
    EXPECT_LT(std::stoi(l.substr(at + 14)), created + static_cast<int>(kFilesInFlight)) << l;
    ++created;
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), total);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << i;
}

// A peer that closes kept connections between requests: every request that
// met a closed connection goes again at once on a new one, without a
// failure's wait.
TEST(SendToPeer, APeerThatClosesBetweenRequestsGetsEveryFile) {
  test::TempDir src;
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  CuttingProxy proxy(receiver.port(), "NOTHING", 0);
  proxy.closeBetweenRequests();
  std::vector<stageFile> files;
  for (int i = 0; i < 6; ++i) {
    std::string name = "n" + std::to_string(i) + ".txt";
    spit(src.sub(name), "file " + std::to_string(i));
    files.push_back(staged(src.sub(name), name));
  }
  std::atomic<int> waits{0};
  SendOptions o;
  o.backoff = [&](int) {
    ++waits;
    return 10ms;
  };
  auto err = sendToPeer([&] { return std::optional<Peer>(peerAt(proxy.port())); }, me(), nullptr, files, o);
  ASSERT_FALSE(err) << err->msg;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(slurp(receiver.saveDir() + "/n" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  EXPECT_EQ(waits.load(), 0);
  // Every file was started and its bytes sent; what met a closed
  // connection went again on a new one.
  auto lines = proxy.lines();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("POST /api/peer/uploads?index=" + std::to_string(i) + "&");
    })) << i;
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("POST /api/peer/uploads/"); }),
            6);
  EXPECT_GE(proxy.connections(), 13);
}

// Small files several at a time and a big one alone, with one small file's
// body cut half-way: every file arrives whole.
TEST(SendToPeer, SmallFilesTogetherABigOneAloneAcrossACut) {
  test::TempDir src;
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  CuttingProxy proxy(receiver.port(), "POST /api/peer/uploads/", 50'000);
  std::vector<stageFile> files;
  for (int i = 0; i < 9; ++i) {
    std::string name = "p" + std::to_string(i) + ".bin";
    spit(src.sub(name), randomBytes(i == 4 ? static_cast<size_t>(kLoneFileSize) + 3 : 100'000));
    files.push_back(staged(src.sub(name), name));
  }
  auto err =
      sendToPeer([&] { return std::optional<Peer>(peerAt(proxy.port())); }, me(), nullptr, files, quick());
  ASSERT_FALSE(err) << err->msg;
  for (int i = 0; i < 9; ++i) {
    std::string name = "p" + std::to_string(i) + ".bin";
    EXPECT_EQ(slurp(receiver.saveDir() + "/" + name), slurp(src.sub(name))) << name;
  }
  EXPECT_LE(proxy.mostAtOnce(), static_cast<int>(kFilesInFlight));
  EXPECT_EQ(proxy.besideBigOnes(), 0);
  // The cut body was sent again from where the receiver stood.
  std::vector<std::string> bodies;
  for (const auto& l : proxy.lines())
    if (l.starts_with("POST /api/peer/uploads/")) bodies.push_back(l.substr(0, l.find('?')));
  EXPECT_EQ(bodies.size(), 9u + 1 + 1);  // one more for the cut, one for the big file's tail
}

// The receiving core restarts in the middle of a folder's second file: the
// send goes on where the bytes on disk end, into the same top folder, and
// the file already complete is not sent again.
TEST(SendToPeer, AFolderCutByAReceiverRestartGoesOnIntoTheSameFolder) {
  test::TempDir src;
  test::TempDir keep;  // the receiver's state and save folders, across its restart
  std::filesystem::create_directories(keep.sub("state"));
  std::filesystem::create_directories(keep.sub("save/Trip"));
  auto tweak = [&](Config& c) {
    c.AutoAccept = true;
    c.dir = keep.sub("state");
    c.SaveDir = keep.sub("save");
  };
  auto receiver = std::make_unique<test::TestServer>(ServerOptions{}, tweak);
  std::atomic<int> port{receiver->port()};
  std::string big = randomBytes(3 * 1024 * 1024 + 17);
  spit(src.sub("a.txt"), "first");
  spit(src.sub("big.bin"), big);
  spit(src.sub("c.txt"), "last");
  std::vector<stageFile> files = {staged(src.sub("a.txt"), "a.txt"), staged(src.sub("big.bin"), "big.bin"),
                                  staged(src.sub("c.txt"), "c.txt")};
  files[0].Dir = "Trip";
  files[1].Dir = "Trip/sub";
  files[2].Dir = "Trip/sub/deeper";

  bool restarted = false;
  int64_t resumedFrom = -1;
  auto err = sendToPeer([&] { return std::optional<Peer>(peerAt(port.load())); }, me(),
                        [&](int64_t n) {
                          // On the sender's thread, halfway through the big file's body.
                          if (restarted) {
                            if (resumedFrom < 0) resumedFrom = n;
                            return;
                          }
                          if (n < 5 + 1'000'000) return;
                          restarted = true;
                          receiver.reset();
                          receiver = std::make_unique<test::TestServer>(ServerOptions{}, tweak);
                          port = receiver->port();
                        },
                        files, quick());
  ASSERT_FALSE(err) << err->msg;
  ASSERT_TRUE(restarted);
  EXPECT_EQ(slurp(keep.sub("save/Trip (1)/a.txt")), "first");
  EXPECT_EQ(slurp(keep.sub("save/Trip (1)/sub/big.bin")), big);
  EXPECT_EQ(slurp(keep.sub("save/Trip (1)/sub/deeper/c.txt")), "last");
  EXPECT_FALSE(std::filesystem::exists(keep.sub("save/Trip (2)")));
  EXPECT_FALSE(std::filesystem::exists(keep.sub("save/Trip (1)/a (1).txt")));
  // After the restart the big file went on from the bytes the receiver kept.
  EXPECT_GT(resumedFrom, 5);
}

// Bytes changed on the way are caught by the receiver's digest: the file is
// sent once more, and a second mismatch ends the send.
TEST(SendToPeer, BytesAlteredInFlightAreSentAgainOnce) {
  test::TempDir src;
  std::string big = randomBytes(2 * 1024 * 1024 + 5);
  spit(src.sub("big.bin"), big);
  std::vector<stageFile> files = {staged(src.sub("big.bin"), "big.bin")};
  struct Case {
    const char* name;
    // With 1, the first body request is spoiled and the second round goes through. With 100, more
    // than the send ever makes, both rounds are spoiled.
    int altered;  // requests whose bytes change on the way
    std::string want;
  } cases[] = {
      {"once", 1, ""},
      {"every time", 100, "Tệp nhận được khác tệp gửi đi, đang gửi lại"},
  };
  for (const auto& c : cases) {
    // A fresh receiver and proxy for each case, so a saved file or a used-up alteration count does
    // not leak into the next.
    test::TestServer receiver({}, [](Config& cfg) { cfg.AutoAccept = true; });
    CuttingProxy proxy(receiver.port(), "POST /api/peer/uploads/", 4000, c.altered);
    auto err =
        sendToPeer([&] { return std::optional<Peer>(peerAt(proxy.port())); }, me(), nullptr, files, quick());
    EXPECT_EQ(err ? err->msg : "", c.want) << c.name;
    std::vector<std::string> bodies;
    for (const auto& l : proxy.lines())
      if (l.starts_with("POST /api/peer/uploads/")) bodies.push_back(l);
    if (c.want.empty()) {
      EXPECT_EQ(slurp(receiver.saveDir() + "/big.bin"), big) << c.name;
      ASSERT_EQ(bodies.size(), 4u) << c.name;  // head and tail, twice
      // The third request starts over at 0 instead of resuming: after a mismatch it is not known
      // which of the received bytes are wrong.
      EXPECT_NE(bodies[2].find("?offset=0&"), std::string::npos) << bodies[2];
    } else {
      EXPECT_TRUE(err->fatal);
      // A file that failed its digest must not appear under its final name.
      EXPECT_FALSE(std::filesystem::exists(receiver.saveDir() + "/big.bin")) << c.name;
      // The same count as in the good case: two rounds of head and tail, and no third round.
      EXPECT_EQ(bodies.size(), 4u) << c.name;
    }
  }
}

TEST(SendToPeer, RefusalsAndAbsence) {
  test::TempDir src;
  spit(src.sub("a"), "abc");
  std::vector<stageFile> files = {staged(src.sub("a"), "a")};
  // Lets the whole offer timeout pass at once, without the test really waiting for it.
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  test::TestServer receiver(opt);
  auto current = [&] { return std::optional<Peer>(peerAt(receiver.port())); };
  test::SseClient offers("127.0.0.1", receiver.port(), "/api/events");
  // The event stream stands in for an open host page, and it must be registered before the offer
  // is sent so that the offer reaches it.
  ASSERT_TRUE(test::eventually([&] { return receiver.server().HostConnected(); }));
  // sendToPeer() blocks until the offer is settled, so it runs on another thread while this one
  // plays the receiving side.
  auto waiting =
      std::async(std::launch::async, [&] { return sendToPeer(current, me(), nullptr, files, quick()); });
  // The offer must be pending before the clock moves, because the advance has to fall within its
  // wait.
  ASSERT_TRUE(offers.waitFor("offer", [](const std::string&) { return true; }));
  clock.advance(opt.offerTimeout);  // nobody answers

  auto timeout = waiting.get();
  ASSERT_TRUE(timeout);
  EXPECT_TRUE(timeout->fatal);
  EXPECT_EQ(timeout->msg, "Studio không trả lời");

  // The decline needs time for a person to answer: a core with the usual wait.
  test::TestServer deciding;
  auto decidingPeer = [&] { return std::optional<Peer>(peerAt(deciding.port())); };
  test::SseClient events("127.0.0.1", deciding.port(), "/api/events");
  (void)test::eventually([&] { return deciding.server().HostConnected(); });
  auto pending =
      std::async(std::launch::async, [&] { return sendToPeer(decidingPeer, me(), nullptr, files, quick()); });
  auto ev = events.waitFor("offer", [](const std::string&) { return true; });
  ASSERT_TRUE(ev);
  // The answer has to name the offer, and its id is known only from the event just received.
  std::string id(parseJSON(ev->data)->as_object().at("id").as_string());
  deciding.host("POST", "/api/offer/respond", R"({"offerId":")" + id + R"(","accept":false})");
  auto declined = pending.get();
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->msg, "Studio đã từ chối");

  // The callback finds no peer at all. Unlike the unanswered offer above, this error is expected
  // to be non-fatal.
  auto gone = sendToPeer([] { return std::optional<Peer>(); }, me(), nullptr, files, quick());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->fatal);
  EXPECT_EQ(gone->msg, "thiết bị không còn trong mạng");

  // Nothing listens there.
  int lfd = *net::HttpServer::Listen(0, "127.0.0.1");
  // The kernel hands out a free port, which is read before the socket is closed. Connecting to it
  // afterwards fails because no listener is left.
  int closedPort = net::HttpServer::boundPort(lfd);
  ::close(lfd);
  auto unreachable =
      sendToPeer([&] { return std::optional<Peer>(peerAt(closedPort)); }, me(), nullptr, files, quick());
  ASSERT_TRUE(unreachable);
  // Only the start is compared; the detail in the parentheses is left open.
  EXPECT_TRUE(unreachable->msg.starts_with("Không kết nối được tới Studio ("));
}

// A peer that answers from a script, one answer per request, in order.
class ScriptedPeer {
 public:
  struct Step {
    int status;
    std::string body;
  };
  // With closing, every answer says "Connection: close" and the connection
  // ends after it: a peer that keeps no connection alive.
  explicit ScriptedPeer(std::vector<Step> steps, bool closing = false)
      : steps_(std::move(steps)),
        closing_(closing),
        srv_([this](net::ResponseWriter& w, net::Request& r) { return serve(w, r); },
             [](const std::string&) {}) {
    fd_ = *net::HttpServer::Listen(0, "127.0.0.1");
    port_ = net::HttpServer::boundPort(fd_);
    thread_ = std::thread([this] { (void)srv_.serve(fd_); });
  }
  ~ScriptedPeer() {
    srv_.close();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Status serve(net::ResponseWriter& w, net::Request& r) {
    auto body = r.readAll(1 << 24, httpError(413, "big"));
    Step step{500, R"({"error":"script ended"})"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.target + " " + std::to_string(body ? body->size() : 0));
      if (next_ < steps_.size()) step = steps_[next_++];
    }
    w.header().set("Content-Type", "application/json");
    if (closing_) w.header().set("Connection", "close");
    w.writeHeader(step.status);
    (void)w.write(step.body);
    return {};
  }

  std::vector<Step> steps_;
  const bool closing_;
  size_t next_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
  net::HttpServer srv_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(SendToPeer, ReadsTheReceiversAnswers) {
  test::TempDir src;
  // The 2000 bytes must agree with the sizes and offsets in the scripted answers below: 2000 is
  // the end of the file and 2001 lies past it.
  spit(src.sub("f"), std::string(2000, 'x'));
  std::vector<stageFile> files = {staged(src.sub("f"), "f")};
  const std::string accepted = R"({"accepted":true,"session":"s1"})";
  const std::string started = R"({"id":"u1","name":"f","size":2000,"offset":0,"done":false})";
  const std::string done = R"({"id":"u1","name":"f","size":2000,"offset":2000,"done":true,"saved":2000})";
  struct Case {
    const char* name;
    std::vector<ScriptedPeer::Step> steps;
    std::string want;               // "" for success
    std::vector<std::string> seen;  // request lines (with body sizes) to expect, when given
  } cases[] = {
      {"409 with an offset resumes there at once",
       {{200, accepted}, {200, started}, {409, R"({"error":"Lệch","offset":1000})"}, {200, done}},
       "",
       {"POST /api/peer/offer", "POST /api/peer/uploads?index=0&session=s1 30",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000",
        "POST /api/peer/uploads/u1?offset=1000&session=s1 1000"}},
      // A receiver that keeps naming the offset just sent from: waits between
      // tries, then gives up with its text instead of spinning.
      {"409 with the same offset again and again",
       {{200, accepted},
        {200, started},
        {409, R"({"error":"Lệch vị trí","offset":0})"},
        {200, started},
        {409, R"({"error":"Lệch vị trí","offset":0})"},
        {200, started},
        {409, R"({"error":"Lệch vị trí","offset":0})"},
        {200, started},
        {409, R"({"error":"Lệch vị trí","offset":0})"},
        {200, done}},
       "Lệch vị trí",
       {"POST /api/peer/offer", "POST /api/peer/uploads?index=0&session=s1 30",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000", "GET /api/peer/uploads/u1?session=s1 0",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000", "GET /api/peer/uploads/u1?session=s1 0",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000", "GET /api/peer/uploads/u1?session=s1 0",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000"}},
      {"409 without an offset ends the send",
       {{200, accepted}, {200, started}, {409, R"({"error":"Lệch vị trí"})"}},
       "Lệch vị trí",
       {}},
      {"a refused offer with an error text",
       {{400, R"({"error":"Yêu cầu không hợp lệ"})"}},
       "Yêu cầu không hợp lệ",
       {}},
      {"a refused offer without a text", {{500, "oops"}}, "Studio báo lỗi 500", {}},
      {"a 4xx without a text", {{200, accepted}, {200, started}, {400, "{}"}}, "Lỗi 400", {}},
      {"fewer bytes placed than sent",
       {{200, accepted}, {200, started}, {200, R"({"id":"u1","offset":2000,"done":true,"saved":1999})"}},
       "Studio chỉ lưu được 1999 / 2000 byte của \"f\"",
       {}},
      {"busy, then the receiver restarted",
       {{200, accepted},
        {200, started},
        {503, "{}"},
        {404, "{}"},
        {403, R"({"error":"Phiên gửi không hợp lệ hoặc đã hết hạn"})"}},
       "Phiên gửi không hợp lệ hoặc đã hết hạn",
       {"POST /api/peer/offer", "POST /api/peer/uploads?index=0&session=s1 30",
        "POST /api/peer/uploads/u1?offset=0&session=s1 2000", "GET /api/peer/uploads/u1?session=s1 0",
        "POST /api/peer/uploads?index=0&session=s1 30"}},
      {"the file is done at the start", {{200, accepted}, {200, done}}, "", {}},
      // Positions a receiver reports must lie in the file as safe integers.
      {"an offset beyond any integer",
       {{200, accepted}, {200, R"({"id":"u1","offset":1e300,"done":false})"}},
       "Studio báo lỗi 200",
       {"POST /api/peer/offer", "POST /api/peer/uploads?index=0&session=s1 30"}},
      {"a negative offset",
       {{200, accepted}, {200, R"({"id":"u1","offset":-1,"done":false})"}},
       "Studio báo lỗi 200",
       {"POST /api/peer/offer", "POST /api/peer/uploads?index=0&session=s1 30"}},
      {"an offset past the end",
       {{200, accepted}, {200, R"({"id":"u1","offset":2001,"done":false})"}},
       "Studio báo lỗi 200",
       {}},
      {"a 409 with a fractional offset",
       {{200, accepted}, {200, started}, {409, R"({"offset":10.5})"}},
       "Studio báo lỗi 409",
       {}},
      {"saved beyond any integer",
       {{200, accepted}, {200, started}, {200, R"({"id":"u1","offset":2000,"done":true,"saved":1e300})"}},
       "Studio báo lỗi 200",
       {}},
      {"a negative saved",
       {{200, accepted}, {200, started}, {200, R"({"id":"u1","offset":2000,"done":true,"saved":-1})"}},
       "Studio báo lỗi 200",
       {}},
  };
  for (auto& c : cases) {
    ScriptedPeer p(c.steps);
    auto err =
        sendToPeer([&] { return std::optional<Peer>(peerAt(p.port())); }, me(), nullptr, files, quick());
    EXPECT_EQ(err ? err->msg : "", c.want) << c.name;
    // An empty list means the requests are not checked for this case, not that none are expected.
    if (!c.seen.empty()) {
      auto seen = p.seen();
      ASSERT_EQ(seen.size(), c.seen.size()) << c.name;
      // Compared by prefix, so "POST /api/peer/offer" matches whatever the size of the offer's
      // body, while entries that end in a number pin the body size too.
      for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i].starts_with(c.seen[i])) << c.name << ": " << seen[i];
    }
  }
}

TEST(SendToPeer, APeerThatKeepsNoConnectionAliveGetsEachRequestOnce) {
  test::TempDir src;
  spit(src.sub("f"), std::string(2000, 'x'));
  std::vector<stageFile> files = {staged(src.sub("f"), "f")};
  ScriptedPeer p({{200, R"({"accepted":true,"session":"s1"})"},
                  {200, R"({"id":"u1","name":"f","size":2000,"offset":0,"done":false})"},
                  {200, R"({"id":"u1","offset":2000,"done":true,"saved":2000})"}},
                 true);
  auto err = sendToPeer([&] { return std::optional<Peer>(peerAt(p.port())); }, me(), nullptr, files, quick());
  EXPECT_FALSE(err) << err->msg;
  EXPECT_EQ(p.seen().size(), 3u);
}

TEST(SendToPeer, AnswerOverTheLimitIsAnError) {
  test::TempDir src;
  spit(src.sub("f"), "abc");
  std::vector<stageFile> files = {staged(src.sub("f"), "f")};
  // A valid JSON answer padded to 1 MB: read no further than the limit.
  std::string big = R"({"accepted":true,"session":"s1","pad":")" + std::string(1 << 20, 'p') + "\"}";
  ScriptedPeer p({{200, big}});
  auto err = sendToPeer([&] { return std::optional<Peer>(peerAt(p.port())); }, me(), nullptr, files, quick());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->fatal);
  // An answer that is too long is reported with the same text as a failed connection, although the
  // peer did answer with status 200.
  EXPECT_TRUE(err->msg.starts_with("Không kết nối được tới Studio (")) << err->msg;
  // Just under the limit is still read.
  std::string fits = R"({"accepted":false,"pad":")" + std::string(kMaxPeerAnswer - 40, 'p') + "\"}";
  // The JSON around the padding takes 27 characters, so this answer is kMaxPeerAnswer - 13 bytes
  // long. It says "accepted":false because the decline text then proves the answer was read and
  // parsed.
  ScriptedPeer q({{200, fits}});
  err = sendToPeer([&] { return std::optional<Peer>(peerAt(q.port())); }, me(), nullptr, files, quick());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "Studio đã từ chối");
}

TEST(SendOffer, HostPageOffersThroughItsCore) {
  test::TestServer receiver({}, [](Config& c) {
    c.AutoAccept = true;
    // Gives the receiver an identity distinct from the sending core's, whose own id is looked up
    // in the receiver's discovery further down.
    c.ID = "22222222-2222-4333-8444-555555555555";
  });
  test::TestServer s;
  // Adds the receiver to discovery by hand, so the test does not depend on announcements over the
  // network. The offers below refer to it by the id "rcv".
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.1", receiver.port(), {}});

  auto unknown = s.host("POST", "/api/send/offer", R"({"peerId":"nobody","files":[{"name":"a","size":1}]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Thiết bị không còn trong mạng"})");

  // The size is sent as a string here and as a number above; the offer must go through with the
  // string form as well.
  auto ok = s.host("POST", "/api/send/offer", R"({"peerId":"rcv","files":[{"name":"a.txt","size":"3"}]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto ans = parseJSON(ok.body)->as_object();
  EXPECT_TRUE(ans.at("accepted").as_bool());
  EXPECT_EQ(ans.at("session").as_string().size(), 32u);
  // The receiver now knows this core under its own identity.
  EXPECT_TRUE(receiver.server().discovery().peer("11111111-2222-4333-8444-555555555555"));

  // An empty file list gives 502 with an error text, as opposed to the 404 for a peer that is not
  // known.
  auto refused = s.host("POST", "/api/send/offer", R"({"peerId":"rcv","files":[]})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"error":"Yêu cầu không hợp lệ"})");
}

}  // namespace
}  // namespace wf
