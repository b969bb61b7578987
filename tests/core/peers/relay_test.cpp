// The host page's uploads forwarded to a known peer, and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using test::obj;

using test::slurp;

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
  // Written by the fake peer's thread and read by the test, so both sides hold mu while using it.
  std::vector<std::string> seen;
  net::HttpServer fake(
      [&](net::ResponseWriter& w, net::Request& r) -> Status {
        auto body = r.readAll(1 << 20, httpError(413, "big"));
        std::lock_guard lock(mu);
        // One line per request: method, target, body in brackets, length, then the two page
        // headers. A header that is not there adds nothing, so a leak would show as extra text at
        // the end.
        seen.push_back(r.method + " " + r.target + " [" + (body ? *body : "") + "] " +
                       r.header("Content-Length") + " " + r.header("X-WF-Client") + r.header("Cookie"));
        // Lets the request choose the answer's type, which the type cases further down rely on.
        if (r.query.has("type")) w.header().set("Content-Type", r.query.get("type"));
        // 201 is an unusual status for an upload step, so seeing it at the page shows that the
        // peer's status was passed on.
        w.writeHeader(201);
        (void)w.write("plain");
        return {};
      },
      [](const std::string&) {});
  int fd = *net::HttpServer::Listen(0, "127.0.0.1");
  std::thread t([&] { (void)fake.serve(fd); });

  test::TestServer s;
  s.server().discovery().upsert(
      Peer{"fake", "Fake", "linux", "127.0.0.1", net::HttpServer::boundPort(fd), {}});

  // An unknown peer gives 503 even with the path "..", so the peer is looked up before the path is
  // judged. For the known peer, bad paths give 400, also when the dots are percent-encoded.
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
    // None of the refused requests may have reached the peer, not even to be turned down there.
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
  }

  auto post = s.host("POST", "/api/relay/fake/uploads?session=a%20b&index=0", "",
                     {{"X-WF-Client", "t"}, {"Cookie", "a=b"}});
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "plain");
  // The peer sent no type at all; the relay then labels the answer as JSON.
  EXPECT_EQ(post.headers.get("Content-Type"), "application/json; charset=utf-8");
  auto get = s.host("GET", "/api/relay/fake/uploads/u_1-x?session=s");
  EXPECT_EQ(get.status, 201);
  // A link or a simple form from another site carries no client header.
  EXPECT_EQ(s.host("GET", "/api/relay/fake/uploads/x", "", {}).status, 403);
  EXPECT_EQ(s.host("POST", "/api/relay/fake/uploads", "", {{"Content-Type", "text/plain"}}).status, 403);
  {
    std::lock_guard lock(mu);
    // Two and not four: the requests without the client header stopped at the relay. It is fatal
    // because the lines below index the list.
    ASSERT_EQ(seen.size(), 2u);
    // The query text goes on as it came; no page header follows.
    EXPECT_EQ(seen[0], "POST /api/peer/uploads?session=a%20b&index=0 [] 0 ");
    // The two spaces at the end surround an empty length: a relayed GET carries no Content-Length,
    // while the empty POST above sends 0.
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
    // Encodes the characters that have a meaning of their own in a query; a bare "+" in
    // image/svg+xml, for one, could be read as a space.
    for (char ch : c.peerType)
      q += ch == ' ' ? "%20" : ch == ';' ? "%3B" : ch == '+' ? "%2B" : std::string(1, ch);
    auto r = s.host("GET", "/api/relay/fake/uploads/x?type=" + q);
    // The match ignores case but takes the whole media type: "Application/JSON" is kept as sent,
    // whereas "application/json-seq" merely starts alike and becomes a download.
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.peerType;
    EXPECT_EQ(r.headers.get("Content-Disposition"), c.disposition) << c.peerType;
    // These two headers are expected for JSON answers as well, not just for the types that were
    // replaced.
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"),
              "frame-ancestors 'none'; sandbox; default-src 'none'");
  }

  // A peer that no longer answers.
  fake.close();
  // Closing the server ends serve(), so the join returns. Only then is the descriptor closed, and
  // from there on connections to the port fail.
  t.join();
  ::close(fd);
  auto gone = s.host("GET", "/api/relay/fake/uploads/u?session=s");
  // The peer is still listed, so this is 502 for a failed connection and not the 503 of an unknown
  // peer.
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(obj(gone.body).at("error").as_string().starts_with("Mất kết nối tới Fake ("));
}

}  // namespace
}  // namespace wf
