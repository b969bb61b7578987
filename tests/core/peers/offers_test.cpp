// The receiving side of the peer protocol against a real server: offers and
// the host's decision, sessions and the per-file uploads inside them.
#include "core/peers/offers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/json.h"
#include "core/net/fd_flags.h"
#include "core/peers/discovery.h"
#include "core/peers/offer_desk.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::num;
using test::obj;
using test::str;

using test::slurp;

// A peer talks from loopback without the page's client header, its bodies
// typed as JSON.
test::SimpleResponse peer(test::TestServer& s, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  return test::request(method, "127.0.0.1", s.port(), target, body, {{"Content-Type", "application/json"}});
}

// Lets the event stream register before the test relies on it.
void waitForHost(test::TestServer& s) {
  (void)test::eventually([&] { return s.server().HostConnected(); });
}

// The second file has size 0, which gives the tests an upload that needs no bytes. The sizes add
// up to 3.
constexpr const char* kTwoFiles = R"({"from":{"id":"peer-1","name":"Laptop","os":"linux","port":1234},)"
                                  R"("files":[{"name":"a.txt","size":3},{"name":"empty.txt","size":0}]})";

TEST(PeerOffer, HostAcceptsThenFilesArriveAndCloseTheSession) {
  test::TestServer s;
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  waitForHost(s);
  auto pending =
      std::async(std::launch::async, [&] { return peer(s, "POST", "/api/peer/offer", kTwoFiles); });

  auto offerEv = events.waitFor("offer", [](const std::string&) { return true; });
  ASSERT_TRUE(offerEv);
  json::object pub = obj(offerEv->data);
  std::string offerId = str(pub, "id");
  EXPECT_EQ(offerId.size(), 16u);
  EXPECT_EQ(num(pub, "expiresAt") - num(pub, "at"), 60000);
  EXPECT_EQ(num(pub, "totalSize"), 3);
  EXPECT_EQ(marshal(pub.at("from")), R"({"id":"peer-1","name":"Laptop","os":"linux"})");
  EXPECT_EQ(marshal(pub.at("secure")), R"("plain")");  // plain HTTP, as an older core offers
  EXPECT_EQ(marshal(pub.at("files")), R"([{"name":"a.txt","size":3},{"name":"empty.txt","size":0}])");
  // The pending offer is part of the host's state snapshot.
  EXPECT_NE(s.host("GET", "/api/state").body.find(offerId), std::string::npos);
  auto calls = s.desktop().calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "offer|Laptop|2 tệp, 3 B|connected");
  // The sender is now a known peer at the address it offered from.
  auto known = s.server().discovery().peer("peer-1");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->IP, "127.0.0.1");
  EXPECT_EQ(known->Port, 1234);

  // Any non-empty text is a yes, "false" included.
  auto ok = s.host("POST", "/api/offer/respond", R"({"offerId":")" + offerId + R"(","accept":"false"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  auto answer = pending.get();
  ASSERT_EQ(answer.status, 200);
  json::object a = obj(answer.body);
  std::string session = str(a, "session");
  EXPECT_EQ(answer.body, R"({"accepted":true,"session":")" + session + "\"}");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_TRUE(events.waitFor("offer-closed",
                             [&](const std::string& d) { return d == R"({"id":")" + offerId + "\"}"; }));
  auto again = s.host("POST", "/api/offer/respond", R"({"offerId":")" + offerId + R"(","accept":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"Yêu cầu đã hết hạn"})");

  // The empty file is in place as soon as it starts.
  auto empty = peer(s, "POST", "/api/peer/uploads?session=" + session + "&index=1", R"({"lastModified":0})");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(obj(empty.body).at("done").as_bool());
  EXPECT_EQ(num(obj(empty.body), "saved"), 0);

  // Starting the same index twice resumes the same upload.
  auto first = peer(s, "POST", "/api/peer/uploads?session=" + session + "&index=0", R"({"lastModified":0})");
  auto second = peer(s, "POST", "/api/peer/uploads?session=" + session + "&index=0", "{}");
  ASSERT_EQ(first.status, 200);
  std::string up = str(obj(first.body), "id");
  EXPECT_EQ(str(obj(second.body), "id"), up);
  EXPECT_EQ(str(obj(first.body), "name"), "a.txt");

  // Per-upload requests must carry the session.
  EXPECT_EQ(peer(s, "GET", "/api/peer/uploads/" + up).status, 404);
  EXPECT_EQ(peer(s, "GET", "/api/peer/uploads/" + up + "?session=other").status, 404);
  auto st = peer(s, "GET", "/api/peer/uploads/" + up + "/ignored?session=" + session);
  EXPECT_EQ(st.status, 200);

  auto bytes = peer(s, "POST", "/api/peer/uploads/" + up + "?offset=0&session=" + session, "abc");
  ASSERT_EQ(bytes.status, 200) << bytes.body;
  EXPECT_TRUE(obj(bytes.body).at("done").as_bool());
  EXPECT_EQ(slurp(s.saveDir() + "/a.txt"), "abc");
  EXPECT_TRUE(std::filesystem::exists(s.saveDir() + "/empty.txt"));

  // Every offered file arrived: the session is closed for new starts.
  auto late = peer(s, "POST", "/api/peer/uploads?session=" + session + "&index=0", "{}");
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, R"({"error":"Phiên gửi không hợp lệ hoặc đã hết hạn"})");
}

