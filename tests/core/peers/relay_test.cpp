// The host page's uploads forwarded to a known peer, and nothing else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using test::obj;

using test::slurp;

// A stand-in peer on loopback, known to the core s as "fake".
class FakePeer {
 public:
  FakePeer(test::TestServer& s, net::Handler h) : srv_(std::move(h), [](const std::string&) {}) {
    fd_ = *net::HttpServer::Listen(0, "127.0.0.1");
    thread_ = std::thread([this] { (void)srv_.serve(fd_); });
    s.server().discovery().upsert(
        Peer{"fake", "Fake", "linux", "127.0.0.1", net::HttpServer::boundPort(fd_), {}});
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    srv_.close();
    thread_.join();
    ::close(fd_);
  }

 private:
  net::HttpServer srv_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(Relay, ForwardsTheUploadStepsToAKnownPeer) {
  // Accepts by itself, so the offer below returns a session at once, with no host needed on the
  // receiving side.
  test::TestServer receiver({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "22222222-2222-4333-8444-555555555555";
  });
  test::TestServer s;
  // Entered by hand under the id "rcv", which is not the receiver's own id. The relay path names
  // this entry, and the entry supplies the address and port.
  s.server().discovery().upsert(Peer{"rcv", "Studio B", "linux", "127.0.0.1", receiver.port(), {}});

  // The session in the answer belongs to the receiver, so every relayed step has to carry it
  // along.
  auto offer = s.host("POST", "/api/send/offer", R"({"peerId":"rcv","files":[{"name":"r.txt","size":6}]})");
  std::string session(obj(offer.body).at("session").as_string());

  auto start =
      s.host("POST", "/api/relay/rcv/uploads?session=" + session + "&index=0", R"({"lastModified":0})");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.headers.get("Content-Type"), "application/json; charset=utf-8");
  std::string id(obj(start.body).at("id").as_string());

  auto first = s.host("POST", "/api/relay/rcv/uploads/" + id + "?session=" + session + "&offset=0", "abc");
  ASSERT_EQ(first.status, 200) << first.body;
  // Three of six bytes have arrived, so the receiver expects offset 3 next.
  EXPECT_EQ(obj(first.body).at("offset").to_number<double>(), 3);
  // The peer's conflict answer reaches the page unchanged.
  auto conflict = s.host("POST", "/api/relay/rcv/uploads/" + id + "?session=" + session + "&offset=5", "def");
  // Offset 5 does not match the 3 bytes held. The page needs the offset field in this answer to
  // know where to go on.
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"Lệch vị trí, hãy đồng bộ lại","offset":3})");
  auto status = s.host("GET", "/api/relay/rcv/uploads/" + id + "?session=" + session);
  EXPECT_EQ(status.status, 200);
  auto rest = s.host("POST", "/api/relay/rcv/uploads/" + id + "?session=" + session + "&offset=3", "def");
  ASSERT_EQ(rest.status, 200);
  EXPECT_TRUE(obj(rest.body).at("done").as_bool());
  // The conflicting "def" at offset 5 left no trace: the text holds it once, from the request at
  // offset 3.
  EXPECT_EQ(slurp(receiver.saveDir() + "/r.txt"), "abcdef");
  // The peer's own refusals pass through too.
  auto wrong = s.host("GET", "/api/relay/rcv/uploads/" + id);
  // The request leaves out the session, so the receiver itself answers 404.
  EXPECT_EQ(wrong.status, 404);
}

