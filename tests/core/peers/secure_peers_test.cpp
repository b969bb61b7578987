// Cores between themselves: TLS on the wire, the fingerprint each id is
// bound to, refusals of an impostor and of plain HTTP after TLS, older
// plain peers, and whose offers are taken without asking.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/net/fd_flags.h"
#include "core/net/tls.h"
#include "core/peers/peer_links.h"
#include "core/peers/sender.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

// A TCP listener on loopback; accept() hands each connection to serve().
class Listener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, so tests can run side by side.
  // The accept thread starts last, once the socket is listening and port_ is known.
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 16) != 0)
      throw std::runtime_error("the proxy cannot listen");
    // After bind the kernel has filled in the real port. Reading it back here is what lets port()
    // tell clients where to connect.
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd p{lfd_, POLLIN, 0};
        // The 50 ms timeout is how the thread notices stop_: with no connection waiting, poll
        // returns 0 and the flag is looked at. A blocking accept would leave the destructor's join
        // hanging.
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        // Each connection gets its own thread, so serve_ may run several times at once and must
        // guard what it shares. The descriptor is closed here after serve_ returns, so serve_ must
        // not close it itself.
        threads_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  // The order matters: once the acceptor is joined no thread can be added, so the loop over
  // threads_ sees them all. A serve function that runs long has to watch stopping(), or its join
  // would wait for the other end to hang up.
  ~Listener() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  bool stopping() const { return stop_; }

 private:
  std::function<void(int)> serve_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Returns a connected socket that the caller must close, or -1 when nothing accepts on that
// loopback port.
int dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Forwards every connection to target and keeps every byte it carried,
// both ways, to be searched afterwards.
class RecordingProxy {
 public:
  explicit RecordingProxy(int target) : target_(target), listener_([this](int c) { pump(c); }) {}
  int port() const { return listener_.port(); }
  int connections() const { return connections_.load(); }
  std::string wire() {
    std::lock_guard lock(mu_);
    return wire_;
  }

 private:
  // Runs on the Listener's thread for the connection and shuttles bytes until either side ends or
  // the proxy stops. It closes only its own socket to the target, since the Listener closes c.
  void pump(int c) {
    ++connections_;
    int s = dial(target_);
    if (s < 0) return;
    char buf[65536];
    while (!listener_.stopping()) {
      // Slot 0 is the client and slot 1 the target, so p[1 - i] is the opposite side: bytes read
      // from 0 go to 1, and those from 1 go to 0.
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // After a poll timeout both slots are empty and the outer loop checks stopping() again. A
        // hang-up also sets revents, and recv then returns 0, which ends the pump.
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), net::kSendFlags) < 0) {
          done = true;
          break;
        }
        std::lock_guard lock(mu_);
        wire_.append(buf, static_cast<size_t>(n));
      }
      if (done) break;
    }
    ::close(s);
  }

  int target_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string wire_;
  // Declared last so that it is destroyed first: its destructor joins the pump threads while the
  // mutex and the recording they use still exist.
  Listener listener_;
};

// An older core: plain HTTP only. It hangs up on a TLS handshake, takes any
// offer and counts the requests it read.
class PlainPeer {
 public:
  PlainPeer()
      : listener_([this](int c) {
          char first = 0;
          // The peek leaves the byte in the socket, so a plain request is still read whole below.
          // A TLS handshake record begins with 0x16, and returning makes the Listener close the
          // connection.
          if (::recv(c, &first, 1, MSG_PEEK) != 1 || first == 0x16) return;
          std::string in;
          char buf[4096];
          while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
          }
          // Counted only after a complete plain request head, so refused handshakes leave the
          // number alone. Tests rely on this to tell whether anything was sent in plain.
          ++requests_;
          // The offer is declined inside a 200 answer: the status shows that the exchange worked,
          // while no session is handed out.
          std::string body = R"({"accepted":false,"reason":"declined"})";
          std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          (void)::send(c, out.data(), out.size(), net::kSendFlags);
        }) {}
  int port() const { return listener_.port(); }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  // Last for the same reason as in RecordingProxy: its threads touch requests_ and must be joined
  // before that goes.
  Listener listener_;
};

