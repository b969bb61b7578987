// The identity between cores and TLS beside plain HTTP on one port.
#include "core/net/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/fsutil.h"
#include "core/net/client.h"
#include "core/net/server.h"
#include "core/net/socket.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace wf::net {
namespace {

// A failed stat gives -1, which matches no real mode, so a missing file fails a comparison with
// 0600. The 07777 mask keeps the setuid, setgid and sticky bits, so equality with 0600 also shows
// that those are clear.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(TlsIdentity, MadeOnceKeptPrivateAndReused) {
  test::TempDir dir;
  auto first = TlsContext::LoadOrCreate(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string fp = (*first)->fingerprint();
  // 64 lower-case hex digits spell 32 bytes.
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  const std::string key = dir.sub(kIdentityKeyFile);
  EXPECT_EQ(modeOf(key), 0600);
  // The fingerprint is the certificate's on disk, and the next start keeps it.
  EXPECT_EQ(pemFingerprint(*readFile(dir.sub(kIdentityCertFile))), fp);
  ::chmod(key.c_str(), 0644);
  auto again = TlsContext::LoadOrCreate(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->fingerprint(), fp);
  EXPECT_EQ(modeOf(key), 0600) << "a key copied with looser bits is closed again";
  // Only when the files are gone is there a new identity.
  std::filesystem::remove(key);
  // Only the key was removed and the certificate is still on disk, so a certificate without its
  // key must not bring the old fingerprint back.
  auto fresh = TlsContext::LoadOrCreate(dir.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE((*fresh)->fingerprint(), fp);
  EXPECT_EQ(modeOf(key), 0600);
}

// One byte 0x16 is already enough for a yes, but a second byte, once there, has to fit too: 0x16
// 0x02 is refused. No bytes at all count as not TLS.
TEST(TlsIdentity, FirstBytesTellAHandshake) {
  struct Case {
    std::string bytes;
    bool tls;
  } cases[] = {
      {std::string("\x16\x03\x01", 3), true},
      {std::string("\x16", 1), true},
      {"GET / HTTP/1.1", false},
      {std::string("\x16\x02", 2), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTls(c.bytes), c.tls) << c.bytes.size();
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TlsContext::LoadOrCreate(serverDir_.path());
    auto c = TlsContext::LoadOrCreate(clientDir_.path());
    ASSERT_TRUE(s.ok() && c.ok());
    serverId_ = *s;
    clientId_ = *c;
    file_ = serverDir_.sub("big.bin");
    // 3 MiB of one letter would hide a shifted copy; the marker at offset 1000 makes lost or
    // repeated bytes before it show up in the comparison.
    std::string data(3 << 20, 'q');
    data.replace(1000, 6, "MARKER");
    ASSERT_TRUE(writeFileAtomic(file_, data, 0644).ok());
  }
  // Listening happens before the thread starts, so the port is known and a client may connect
  // before serve() runs. TLS is also enabled before that, while no other thread uses the server.
  void start(bool tls) {
    auto fd = HttpServer::Listen(0, "127.0.0.1");
    ASSERT_TRUE(fd.ok());
    fd_ = *fd;
    port_ = HttpServer::boundPort(fd_);
    srv_ = std::make_unique<HttpServer>(
        [this](ResponseWriter& w, Request& r) -> Status {
          ++served_;
          auto& sock = connOf(r)->socket();
          auto body = r.readAll(8 << 20, httpError(413, "big"));
          if (!body) return body.takeError();
          // Reports what the server saw as kind, peer fingerprint and body size. A plain peer's
          // fingerprint is expected to be empty, which leaves two spaces: "plain  5".
          w.header().set("X-Seen", std::string(sock.tls() ? "tls " : "plain ") + sock.peerFingerprint() +
                                       " " + std::to_string(body->size()));
          if (r.path != "/file") return w.write("ok");
          FILE* f = std::fopen(file_.c_str(), "rb");
          // The length must equal the size SetUp wrote, 3 << 20, and be set before sendFile. The
          // file stays open until sendFile has returned.
          w.header().set("Content-Length", std::to_string(3 << 20));
          Status st = w.sendFile(fileno(f), 0, 3 << 20);
          std::fclose(f);
          return st;
        },
        nullptr);
    if (tls) srv_->enableTls(serverId_);
    thread_ = std::thread([this] { (void)srv_->serve(fd_); });
  }
  // The order matters: close() lets serve() return so that join() can finish, and the server and
  // descriptor go only after the thread that uses them. A test may call this itself and start
  // again, but must then reset fd_, which keeps its old number here.
  void TearDown() override {
    if (srv_) srv_->close();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  ClientRequest tlsRequest(const std::string& target) {
    ClientRequest req;
    req.host = "127.0.0.1";
    req.port = port_;
    req.target = target;
    req.tls = clientId_;
    return req;
  }

  test::TempDir serverDir_, clientDir_;
  std::shared_ptr<TlsContext> serverId_, clientId_;
  std::string file_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the handler counts on the server's side while the test thread reads.
  std::atomic<int> served_{0};
  std::unique_ptr<HttpServer> srv_;
  std::thread thread_;
};

TEST_F(TlsServer, ServesPlainAndTlsOnOnePortAndNamesBothSides) {
  start(true);
  auto plain = test::request("POST", "127.0.0.1", port_, "/p", "hello");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.get("X-Seen"), "plain  5");

  auto req = tlsRequest("/p");
  req.method = "POST";
  req.body = std::string(1 << 20, 'b');
  auto r = Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->peerFp, serverId_->fingerprint());
  EXPECT_EQ(r->headers.get("X-Seen"), "tls " + clientId_->fingerprint() + " 1048576");

  // A file answer is copied through TLS, whole.
  auto f = Do(tlsRequest("/file"));
  ASSERT_TRUE(f.ok()) << f.error().message;
  auto body = f->readAll(8 << 20);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, *readFile(file_));
}