TEST(PeerOffer, DeclineTimeoutAndAbandon) {
  // Declared before the server, which keeps a pointer to it through the options; the clock
  // therefore outlives the server.
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  test::TestServer s(opt);
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  waitForHost(s);

  // Declined: any falsy "accept".
  std::string declined;
  {
    // Each block owns its pending request, so one offer is fully settled before the next is made.
    auto pending =
        std::async(std::launch::async, [&] { return peer(s, "POST", "/api/peer/offer", kTwoFiles); });
    auto ev = events.waitFor("offer", [](const std::string&) { return true; });
    ASSERT_TRUE(ev);
    declined = str(obj(ev->data), "id");
    EXPECT_EQ(s.host("POST", "/api/offer/respond", R"({"offerId":")" + declined + R"(","accept":0})").status,
              200);
    // A refusal is an ordinary answer that carries a reason, which tells "declined" from the
    // "timeout" below.
    EXPECT_EQ(pending.get().body, R"({"accepted":false,"reason":"declined"})");
  }
  // Nobody answers: refused by the timer, and the host's late answer is too late.
  {
    auto pending =
        std::async(std::launch::async, [&] { return peer(s, "POST", "/api/peer/offer", kTwoFiles); });
    // Only an id other than the declined one counts, so the first block's offer event cannot be
    // taken for this one.
    auto ev = events.waitFor("offer", [&](const std::string& d) { return str(obj(d), "id") != declined; });
    ASSERT_TRUE(ev);
    std::string id = str(obj(ev->data), "id");
    // Moves the fake clock by exactly the configured timeout, so the timer fires without a real
    // wait. It has to come after the offer event, when the offer's deadline is known to be set.
    clock.advance(opt.offerTimeout);
    EXPECT_EQ(pending.get().body, R"({"accepted":false,"reason":"timeout"})");
    EXPECT_TRUE(events.waitFor("offer-closed",
                               [&](const std::string& d) { return d.find(id) != std::string::npos; }));
    EXPECT_EQ(s.host("POST", "/api/offer/respond", R"({"offerId":")" + id + R"(","accept":true})").status,
              404);
  }
  // The sender hangs up while waiting: the offer closes at once.
  {
    // A plain socket is used because the test must close the connection in the middle of the wait,
    // before any response has been read.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string body = kTwoFiles;
    std::string req =
        "POST /api/peer/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // The whole request has to go out in one call; a partial body would leave the server waiting
    // for more, and no offer would be made.
    ASSERT_EQ(::send(fd, req.data(), req.size(), wf::net::kSendFlags), static_cast<ssize_t>(req.size()));
    size_t before = events.events().size();
    (void)test::eventually([&] { return events.events().size() > before; });
    std::string id;
    // Every match overwrites id, so it ends as the newest offer, not one of the two from the
    // blocks above.
    for (const auto& e : events.events())
      if (e.name == "offer") id = str(obj(e.data), "id");
    ::close(fd);
    // The clock stands still in this block, so the offer timeout cannot be what closes the offer;
    // the hang-up is. The 250 ms are real time and bound how long the server may take to notice
    // it.
    EXPECT_TRUE(events.waitFor(
        "offer-closed", [&](const std::string& d) { return d.find(id) != std::string::npos; }, 250ms));
  }
}