// One core's sending side: its identity and its bindings, as a Server has.
struct SendingCore {
  // Identity files go into this object's own temporary directory, so two instances given the same
  // id still hold different keys. That is how the tests make an impostor.
  explicit SendingCore(std::string id) : id(std::move(id)) {
    tls = *net::TlsContext::LoadOrCreate(dir.path());
    links = std::make_unique<PeerLinks>(tls, dir.sub("peers.json"), systemClock());
  }
  Self self() const { return Self{id, "Laptop", "linux", 47777}; }
  // Sends only the offer's metadata, so no file of that name has to exist. Going through links is
  // what applies this core's certificate and its bindings to the call.
  PeerAnswer offer(const Peer& to, const std::string& fileName = "a.txt") {
    json::value o = json::object{{"from", self().toJson()},
                                 {"files", json::array{json::object{{"name", fileName}, {"size", 5}}}}};
    return callPeer(links.get(), to, "POST", "/api/peer/offer", &o, -1, 0, 0, 5s);
  }
  // Declared first so that the directory outlives the TLS context and the links built on it.
  test::TempDir dir;
  std::string id;
  std::shared_ptr<net::TlsContext> tls;
  std::unique_ptr<PeerLinks> links;
};

// The id stays the same and only the port varies, so one known identity can be pointed at the
// receiver, at a proxy before it, or at a different listener altogether.
Peer peerAt(const test::TestServer& s, int port) {
  return Peer{"11111111-2222-4333-8444-555555555555", "Studio", "linux", "127.0.0.1", port, {}};
}

// Looks the device up as the host page would see it. An unknown id gives an empty object, whose
// fields read as null, so a check on them fails as a mismatch.
json::object deviceRow(test::TestServer& s, const std::string& id) {
  auto state = test::obj(s.host("GET", "/api/state").body);
  for (const auto& d : state["devices"].as_array())
    if (d.as_object().at("id").as_string() == id) return d.as_object();
  return {};
}