TEST_F(TlsServer, RefusedPeerGetsNothingAndPlainServerFailsTheHandshake) {
  start(true);
  auto req = tlsRequest("/p");
  req.checkPeer = [](const std::string&) -> Status { return httpError(409, "someone else"); };
  auto r = Do(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(served_.load(), 0);
  TearDown();
  // Should the next start() fail before it stores a descriptor, the final TearDown must not close
  // the old number again.
  fd_ = -1;
  start(false);
  // A plain server waits for a request head's end that never comes.
  auto oldReq = tlsRequest("/p");
  oldReq.idleTimeout = Duration(300);
  auto old = Do(std::move(oldReq));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message.rfind(kTlsHandshakeFailed, 0), 0u) << old.error().message;
}

TEST_F(TlsServer, OneReadTakesEveryRecordThatArrivedThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket reader(fds[0]), writer(fds[1]);
  Status serverSide;
  // Each side of a handshake waits for the other, so one runs on its own thread; serverSide may be
  // read only after the join.
  std::thread hs([&] { serverSide = reader.startTls(*serverId_, true, Duration(5000)); });
  ASSERT_TRUE(writer.startTls(*clientId_, false, Duration(5000)).ok());
  hs.join();
  ASSERT_TRUE(serverSide.ok()) << serverSide.error().message;

  // Seven full records and a short one, then the close alert, all waiting.
  std::string sent(7 * 16384 + 100, 'r');
  // Offset 50000 falls in the fourth record (49152 to 65535), so records joined in the wrong order
  // would not compare equal.
  sent.replace(50000, 6, "MARKER");
  ASSERT_TRUE(writer.writeAll(sent.data(), sent.size()).ok());
  writer.endOutput();

  // 1 MiB is more than the 114788 bytes sent, so the buffer's size is not what ends the read.
  std::string got(1 << 20, '\0');
  IoResult r = reader.readSome(got.data(), got.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, sent.size());
  EXPECT_EQ(got.substr(0, r.n), sent);
  // The end came behind the bytes: told on the next read, as the end.
  EXPECT_EQ(reader.readSome(got.data(), got.size()).err, IoError::Closed);
}

}  // namespace
}  // namespace wf::net