// An offer as raw bytes from a source address, with the given body type.
test::RawResponse offerFrom(test::TestServer& s, const std::string& source, const std::string& type,
                            int timeoutMs = 5000) {
  // Loopback sources have to connect to a loopback address, while the guest source goes to the
  // test network's target.
  std::string target = source.starts_with("127.") ? "127.0.0.1" : test::kGuestTarget;
  // The sender calls itself by its source address, which lets a test find the offer of a given
  // address in the state snapshot.
  std::string body =
      R"({"from":{"id":"p-)" + source + R"(","name":")" + source + R"("},"files":[{"name":"a","size":1}]})";
  // Written by hand so that the content type can be chosen freely, including the types a web form
  // can send.
  std::string req = "POST /api/peer/offer HTTP/1.1\r\nHost: " + target + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return test::rawExchange(target, s.port(), req, source, timeoutMs);
}

// Reads the host's own state, so it counts offers still waiting for an answer and drops as they
// are settled.
size_t pendingOffers(test::TestServer& s) {
  return obj(s.host("GET", "/api/state").body).at("offers").as_array().size();
}

// Counts over the whole run of the server: an answered offer keeps its notice in the count, unlike
// in pendingOffers.
size_t offerNotices(test::TestServer& s) {
  auto calls = s.desktop().calls();
  return static_cast<size_t>(
      std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("offer|"); }));
}

// A device on the LAN, or a web page posting a form, cannot pile up offers,
// threads and notices.
TEST(PeerOffer, PendingOffersAreCappedPerAddressAndInAll) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  test::TestServer s(opt);
  // A page can send text/plain without asking first: refused before anything is kept.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"})
    EXPECT_EQ(offerFrom(s, test::kGuestSource, type).status, 415) << type;

  std::vector<std::future<test::RawResponse>> waiting;
  waiting.push_back(std::async(std::launch::async,
                               [&] { return offerFrom(s, test::kGuestSource, "application/json", 20000); }));
  ASSERT_TRUE(test::eventually([&] { return pendingOffers(s) == 1; }));
  for (int i = 1; i < 200; ++i) {
    auto r = offerFrom(s, test::kGuestSource, "application/json");
    ASSERT_EQ(r.status, 429) << i << " " << r.body;
  }
  EXPECT_EQ(pendingOffers(s), 1u);

  // Declines the pending offer from that address (the sender names itself so).
  auto decline = [&](const std::string& source) {
    json::array offers = obj(s.host("GET", "/api/state").body).at("offers").as_array();
    for (const auto& o : offers) {
      if (o.as_object().at("from").as_object().at("name").as_string() != source) continue;
      std::string id(o.as_object().at("id").as_string());
      return s.host("POST", "/api/offer/respond", R"({"offerId":")" + id + R"(","accept":false})").status;
    }
    return 0;
  };
  // The places are shared: it takes 32 addresses to hold them all, and
  // offers from all addresses together keep to their rate (10 in 10 s).
  std::vector<std::string> sources;
  for (int i = 2; i <= static_cast<int>(OfferDesk::kMaxPending); ++i)
    sources.push_back("127.0.0." + std::to_string(i));
  size_t sent = 1;
  for (const auto& src : sources) {
    if (sent % OfferDesk::kOffersPerWindow == 0) {
      // The rate holds the next one back until its window has passed.
      EXPECT_EQ(offerFrom(s, "127.0.0.200", "application/json").status, 429);
      clock.advance(OfferDesk::kOfferWindow);
    }
    waiting.push_back(
        std::async(std::launch::async, [&s, src] { return offerFrom(s, src, "application/json", 20000); }));
    ++sent;
    ASSERT_TRUE(test::eventually([&] { return pendingOffers(s) == sent; })) << src;
  }
  clock.advance(OfferDesk::kOfferWindow);
  auto over = offerFrom(s, "127.0.0.201", "application/json; charset=utf-8");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body,
            R"({"error":"Máy này đang có quá nhiều yêu cầu gửi tệp chờ trả lời, hãy thử lại sau"})");
  // Desktop notices: 4 in 10 s from all addresses (10, 10, 10 and 2 offers
  // came in four windows).
  EXPECT_EQ(offerNotices(s), 4u + 4u + 4u + 2u);

  // Declined, an address may offer again at once; its notice comes once its
  // last one is 5 s old, not for each offer.
  auto reoffer = [&] {
    EXPECT_EQ(decline(test::kGuestSource), 200);
    EXPECT_EQ(waiting[0].get().status, 200);
    waiting[0] = std::async(std::launch::async,
                            [&] { return offerFrom(s, test::kGuestSource, "application/json", 20000); });
    EXPECT_TRUE(test::eventually([&] { return pendingOffers(s) == OfferDesk::kMaxPending; }));
  };
  reoffer();
  EXPECT_EQ(offerNotices(s), 15u);
  reoffer();
  EXPECT_EQ(offerNotices(s), 15u);
  EXPECT_EQ(decline(test::kGuestSource), 200);
  for (const auto& src : sources) EXPECT_EQ(decline(src), 200) << src;
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