TEST(SecurePeers, FilesTravelEncryptedAndBothSidesKnowEachOther) {
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  RecordingProxy proxy(receiver.port());
  SendingCore laptop("sender-id");
  test::TempDir src;
  const std::string name = "bao-cao-quy-ba.txt";
  // The readable prefix is the marker searched for on the wire later. With it the file is 16 +
  // 300,000 = 300,016 bytes.
  const std::string bytes = "NOI-DUNG-BI-MAT-" + std::string(300'000, 'z');
  std::ofstream(src.sub(name), std::ios::binary) << bytes;
  std::vector<stageFile> files{stageFile{src.sub(name), name, static_cast<int64_t>(bytes.size()), 0}};
  // Seven small files join the large one. With 8 files the send makes 1 offer, 8 upload starts and
  // 8 bodies, 17 requests in all.
  for (int i = 0; i < 7; ++i) {
    std::string more = "ghi-chu-" + std::to_string(i) + ".txt";
    std::ofstream(src.sub(more), std::ios::binary) << more;
    files.push_back(stageFile{src.sub(more), more, static_cast<int64_t>(more.size()), 0});
  }
  SendOptions so;
  so.links = laptop.links.get();
  so.backoff = [](int) { return 10ms; };
  // The peer carries the receiver's id but the proxy's port, so all traffic passes the recorder
  // while the identity checked is still the receiver's.
  auto err = sendToPeer([&] { return std::optional<Peer>(peerAt(receiver, proxy.port())); }, laptop.self(),
                        nullptr, files, so);
  ASSERT_FALSE(err) << err->msg;
  EXPECT_EQ(test::slurp(receiver.saveDir() + "/" + name), bytes);
  EXPECT_EQ(test::slurp(receiver.saveDir() + "/ghi-chu-6.txt"), "ghi-chu-6.txt");
  // Seventeen requests, on the few kept connections of the files under way.
  EXPECT_LE(proxy.connections(), static_cast<int>(kFilesInFlight));

  // Neither the name, nor the bytes, nor the requests were readable on the way.
  const std::string wire = proxy.wire();
  // Proves that the proxy really carried the file. Without this, an empty recording would pass the
  // searches below.
  EXPECT_GT(wire.size(), bytes.size());
  for (const std::string& clear : {name, std::string("NOI-DUNG-BI-MAT"), std::string("/api/peer/")})
    EXPECT_EQ(wire.find(clear), std::string::npos) << clear;

  // Each side is bound to the other's certificate.
  EXPECT_EQ(laptop.links->state(peerAt(receiver, 0).ID), "verified");
  // Compared with the receiver's own fingerprint, which shows that TLS ran end to end and the
  // proxy only passed bytes on. Port 0 is harmless here because only the ID is used.
  EXPECT_EQ(laptop.links->binding(peerAt(receiver, 0).ID)->fp, receiver.server().tls().fingerprint());
  json::object row = deviceRow(receiver, "sender-id");
  EXPECT_EQ(marshal(row["secure"]), "\"verified\"");
  EXPECT_EQ(marshal(row["fp"]), "\"" + laptop.tls->fingerprint() + "\"");
}

TEST(SecurePeers, TwoCoresShowEachOtherVerifiedWithTheOthersOwnFingerprint) {
  test::TestServer b({}, [](Config& c) { c.AutoAccept = true; });
  // A needs an id of its own, since b keeps the test server's default one and the two must not
  // look like the same device.
  test::TestServer a({}, [](Config& c) { c.ID = "aaaaaaaa-2222-4333-8444-555555555555"; });
  ASSERT_EQ(
      a.host("POST", "/api/devices/add", R"({"address":"127.0.0.1:)" + std::to_string(b.port()) + R"("})")
          .status,
      200);
  // Names b by id although it was added by address alone, so adding it must have learned the id
  // from b.
  auto sent =
      a.host("POST", "/api/send/offer",
             R"({"peerId":"11111111-2222-4333-8444-555555555555","files":[{"name":"x.txt","size":3}]})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find("\"session\""), std::string::npos) << sent.body;
  // What each host page shows of the other is the other's own "fp".
  auto fpOf = [](test::TestServer& s) { return test::obj(s.host("GET", "/api/info").body)["fp"]; };
  json::object seenByA = deviceRow(a, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(marshal(seenByA["secure"]), "\"verified\"");
  EXPECT_EQ(marshal(seenByA["fp"]), marshal(fpOf(b)));
  json::object seenByB = deviceRow(b, "aaaaaaaa-2222-4333-8444-555555555555");
  EXPECT_EQ(marshal(seenByB["secure"]), "\"verified\"");
  EXPECT_EQ(marshal(seenByB["fp"]), marshal(fpOf(a)));
}

TEST(SecurePeers, ImpostorsAndPlainHttpInAKnownNameAreRefused) {
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  SendingCore laptop("sender-id");
  // This first offer binds "sender-id" to the laptop's key. Everything refused below is judged
  // against that binding, so it has to come first.
  ASSERT_EQ(laptop.offer(peerAt(receiver, receiver.port())).status, 200);

  // Another key claiming the same id: refused, and shown with both prints.
  SendingCore impostor("sender-id");
  PeerAnswer forged = impostor.offer(peerAt(receiver, receiver.port()));
  EXPECT_EQ(forged.status, 403);
  json::object row = deviceRow(receiver, "sender-id");
  EXPECT_EQ(marshal(row["secure"]), "\"changed\"");
  // The refused key does not replace the bound one: "fp" stays the laptop's, and the newcomer's
  // print is reported separately.
  EXPECT_EQ(marshal(row["fp"]), "\"" + laptop.tls->fingerprint() + "\"");
  EXPECT_EQ(marshal(row["changedFp"]), "\"" + impostor.tls->fingerprint() + "\"");
  // The rightful owner still gets through.
  EXPECT_EQ(laptop.offer(peerAt(receiver, receiver.port())).status, 200);

  // Plain HTTP in that name: refused.
  auto plain = test::request("POST", "127.0.0.1", receiver.port(), "/api/peer/offer",
                             R"({"from":{"id":"sender-id","name":"Laptop"},"files":[{"name":"x","size":1}]})",
                             {{"Content-Type", "application/json"}});
  EXPECT_EQ(plain.status, 403) << plain.body;

  // A session's uploads come with the offer's certificate, or not at all.
  PeerAnswer ok = laptop.offer(peerAt(receiver, receiver.port()));
  std::string session = std::string(ok.body["session"].as_string());
  // The session is genuine and was just issued, and only the certificate is absent. The 403
  // therefore shows that knowing a session id is not enough to upload.
  auto upload =
      test::request("POST", "127.0.0.1", receiver.port(), "/api/peer/uploads?index=0&session=" + session,
                    "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(upload.status, 403) << upload.body;

  // Once the person forgets the old binding, the new key is bound.
  EXPECT_EQ(receiver.host("POST", "/api/devices/forget", R"({"id":"sender-id"})").status, 200);
  // The same key that got 403 above is now accepted, because after the forget it counts as the
  // first one seen for this id.
  EXPECT_EQ(impostor.offer(peerAt(receiver, receiver.port())).status, 200);
  EXPECT_EQ(marshal(deviceRow(receiver, "sender-id")["fp"]), "\"" + impostor.tls->fingerprint() + "\"");
}

TEST(SecurePeers, OlderPlainPeersWorkButABoundPeerIsNeverSpokenToInPlain) {
  PlainPeer old;
  SendingCore laptop("sender-id");
  Peer oldPeer{"old-core", "Cũ", "linux", "127.0.0.1", old.port(), {}};
  PeerAnswer a = laptop.offer(oldPeer);
  ASSERT_FALSE(a.err) << *a.err;
  EXPECT_EQ(a.status, 200);
  // One counted request means the offer arrived in plain exactly once.
  EXPECT_EQ(old.requests(), 1);
  EXPECT_EQ(laptop.links->state("old-core"), "plain");

  // A core once seen with TLS that now answers only in plain (TLS blocked on
  // the way, or someone else at its address) is not spoken to.
  test::TestServer receiver({}, [](Config& c) { c.AutoAccept = true; });
  // Binds the receiver's id to its certificate, which the next call depends on: without it that
  // call would be an ordinary first contact with a plain peer.
  ASSERT_FALSE(laptop.offer(peerAt(receiver, receiver.port())).err);
  // Same id as the bound receiver, but the port leads to the plain peer.
  PeerAnswer downgraded = laptop.offer(peerAt(receiver, old.port()));
  ASSERT_TRUE(downgraded.err.has_value());
  EXPECT_EQ(*downgraded.err, kPlainAfterTls);
  // Still the one request from before, so the refusal came before any plain request was sent.
  EXPECT_EQ(old.requests(), 1);
}

TEST(SecurePeers, AutoAcceptChoicesAgainstTrustedAndOtherSenders) {
  struct Case {
    std::string acceptFrom;
    bool trustedAtOnce, untrustedAtOnce, plainAtOnce;
  } cases[] = {
      {"ask", false, false, false},
      {"trusted", true, false, false},
      {"anyone", true, true, true},
  };
  for (const auto& c : cases) {
    ServerOptions opt;
    opt.offerTimeout = 50ms;  // an offer that asks ends declined, by time
    // Each row gets a fresh receiver, so bindings and trust from one setting cannot affect the
    // next.
    test::TestServer receiver(opt, [&](Config& cfg) { cfg.setAcceptFrom(c.acceptFrom); });
    Peer at = peerAt(receiver, receiver.port());
    SendingCore friendly("friend-id"), other("other-id");
    (void)friendly.offer(at);  // bound on first sight
    ASSERT_EQ(receiver.host("POST", "/api/devices/trust", R"({"id":"friend-id","trusted":true})").status,
              200);
    // Status 200 alone proves nothing, as a declined offer can carry it too. Only an accepted one
    // has a session.
    auto atOnce = [](const PeerAnswer& a) { return a.status == 200 && a.body.contains("session"); };
    EXPECT_EQ(atOnce(friendly.offer(at)), c.trustedAtOnce) << c.acceptFrom;
    EXPECT_EQ(atOnce(other.offer(at)), c.untrustedAtOnce) << c.acceptFrom;
    auto plain = test::request("POST", "127.0.0.1", receiver.port(), "/api/peer/offer",
                               R"({"from":{"id":"plain-id","name":"Cũ"},"files":[{"name":"x","size":1}]})",
                               {{"Content-Type", "application/json"}});
    // This sender shows no certificate, so only "anyone" takes its offer at once. Under "trusted"
    // it is treated like the unknown sender above.
    EXPECT_EQ(plain.body.find("\"session\"") != std::string::npos, c.plainAtOnce) << c.acceptFrom;
    // A trusted device that changes identity is trusted no more.
    SendingCore impostor("friend-id");
    // Refused in all three rows, even under "anyone": a changed key is turned away whatever the
    // accept setting says.
    EXPECT_EQ(impostor.offer(at).status, 403);
    EXPECT_EQ(marshal(deviceRow(receiver, "friend-id")["trusted"]), "false");
  }
}

}  // namespace
}  // namespace wf
