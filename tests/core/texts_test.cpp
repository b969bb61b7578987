// Texts end to end between real servers: guest to host, host to guest, core
// to core (also to a core that predates texts), and the sent history each
// send leaves, files included.
#include "core/intake/texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "core/intake/history.h"
#include "core/json.h"
#include "core/net/server.h"
#include "core/peers/sender.h"
#include "tests/support/eventually.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using test::obj;
using test::str;

// A missing key and a value that is not an array both come back as an empty array, so an emptiness
// check on the result cannot tell them apart.
json::array member(const std::string& body, const char* key) {
  json::object o = obj(body);
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().as_array() : json::array{};
}

// Asks the server afresh on each call, so it can be polled inside eventually(). The newest entry
// of "received" and "sent" comes first, which the index checks below rely on.
json::array hostList(test::TestServer& s, const char* key) {
  return member(s.host("GET", "/api/state").body, key);
}

// The host names the device to send to; a guest's text goes to the host, so its body has no
// deviceId.
std::string textBody(const std::string& deviceId, const std::string& text) {
  json::object o{{"text", text}};
  if (!deviceId.empty()) o["deviceId"] = deviceId;
  return marshal(o);
}

// A core from before texts: an offer without files is malformed to it.
class OlderCore {
 public:
  // Port 0 lets the system pick a free port. The socket is listening and its port is known before
  // the thread starts, so port() can be used as soon as the object exists, even if serve() has not
  // run yet.
  OlderCore()
      : srv_(
            [](net::ResponseWriter& w, net::Request& r) -> Status {
              (void)r.readAll(1 << 20, httpError(413, "big"));
              // Every request gets this 400, whatever its path.
              writeJSON(w, 400, json::object{{"error", "Yêu cầu không hợp lệ"}});
              return {};
            },
            [](const std::string&) {}) {
    fd_ = *net::HttpServer::Listen(0, "127.0.0.1");
    port_ = net::HttpServer::boundPort(fd_);
    thread_ = std::thread([this] { (void)srv_.serve(fd_); });
  }
  // The order matters: close() has to make serve() return or join() would wait forever, and the
  // descriptor is closed last so its number cannot be reused while the thread still works with it.
  ~OlderCore() {
    srv_.close();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  net::HttpServer srv_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Follows one text from guest to host (event, list, notice, stored history), then the refusals,
// then a reply through the guest's outbox.
TEST(TextsEndToEnd, GuestToHostAndBack) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TestServer s;
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  // An event raised before the stream has joined would be missed, so the guest sends after this.
  ASSERT_TRUE(test::eventually([&] { return s.server().HostConnected(); }));

  const std::string text = "Xem <b>này</b>: https://example.com/?a=1&b=2\n\x1b[2Jdòng hai";
  auto sent = s.guest("POST", "/api/texts?name=Lan", textBody("", text));
  ASSERT_EQ(sent.status, 200) << sent.body;
  // Just the escape byte is taken out: "[2J" stays as plain characters, and so do the markup and
  // the line feed.
  const std::string kept = "Xem <b>này</b>: https://example.com/?a=1&b=2\n[2Jdòng hai";
  auto ev = events.waitFor("received", [](const std::string&) { return true; });
  ASSERT_TRUE(ev);
  json::object got = obj(ev->data);
  EXPECT_EQ(str(got, "kind"), "text");
  EXPECT_EQ(str(got, "text"), kept);
  EXPECT_EQ(str(got, "from"), "Lan");
  EXPECT_FALSE(got.contains("path"));
  json::array received = hostList(s, "received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(str(received[0].as_object(), "text"), kept);
  // The notice gets plain text, on one line; the notifier makes it safe.
  auto calls = s.desktop().calls();
  // Here the line feed has turned into a space, unlike in the kept text.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "notify|Văn bản từ Lan|Xem <b>này</b>: https://example.com/?a=1&b=2 [2Jdòng hai"),
            calls.end());
  // Kept like the files: a restart reads it back.
  ASSERT_EQ(LoadHistory(s.stateDir())->All().size(), 1u);
  // A text has no file to open.
  EXPECT_EQ(s.host("GET", "/api/received/" + str(got, "id")).status, 404);

  // Bytes that are not UTF-8 are replaced, never kept.
  ASSERT_EQ(s.guest("POST", "/api/texts", "{\"text\":\"a\xff\"}").status, 200);
  // Index 0 is the text just sent. Its one bad byte became one replacement character.
  EXPECT_EQ(str(hostList(s, "received")[0].as_object(), "text"), "a\uFFFD");
  // Refusals: too long, empty, not text.
  auto tooLong = s.guest("POST", "/api/texts", textBody("", std::string(kTextMaxBytes + 1, 'a')));
  // One byte over the limit is enough for a 413, and the message has to point the guest to sending
  // a file instead.
  EXPECT_EQ(tooLong.status, 413);
  EXPECT_NE(tooLong.body.find("gửi tệp"), std::string::npos);
  // White space alone counts as empty.
  EXPECT_EQ(s.guest("POST", "/api/texts", R"({"text":" \n"})").status, 400);
  EXPECT_EQ(s.guest("POST", "/api/texts", R"({"text":5})").status, 400);
  // The two are the first text and the repaired one; none of the three refused requests left an
  // entry.
  EXPECT_EQ(hostList(s, "received").size(), 2u);

  // The host answers in the guest's outbox.
  auto back = s.host("POST", "/api/send/text", textBody("guest-0001", "mã: 4711"));
  ASSERT_EQ(back.status, 200) << back.body;
  // The guest has no event stream open, so the text waits in its outbox and the note tells the
  // host so.
  EXPECT_EQ(str(obj(back.body), "note"), "Lan sẽ nhận khi mở Wayfern");
  json::array outbox = member(s.guest("GET", "/api/state").body, "outbox");
  ASSERT_EQ(outbox.size(), 1u);
  json::object item = outbox[0].as_object();
  EXPECT_EQ(str(item, "kind"), "text");
  EXPECT_EQ(str(item, "text"), "mã: 4711");
  // Not a file to fetch; removed like one.
  EXPECT_EQ(s.guest("GET", "/api/outbox/" + str(item, "id")).status, 404);
  EXPECT_EQ(s.guest("DELETE", "/api/outbox/" + str(item, "id")).status, 200);
  EXPECT_TRUE(member(s.guest("GET", "/api/state").body, "outbox").empty());

  // Removing the item from the outbox does not touch the host's record of having sent it.
  json::array sentList = hostList(s, "sent");
  ASSERT_EQ(sentList.size(), 1u);
  json::object row = sentList[0].as_object();
  EXPECT_EQ(str(row, "kind"), "text");
  EXPECT_EQ(str(row, "to"), "Lan");
  EXPECT_EQ(str(row, "toKind"), "guest");
  EXPECT_EQ(str(row, "outcome"), "sent");
  EXPECT_EQ(str(row, "text"), "mã: 4711");
}

// One sender and three receivers: one accepts by itself, one asks, one does not know texts. The
// receivers are declared before the sender and so outlive it.
TEST(TextsEndToEnd, CoreToCoreAcceptedDeclinedAndTooOld) {
  test::TestServer eager({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "22222222-2222-4333-8444-555555555555";
    c.Name = "Eager";
  });
  test::TestServer asks({}, [](Config& c) {
    c.ID = "33333333-2222-4333-8444-555555555555";
    c.Name = "Asks";
  });
  OlderCore older;
  test::TestServer s;
  EXPECT_TRUE(hostList(s, "sent").empty());  // [] before anything was sent
  // Peers are entered by hand. The first field is the id that textBody() passes as deviceId; the
  // port leads to the real server behind it.
  s.server().discovery().upsert(Peer{"eager", "Eager", "linux", "127.0.0.1", eager.port(), {}});
  s.server().discovery().upsert(Peer{"asks", "Asks", "linux", "127.0.0.1", asks.port(), {}});
  s.server().discovery().upsert(Peer{"old", "Old", "linux", "127.0.0.1", older.port(), {}});

  auto ok = s.host("POST", "/api/send/text", textBody("eager", "<script>alert(1)</script>"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::array got = hostList(eager, "received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0].as_object(), "text"), "<script>alert(1)</script>");
  // The name of the sending server, which runs with the test server's default settings.
  EXPECT_EQ(str(got[0].as_object(), "from"), "Studio");

  // Asked first: the offer shows the text; a no comes back as declined.
  auto pending = std::async(std::launch::async,
                            [&] { return s.host("POST", "/api/send/text", textBody("asks", "hello")); });
  json::array offers;
  // The send does not return until the offer is answered, and this thread is the one that answers,
  // hence the async call. The lambda stores the list that ended the wait, so offers[0] below is
  // that same reading.
  ASSERT_TRUE(test::eventually(
      [&] { return !(offers = member(asks.host("GET", "/api/state").body, "offers")).empty(); }));
  EXPECT_EQ(str(offers[0].as_object(), "text"), "hello");
  std::string offerId = str(offers[0].as_object(), "id");
  ASSERT_EQ(
      asks.host("POST", "/api/offer/respond", marshal(json::object{{"offerId", offerId}, {"accept", false}}))
          .status,
      200);
  // get() waits for the send to finish, so its outcome is settled before the lists are checked.
  auto declined = pending.get();
  EXPECT_EQ(declined.status, 502);
  EXPECT_EQ(str(obj(declined.body), "error"), "Asks đã từ chối");
  EXPECT_TRUE(hostList(asks, "received").empty());

  // Accepted after asking: lands in that computer's history.
  pending = std::async(std::launch::async,
                       [&] { return s.host("POST", "/api/send/text", textBody("asks", "hai")); });
  // The wait ends at the first list that is not empty, so it relies on the declined offer having
  // left the list by now; otherwise offerId would name the old one.
  ASSERT_TRUE(test::eventually(
      [&] { return !(offers = member(asks.host("GET", "/api/state").body, "offers")).empty(); }));
  offerId = str(offers[0].as_object(), "id");
  ASSERT_EQ(
      asks.host("POST", "/api/offer/respond", marshal(json::object{{"offerId", offerId}, {"accept", true}}))
          .status,
      200);
  EXPECT_EQ(pending.get().status, 200);
  ASSERT_EQ(hostList(asks, "received").size(), 1u);

  auto old = s.host("POST", "/api/send/text", textBody("old", "hello"));
  EXPECT_EQ(old.status, 502);
  // The older core's 400 reaches the host as a 502 whose message carries the peer's name and the
  // reason.
  EXPECT_EQ(str(obj(old.body), "error"), std::string("Old") + kNoTextSuffix);

  EXPECT_EQ(s.host("POST", "/api/send/text", textBody("nobody", "x")).status, 404);

  json::array sent = hostList(s, "sent");
  // Five sends but four rows: the one to an unknown device was refused with 404 and leaves none.
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> outcomes;
  for (const auto& r : sent)
    outcomes.push_back(str(r.as_object(), "outcome") + " " + str(r.as_object(), "to"));
  // Newest first, so the sends read backwards: Eager, Asks declined, Asks accepted, Old.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed Old", "sent Asks", "declined Asks", "sent Eager"}));
  EXPECT_EQ(str(sent[0].as_object(), "error"), std::string("Old") + kNoTextSuffix);
}

// Covers both ways of sending files: staged files that the server sends itself, and an offer made
// by the page, which reports the end through /api/send/done.
TEST(SentHistoryEndToEnd, FileSendsRecordTheirOutcome) {
  test::TestServer eager({}, [](Config& c) {
    c.AutoAccept = true;
    c.ID = "22222222-2222-4333-8444-555555555555";
  });
  test::TestServer s;
  s.server().discovery().upsert(Peer{"eager", "Eager", "linux", "127.0.0.1", eager.port(), {}});
  // Nothing is expected to listen on port 1, so this send has to fail.
  s.server().discovery().upsert(Peer{"gone", "Gone", "linux", "127.0.0.1", 1, {}});
  test::TempDir src;
  std::ofstream(src.sub("a.txt")) << "abc";
  std::ofstream(src.sub("b.txt")) << "de";
  // Stages both files and sends them to the device. The answer comes before the outcome is known:
  // "gone" gets a 200 as well, and its failure shows up just in the sent list.
  auto stageTo = [&](const std::string& device) {
    auto st = s.host(
        "POST", "/api/stage",
        marshal(json::object{{"paths", json::array{src.sub("a.txt"), src.sub("b.txt")}}, {"window", false}}));
    EXPECT_EQ(st.status, 200) << st.body;
    return s.host("POST", "/api/stage/" + str(obj(st.body), "id") + "/send",
                  marshal(json::object{{"deviceId", device}}));
  };
  EXPECT_EQ(stageTo("eager").status, 200);
  // Waiting for the row before the next send fixes the order of the rows checked at the end.
  ASSERT_TRUE(test::eventually([&] { return hostList(s, "sent").size() == 1; }));
  EXPECT_EQ(stageTo("gone").status, 200);
  ASSERT_TRUE(test::eventually([&] { return hostList(s, "sent").size() == 2; }, std::chrono::seconds(20)));

  // The host page's own send: declined when refused; otherwise it reports the end.
  auto offered =
      s.host("POST", "/api/send/offer",
             R"({"peerId":"eager","files":[{"name":"Ảnh/x.jpg","size":5},{"name":"Ảnh/y.jpg","size":6}]})");
  ASSERT_EQ(offered.status, 200) << offered.body;
  // Names the running send; the page hands it back to say how the send ended.
  std::string sentId = str(obj(offered.body), "sentId");
  EXPECT_EQ(hostList(s, "sent").size(), 2u);  // running: not listed yet
  // An unknown outcome is refused without ending the send: the same id still works in the next
  // call.
  EXPECT_EQ(s.host("POST", "/api/send/done", marshal(json::object{{"sentId", sentId}, {"outcome", "bogus"}}))
                .status,
            400);
  EXPECT_EQ(
      s.host("POST", "/api/send/done", marshal(json::object{{"sentId", sentId}, {"outcome", "cancelled"}}))
          .status,
      200);
  // The first valid report uses up the id, so a late "sent" cannot overwrite "cancelled".
  EXPECT_EQ(
      s.host("POST", "/api/send/done", marshal(json::object{{"sentId", sentId}, {"outcome", "sent"}})).status,
      404);

  json::array sent = hostList(s, "sent");
  ASSERT_EQ(sent.size(), 3u);
  // Newest first: the page's send, then "gone", then "eager".
  json::object page = sent[0].as_object(), failed = sent[1].as_object(), ok = sent[2].as_object();
  // Both offered names begin with "Ảnh/", so the row stands for one folder of that name with a
  // count of 2.
  EXPECT_EQ(str(page, "kind"), "folder");
  EXPECT_EQ(str(page, "name"), "Ảnh");
  EXPECT_EQ(str(page, "outcome"), "cancelled");
  EXPECT_EQ(test::num(page, "count"), 2);
  EXPECT_EQ(str(failed, "outcome"), "failed");
  EXPECT_FALSE(str(failed, "error").empty());
  EXPECT_EQ(str(ok, "outcome"), "sent");
  EXPECT_EQ(str(ok, "to"), "Eager");
  EXPECT_EQ(test::num(ok, "count"), 2);
  // The sum over both files: 3 bytes of "abc" and 2 of "de".
  EXPECT_EQ(test::num(ok, "size"), 5);
}

}  // namespace
}  // namespace wf