// A sender that hangs up on its offer (a cancel) waits before its next one,
// so an offer-and-cancel loop cannot flood the host pages; other addresses
// are not held back.
TEST(PeerOffer, AnAddressThatCancelsWaitsBeforeItsNextOffer) {
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  test::TestServer s(opt);
  auto cancelFrom = [&](const std::string& src) {
    // The answer never comes: the client gives up after a moment.
    (void)offerFrom(s, src, "application/json", 300);
    return test::eventually([&] { return pendingOffers(s) == 0; });
  };
  ASSERT_TRUE(test::eventually([&] {
    // The offer must have been pending, then cancelled.
    return cancelFrom("127.0.0.7");
  }));
  EXPECT_EQ(offerFrom(s, "127.0.0.7", "application/json").status, 429);
  clock.advance(OfferDesk::kCancelBackoff - 1s);
  EXPECT_EQ(offerFrom(s, "127.0.0.7", "application/json").status, 429);
  // Another address is not held back.
  auto other =
      std::async(std::launch::async, [&] { return offerFrom(s, "127.0.0.8", "application/json", 20000); });
  ASSERT_TRUE(test::eventually([&] { return pendingOffers(s) == 1; }));
  clock.advance(1s);
  auto again =
      std::async(std::launch::async, [&] { return offerFrom(s, "127.0.0.7", "application/json", 20000); });
  ASSERT_TRUE(test::eventually([&] { return pendingOffers(s) == 2; }));
  clock.advance(opt.offerTimeout);
  EXPECT_EQ(other.get().status, 200);
  EXPECT_EQ(again.get().status, 200);
}