TEST(Relay, ForwardsOnlyWellFormedPathsToKnownPeers) {
  // A stand-in peer that records what reaches it and answers without a type.
  std::mutex mu;
  std::vector<std::string> seen;
  test::TestServer s;
  FakePeer fake(s, [&](net::ResponseWriter& w, net::Request& r) -> Status {
    auto body = r.readAll(1 << 20, httpError(413, "big"));
    std::lock_guard lock(mu);
    seen.push_back(r.method + " " + r.target + " [" + (body ? *body : "") + "] " +
                   r.header("Content-Length") + " " + r.header("X-WF-Client") + r.header("Cookie"));
    if (r.query.has("type")) w.header().set("Content-Type", r.query.get("type"));
    w.writeHeader(201);
    (void)w.write("plain");
    return {};
  });

  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/api/relay/nobody/uploads", "{}", 503}, {"POST", "/api/relay/nobody/..", "{}", 503},
      {"POST", "/api/relay/fake", "{}", 400},           {"POST", "/api/relay/fake/", "{}", 400},
      {"POST", "/api/relay/fake/uploads/", "{}", 400},  {"GET", "/api/relay/fake/uploads/..", "", 400},
      {"GET", "/api/relay/fake/uploads/a.b", "", 400},  {"GET", "/api/relay/fake/uploads/%2e%2e/x", "", 400},
  };
  for (const auto& c : cases) {
    auto r = s.host(c.method, c.target, c.body, {{"X-WF-Client", "t"}, {"Cookie", "a=b"}});
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
  }

  auto post = s.host("POST", "/api/relay/fake/uploads?session=a%20b&index=0", "",
                     {{"X-WF-Client", "t"}, {"Cookie", "a=b"}});
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "plain");
  EXPECT_EQ(post.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto get = s.host("GET", "/api/relay/fake/uploads/u_1-x?session=s");
  EXPECT_EQ(get.status, 201);
  // A link or a simple form from another site carries no client header.
  EXPECT_EQ(s.host("GET", "/api/relay/fake/uploads/x", "", {}).status, 403);
  EXPECT_EQ(s.host("POST", "/api/relay/fake/uploads", "", {{"Content-Type", "text/plain"}}).status, 403);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    // The query text goes on as it came; no page header follows.
    EXPECT_EQ(seen[0], "POST /api/peer/uploads?session=a%20b&index=0 [] 0 ");
    EXPECT_EQ(seen[1], "GET /api/peer/uploads/u_1-x?session=s []  ");
  }

  // A hostile peer's page must not run at this origin: only JSON keeps its type.
  struct TypeCase {
    std::string peerType, type, disposition;
  } types[] = {
      {"text/html", "application/octet-stream", "attachment"},
      {"application/javascript", "application/octet-stream", "attachment"},
      {"image/svg+xml", "application/octet-stream", "attachment"},
      {"application/json; charset=utf-8", "application/json; charset=utf-8", ""},
      {"Application/JSON", "Application/JSON", ""},
      {"application/json-seq", "application/octet-stream", "attachment"},
  };
  for (const auto& c : types) {
    std::string q;
    for (char ch : c.peerType)
      q += ch == ' ' ? "%20" : ch == ';' ? "%3B" : ch == '+' ? "%2B" : std::string(1, ch);
    auto r = s.host("GET", "/api/relay/fake/uploads/x?type=" + q);
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.peerType;
    EXPECT_EQ(r.headers.get("Content-Disposition"), c.disposition) << c.peerType;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"),
              "frame-ancestors 'none'; sandbox; default-src 'none'");
  }

  // A peer that no longer answers.
  fake.stop();
  auto gone = s.host("GET", "/api/relay/fake/uploads/u?session=s");
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(obj(gone.body).at("error").as_string().starts_with("Mất kết nối tới Fake ("));
}

TEST(Relay, StreamsLargeBodiesWholeAndCutsThePeerWhenThePageBreaksOff) {
  // A stand-in peer that keeps each body it read whole, and counts the cut ones.
  std::mutex mu;
  std::vector<std::string> bodies;
  int cut = 0;
  test::TestServer s;
  FakePeer fake(s, [&](net::ResponseWriter& w, net::Request& r) -> Status {
    auto body = r.readAll(64 << 20, httpError(413, "big"));
    std::lock_guard lock(mu);
    if (!body) {
      ++cut;
      return body.takeError();
    }
    bodies.push_back(*body);
    return w.write(R"({"n":)" + std::to_string(body->size()) + "}");
  });

  // Many times the relay's buffers, every byte in its place.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  for (int round = 0; round < 2; ++round) {
    auto r = s.host("POST", "/api/relay/fake/uploads/u1?offset=0", big,
                    {{"X-WF-Client", "t"}, {"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"n":)" + std::to_string(big.size()) + "}");
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == big && bodies[1] == big);
  }

  // The page sends part of a chunk and goes away: the peer's request is cut
  // too, instead of waiting for the rest.
  int page = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(page, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head =
      "POST /api/relay/fake/uploads/u1?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-WF-Client: t\r\n"
      "Content-Length: 4000000\r\n\r\n" +
      big.substr(0, 1500000);
  ASSERT_EQ(::send(page, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(test::delivered(page));
  ::close(page);
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return cut == 1;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(bodies.size(), 2u);
  }
  // The relay still serves the next page.
  auto after = s.host("POST", "/api/relay/fake/uploads/u1?offset=0", "abc");
  EXPECT_EQ(after.status, 200);
}

TEST(Relay, KeepsItsConnectionToThePeerAcrossRequestsAndOpensANewOneWhenClosed) {
  // A stand-in peer that names the connection each request came on, and
  // closes it after answering when asked to.
  std::mutex mu;
  std::vector<std::string> from;
  test::TestServer s;
  FakePeer fake(s, [&](net::ResponseWriter& w, net::Request& r) -> Status {
    auto body = r.readAll(1 << 20, httpError(413, "big"));
    if (!body) return body.takeError();
    {
      std::lock_guard lock(mu);
      from.push_back(r.remoteAddr);
    }
    if (r.query.has("close")) w.header().set("Connection", "close");
    return w.write("{}");
  });

  struct Step {
    std::string method, query, body;
  } steps[] = {
      {"GET", "", ""},
      {"POST", "", std::string(300000, 'a')},
      {"POST", "close=1", "abc"},
      {"POST", "", "def"},
      {"GET", "", ""},
  };
  for (const auto& st : steps) {
    auto r = s.host(st.method, "/api/relay/fake/uploads/u1?offset=0&" + st.query, st.body);
    EXPECT_EQ(r.status, 200) << st.query << " " << r.body;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(from.size(), 5u);
  // One connection up to the peer's close, a new one after it.
  EXPECT_EQ(from[0], from[1]);
  EXPECT_EQ(from[1], from[2]);
  EXPECT_NE(from[2], from[3]);
  EXPECT_EQ(from[3], from[4]);
}

}  // namespace
}  // namespace wf