// However many files an offer has, the "offer" event carries the count, the
// total and the first ones; the page asks for the rest.
TEST(PeerOffer, OfferEventCarriesABoundedSummary) {
  test::TestServer s;
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  waitForHost(s);
  std::string files;
  for (size_t i = 0; i < kMaxOfferFiles + 10; ++i)
    files += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(.txt","size":2})";
  std::string body = R"({"from":{"id":"peer-9","name":"Nhiều"},"files":[)" + files + "]}";
  auto pending = std::async(std::launch::async, [&] { return peer(s, "POST", "/api/peer/offer", body); });
  auto ev = events.waitFor("offer", [](const std::string&) { return true; });
  ASSERT_TRUE(ev);
  json::object pub = obj(ev->data);
  EXPECT_EQ(num(pub, "count"), kMaxOfferFiles);
  EXPECT_EQ(num(pub, "totalSize"), 2.0 * kMaxOfferFiles);
  const auto& first = pub.at("files").as_array();
  ASSERT_EQ(first.size(), kOfferSummaryFiles);
  EXPECT_EQ(marshal(first.back()), R"({"name":"f49.txt","size":2})");
  EXPECT_LT(ev->data.size(), 4096u);
  EXPECT_EQ(s.desktop().calls().back(), "offer|Nhiều|5.000 tệp, 10 KB|connected");
  // The whole list, for the host alone.
  std::string id = str(pub, "id");
  auto all = s.host("GET", "/api/offer/" + id + "/files");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(obj(all.body).at("files").as_array().size(), kMaxOfferFiles);
  EXPECT_EQ(s.guest("GET", "/api/offer/" + id + "/files").status, 404);
  EXPECT_EQ(s.host("POST", "/api/offer/respond", R"({"offerId":")" + id + R"(","accept":false})").status,
            200);
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(s.host("GET", "/api/offer/" + id + "/files").status, 404);
}

TEST(PeerOffer, AutoAcceptAnswersAtOnceWithANotice) {
  test::TestServer s({}, [](Config& c) { c.AutoAccept = true; });
  test::SseClient events("127.0.0.1", s.port(), "/api/events");
  waitForHost(s);
  // Called directly, without a second thread, because no host decision is needed. The sender gives
  // only an id, so the peer checks at the end show the defaults for name, OS and port.
  auto r = peer(s, "POST", "/api/peer/offer", R"({"from":{"id":"only-id"},"files":[{"name":"x","size":3}]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(obj(r.body).at("accepted").as_bool());
  EXPECT_TRUE(events.waitFor(
      "notice", [](const std::string& d) { return d == R"({"text":"Đang nhận 1 tệp từ Máy tính"})"; }));
  // Neither the page nor the desktop may be asked: automatic acceptance leaves a text notice as
  // the only sign.
  for (const auto& e : events.events()) EXPECT_NE(e.name, "offer");
  for (const auto& c : s.desktop().calls()) EXPECT_FALSE(c.starts_with("offer|"));
  auto p = s.server().discovery().peer("only-id");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Máy tính");
  EXPECT_EQ(p->OS, "other");
  EXPECT_EQ(p->Port, 47777);
}

TEST(PeerOffer, MalformedOffersAreRefused) {
  test::TestServer s({}, [](Config& c) { c.AutoAccept = true; });
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({"from":{"id":""},"files":[{"name":"a","size":1}]})", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {R"({"from":{"id":0},"files":[{"name":"a","size":1}]})", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {R"({"from":{"id":"p"},"files":[]})", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {R"({"from":{"id":"p"},"files":{"name":"a"}})", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {R"({"from":"p","files":[{"name":"a","size":1}]})", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {"", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {"[1]", 400, R"({"error":"Yêu cầu không hợp lệ"})"},
      {"{", 400, R"({"error":"JSON không hợp lệ"})"},
      // 2^32 + 1 would reach port 1 once truncated to 16 bits.
      {R"({"from":{"id":"p","port":4294967297},"files":[{"name":"a","size":1}]})", 400,
       R"({"error":"Yêu cầu không hợp lệ"})"},
      {R"({"from":{"id":"p","port":65536},"files":[{"name":"a","size":1}]})", 400,
       R"({"error":"Yêu cầu không hợp lệ"})"},
      // No one else speaks as this computer (the test server's own id).
      {R"({"from":{"id":"11111111-2222-4333-8444-555555555555"},"files":[{"name":"a","size":1}]})", 400,
       R"({"error":"Yêu cầu không hợp lệ"})"},
      // One file's folder outside the sent folder refuses the whole offer.
      {R"({"from":{"id":"p"},"files":[{"name":"a","size":1,"dir":"Trip"},{"name":"b","dir":"Trip/../.."}]})",
       400, R"({"error":"Đường dẫn thư mục có phần rỗng, \".\" hoặc \"..\""})"},
      {R"({"from":{"id":"p"},"files":[{"name":"a","size":1,"dir":"/etc"}]})", 400,
       R"({"error":"Đường dẫn thư mục phải là đường dẫn tương đối"})"},
  };
  for (const auto& c : cases) {
    auto r = peer(s, "POST", "/api/peer/offer", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Nothing offered validly, so nobody was recorded as a peer.
  EXPECT_TRUE(s.server().discovery().list().empty());
  // Any truthy id will do: a number or an object.
  EXPECT_EQ(peer(s, "POST", "/api/peer/offer", R"({"from":{"id":7},"files":[1]})").status, 200);
  EXPECT_EQ(peer(s, "GET", "/api/peer/uploads").status, 405);
  EXPECT_EQ(peer(s, "DELETE", "/api/peer/uploads/").status, 405);
}

TEST(PeerOffer, FilesOfASessionByIndex) {
  test::TestServer s({}, [](Config& c) { c.AutoAccept = true; });
  std::string files =
      R"([{"name":"a/b.txt","size":"12"},"plain",{"name":"neg","size":-5},{"name":"frac","size":1.5})";
  for (int i = 4; i < 5001; ++i) files += R"(,{"name":"f)" + std::to_string(i) + R"(","size":1})";
  files += "]";
  auto r = peer(s, "POST", "/api/peer/offer", R"({"from":{"id":"p"},"files":)" + files + "}");
  std::string session = str(obj(r.body), "session");
  ASSERT_FALSE(session.empty());
  auto start = [&](const std::string& index) {
    return peer(s, "POST", "/api/peer/uploads?session=" + session + index, "{}");
  };
  // No index starts file 0; a text size counts as its number.
  auto f0 = obj(start("").body);
  EXPECT_EQ(num(f0, "size"), 12);
  EXPECT_EQ(str(f0, "name").find('/'), std::string::npos);
  // A file element that is not an object: the fallback name, size 0 (done at once).
  auto f1 = obj(start("&index=1").body);
  EXPECT_EQ(num(f1, "size"), 0);
  EXPECT_FALSE(str(f1, "name").empty());
  // A file received whole is not received again, however often it is asked.
  for (int i = 0; i < 3; ++i) {
    auto again = start("&index=1");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"Tệp này đã được nhận xong"})");
  }
  EXPECT_EQ(num(obj(start("&index=2").body), "size"), 0);
  auto frac = start("&index=3");
  EXPECT_EQ(frac.status, 400);
  EXPECT_EQ(frac.body, R"({"error":"Kích thước tệp không hợp lệ"})");
  EXPECT_EQ(start("&index=4999").status, 200);
  for (const char* bad : {"&index=5000", "&index=-1", "&index=1.5", "&index=x"})
    EXPECT_EQ(start(bad).status, 403) << bad;
  EXPECT_EQ(peer(s, "POST", "/api/peer/uploads?session=nope&index=0", "{}").status, 403);
}

TEST(PeerOffer, IdleSessionsExpire) {
  test::FakeClock clock;
  ServerOptions opt;
  opt.clock = &clock;
  test::TestServer s(opt, [](Config& c) { c.AutoAccept = true; });
  // No bytes of this 5-byte file are ever sent, so the session cannot close by completion, and
  // only time can end it.
  auto r = peer(s, "POST", "/api/peer/offer", R"({"from":{"id":"p"},"files":[{"name":"a","size":5}]})");
  std::string session = str(obj(r.body), "session");
  EXPECT_EQ(peer(s, "POST", "/api/peer/uploads?session=" + session, "{}").status, 200);
  // After 5 hours the session still takes a start. The next request comes 7 hours after that one
  // and is refused. The exact limit is not pinned by these two steps.
  clock.advance(5h);
  EXPECT_EQ(peer(s, "POST", "/api/peer/uploads?session=" + session, "{}").status, 200);
  clock.advance(7h);
  EXPECT_EQ(peer(s, "POST", "/api/peer/uploads?session=" + session, "{}").status, 403);
}

}  // namespace
}  // namespace wf
