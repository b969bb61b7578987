// Pairing by code, end to end: a device on the network asks, the host page
// (loopback) sees the request and answers, the device polls for the outcome
// and the token.
#include "core/access/pairing.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <set>
#include <thread>

#include "core/access/pairing_desk.h"
#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/json.h"
#include "core/values.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json_body.h"
#include "tests/support/sse_client.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::eventually;

using test::parsed;

// The set counts distinct codes and the flag notes a first digit of 0, so the test fails both for
// a generator stuck in part of the range and for one that draws from 1000 up or prints numbers
// unpadded.
TEST(PairCode, FourDigitsOverTheWholeRange) {
  std::set<std::string> seen;
  bool low = false;
  for (int i = 0; i < 2000; ++i) {
    std::string c = pairCode();
    ASSERT_EQ(c.size(), 4u) << c;
    for (char ch : c) ASSERT_TRUE(ch >= '0' && ch <= '9') << c;
    if (c[0] == '0') low = true;  // leading zeros are kept
    seen.insert(c);
  }
  // Uniform draws start with 0 one time in ten, so 2000 of them all missing it is practically
  // impossible.
  EXPECT_TRUE(low);
  // About 1810 distinct codes are expected from 2000 uniform draws. The bound of 1500 leaves room
  // for chance, yet a generator limited to 1000 values could not reach it.
  EXPECT_GT(seen.size(), 1500u);  // 2000 uniform draws out of 10,000 repeat rarely
}

// The rule is JavaScript's, not that of the words: the texts "no" and "0" agree because they are
// not empty, and so do an empty object and an empty array. Zero, the empty text, null and a
// missing field decline.
TEST(PairAccept, JavaScriptTruth) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"accept":true})", true}, {R"({"accept":false})", false}, {R"({"accept":1})", true},
      {R"({"accept":-0.5})", true}, {R"({"accept":0})", false},     {R"({"accept":"no"})", true},
      {R"({"accept":"0"})", true},  {R"({"accept":""})", false},    {R"({"accept":null})", false},
      {R"({"accept":{}})", true},   {R"({"accept":[]})", true},     {R"({})", false},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.body);
    ASSERT_TRUE(v.ok());
    // A reference into v, which has to stay alive until the check below is done.
    const auto& o = v->as_object();
    // A body without the field gives a null pointer, not a JSON null. The last row, an empty
    // object, takes this path and has to count as false.
    auto it = o.find("accept");
    EXPECT_EQ(jsTruthy(it == o.end() ? nullptr : &it->value()), c.want) << c.body;
  }
}

// Each test calls start() itself, because the lifetimes and the clock are fixed when the server is
// made; the other helpers use srv and need it first. device, ask, askId and poll speak from a
// device's address, while respond, pendingOnHost and hostStream play the host page. Events are
// read in order from one stream, so a test has to consume those it expects before it can check for
// silence.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  // The 60 s defaults keep requests from expiring while an ordinary test runs. With fakeTime the
  // server is given the fixture's clock, which a test moves by hand with clock.advance.
  void start(std::chrono::milliseconds lifetime = 60s, std::chrono::milliseconds retention = 60s,
             bool fakeTime = false) {
    ServerOptions opt;
    if (fakeTime) opt.clock = &clock;
    opt.pairLifetime = lifetime;
    opt.pairRetention = retention;
    srv = std::make_unique<test::TestServer>(opt);
  }

  // From the device's address (by default the guest source; 127.0.0.N for
  // other devices), as the phone app sends it.
  test::RawResponse device(const std::string& method, const std::string& target, const std::string& body = "",
                           const std::string& extra = "X-WF-Client: app\r\n",
                           const std::string& source = test::kGuestSource) {
    std::string host = source.starts_with("127.") ? "127.0.0.1" : test::kGuestTarget;
    // extra is pasted between two header lines, so every header in it must end with its own CRLF;
    // an empty text adds none. Content-Length goes out with every method, as 0 when there is no
    // body.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return test::rawExchange(host, srv->port(), req, source);
  }
  // Passing an empty extra drops the X-WF-Client header while the content type still goes out.
  test::RawResponse ask(const std::string& client, const std::string& name = "Pixel của An",
                        const std::string& os = "android", const std::string& extra = "X-WF-Client: app\r\n",
                        const std::string& source = test::kGuestSource) {
    json::object b{{"client", client}, {"name", name}, {"os", os}};
    return device("POST", "/api/pair", marshal(b), "Content-Type: application/json\r\n" + extra, source);
  }
  // Asks and returns the new request's id.
  std::string askId(const std::string& client, const std::string& name = "Pixel của An",
                    const std::string& source = test::kGuestSource) {
    // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A failed ask gives an empty id, and the caller runs on with it.
    auto r = ask(client, name, "android", "X-WF-Client: app\r\n", source);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parsed(r.body);
    return v.is_object() && v.as_object().contains("id") ? std::string(v.as_object().at("id").as_string())
                                                         : "";
  }
  // Polls leave from the guest source even for a request made from another address such as
  // 127.0.0.2. The request id and the client id are what match them to it.
  test::RawResponse poll(const std::string& id, const std::string& client) {
    return device("GET", "/api/pair/" + id + "?client=" + client);
  }
  // accept is pasted in as raw JSON, not as text: "true" sends the boolean and "1" sends the
  // number 1, which also agrees.
  test::SimpleResponse respond(const std::string& id, const std::string& accept) {
    return srv->host("POST", "/api/pair/respond", R"({"id":")" + id + R"(","accept":)" + accept + "}");
  }
  // Returns the array by value, since the parsed document it comes from is a temporary that ends
  // with the statement.
  json::array pendingOnHost() {
    auto st = srv->host("GET", "/api/state");
    EXPECT_EQ(st.status, 200);
    return parsed(st.body).as_object().at("pairs").as_array();
  }
  // Waits until the stream has joined and the server counts a host as connected. A request made
  // earlier could miss the stream, and its desktop notice would say "alone" instead of
  // "connected".
  std::unique_ptr<test::SseClient> hostStream() {
    auto s =
        std::make_unique<test::SseClient>("127.0.0.1", srv->port(), "/api/events", "", "X-WF-Client: t\r\n");
    EXPECT_EQ(s->next(), "retry: 2000");
    EXPECT_TRUE(eventually([&] { return srv->server().HostConnected(); }));
    return s;
  }
  // The next event of a stream, pings skipped.
  static std::optional<std::string> nextEvent(test::SseClient& s, int timeoutMs = 3000) {
    // A record starting with a colon is a comment in the event stream format, so it is passed
    // over. The timeout applies to each read and starts again after a ping; an empty result means
    // that nothing came in time. Tests pass 200 ms to check that the stream stays quiet.
    for (;;) {
      auto rec = s.next(timeoutMs);
      if (!rec || !rec->starts_with(":")) return rec;
    }
  }
  static std::string closedEvent(const std::string& id) {
    return "event: pair-closed\ndata: {\"id\":\"" + id + "\"}";
  }

  // Members are destroyed in reverse order, so srv goes first. Declared the other way round, the
  // server would still hold a pointer to a clock that is gone.
  test::FakeClock clock;  // outlives the server
  std::unique_ptr<test::TestServer> srv;
};

TEST_F(Pairing, DeviceAsksHostAgreesDeviceGetsTheTokenOnlyWithItsClientId) {
  start();
  auto events = hostStream();
  // Taken before the request is sent, as the lower bound for the time the server stamps on it.
  int64_t before = systemClock().wallMs();
  auto r = ask("phone-app-0001", "  Pixel của An  ");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = parsed(r.body).as_object();
  // Exactly id, code and expiresAt, so the first answer cannot carry the token or any other field
  // unnoticed.
  ASSERT_EQ(answer.size(), 3u) << r.body;
  std::string id(answer.at("id").as_string());
  std::string code(answer.at("code").as_string());
  EXPECT_TRUE(boost::regex_match(id, boost::regex("[0-9a-f]{32}"))) << id;
  EXPECT_TRUE(boost::regex_match(code, boost::regex("[0-9]{4}"))) << code;

  // The host page sees the request: the event, then the state snapshot.
  auto ev = nextEvent(*events);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->starts_with("event: pair\ndata: ")) << *ev;
  auto rec = parsed(ev->substr(std::string("event: pair\ndata: ").size())).as_object();
  // The time is read from the event and the whole record is then rebuilt around it, which pins the
  // field order, the trimmed name and the absence of further fields. The expiry is 60000 ms later,
  // the default lifetime: 5000 would give 65000.
  int64_t at = static_cast<int64_t>(rec.at("at").to_number<double>());
  EXPECT_GE(at, before);
  EXPECT_EQ(*ev, "event: pair\ndata: {\"id\":\"" + id +
                     "\",\"name\":\"Pixel của An\",\"os\":\"android\",\"ip\":\"" + test::kGuestSource +
                     "\",\"code\":\"" + code + "\",\"at\":" + std::to_string(at) +
                     ",\"expiresAt\":" + std::to_string(at + 60000) + "}");
  // The device is told the same deadline as the host page.
  EXPECT_EQ(answer.at("expiresAt").to_number<double>(), static_cast<double>(at + 60000));
  // The snapshot holds the same record as the event, byte for byte, so a page that loads late
  // shows what a connected one was sent.
  EXPECT_EQ(marshal(pendingOnHost()), "[" + ev->substr(std::string("event: pair\ndata: ").size()) + "]");
  EXPECT_EQ(srv->desktop().calls(), std::vector<std::string>{"pair|Pixel của An|" + code + "|connected"});

  // Pending: the device sees it, also by the request id alone; a poll that
  // names another device is told it does not exist.
  EXPECT_EQ(poll(id, "phone-app-0001").body, R"({"state":"pending"})");
  EXPECT_EQ(device("GET", "/api/pair/" + id).body, R"({"state":"pending"})");
  for (const auto& target : {"/api/pair/" + id + "?client=someone-else"}) {
    // The refusal has the same status and text as a poll for a request already forgotten, so the
    // answer does not reveal that the id exists.
    auto other = device("GET", target);
    EXPECT_EQ(other.status, 404) << target;
    EXPECT_EQ(other.body, R"({"error":"Yêu cầu ghép đôi đã hết hạn"})");
  }

  auto yes = respond(id, "true");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.body, R"({"ok":true})");
  // The close comes before the notice, and these reads depend on that order.
  EXPECT_EQ(nextEvent(*events), closedEvent(id));
  EXPECT_EQ(nextEvent(*events), "event: notice\ndata: {\"text\":\"Đã ghép đôi với Pixel của An\"}");
  EXPECT_EQ(marshal(pendingOnHost()), "[]");

  // The token on every poll of the device (a lost answer can be asked
  // again), the header form of the client id included; never to others.
  const std::string withToken = R"({"state":"accepted","token":")" + srv->token() + "\"}";
  EXPECT_EQ(poll(id, "phone-app-0001").body, withToken);
  EXPECT_EQ(device("GET", "/api/pair/" + id, "", "X-Client-Id: phone-app-0001\r\n").body, withToken);
  auto stranger = poll(id, "someone-else");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body.find(srv->token()), std::string::npos);

  // A second answer finds nothing to answer and sends nothing.
  auto again = respond(id, "true");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"Yêu cầu đã hết hạn"})");
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);
}

TEST_F(Pairing, DeclineEndsTheRequestWithoutNoticeOrToken) {
  start();
  auto events = hostStream();
  std::string id = askId("phone-app-0001");
  ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  EXPECT_EQ(respond(id, "false").status, 200);
  EXPECT_EQ(nextEvent(*events), closedEvent(id));
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);  // no notice
  // A declined request can still be polled, which is how the device learns the outcome.
  EXPECT_EQ(poll(id, "phone-app-0001").body, R"({"state":"declined"})");
  // Unknown ids, and ids that are not text, are answered the same.
  EXPECT_EQ(respond(std::string(32, 'a'), "true").status, 404);
  EXPECT_EQ(srv->host("POST", "/api/pair/respond", R"({"id":7,"accept":true})").status, 404);
}

TEST_F(Pairing, ExpiresThenIsForgotten) {
  // Short times let both stages pass during the test. They run in real time, so the second request
  // has to be answered within 800 ms of being made.
  start(800ms, 1500ms);
  auto events = hostStream();
  std::string waiting = askId("phone-app-0001");
  // A second address is needed because the first one already has a request waiting, and another
  // client id from there would be refused.
  std::string accepted = askId("phone-app-0002", "Pixel của An", "127.0.0.2");
  ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  ASSERT_EQ(respond(accepted, "1").status, 200);
  EXPECT_EQ(nextEvent(*events), closedEvent(accepted));
  EXPECT_TRUE(nextEvent(*events)->starts_with("event: notice\n"));

  // Nobody answers the first: it expires once, on its own timer.
  EXPECT_EQ(nextEvent(*events), closedEvent(waiting));
  EXPECT_EQ(poll(waiting, "phone-app-0001").body, R"({"state":"expired"})");
  EXPECT_EQ(marshal(pendingOnHost()), "[]");
  auto late = respond(waiting, "true");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, R"({"error":"Yêu cầu đã hết hạn"})");
  // The accepted one still hands out the token until it is forgotten.
  EXPECT_EQ(poll(accepted, "phone-app-0002").body, R"({"state":"accepted","token":")" + srv->token() + "\"}");

  for (const auto& [boundId, boundClient] :
       {std::pair{waiting, "phone-app-0001"}, std::pair{accepted, "phone-app-0002"}}) {
    // Plain locals for the lambda below, since C++17 does not let a lambda capture a structured
    // binding.
    const std::string& id = boundId;
    const char* client = boundClient;
    EXPECT_TRUE(eventually([&] { return poll(id, client).status == 404; })) << id;
    EXPECT_EQ(poll(id, client).body, R"({"error":"Yêu cầu ghép đôi đã hết hạn"})");
  }
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);  // no late notice, no second close
}

// A device (or a stranger) asking again and again within the expiry gets
// its one request back: no new request, event or notice.
TEST_F(Pairing, AskingAgainGetsTheSameRequestWithoutANewNotice) {
  start();
  auto events = hostStream();
  auto first = ask("phone-app-0001");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  for (int i = 0; i < 20; ++i) {
    auto again = ask("phone-app-0001", "Pixel mới");
    EXPECT_EQ(again.status, 200);
    // Equal bodies mean the same id, code and expiresAt, so asking again does not push the
    // deadline back.
    EXPECT_EQ(again.body, first.body);
  }
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);
  EXPECT_EQ(srv->desktop().calls().size(), 1u);
  auto pending = pendingOnHost();
  ASSERT_EQ(pending.size(), 1u);
  // The name of the first ask stays; the new one sent with the repeats is dropped.
  EXPECT_EQ(pending[0].as_object().at("name").as_string(), "Pixel của An");
}

TEST_F(Pairing, OneWaitingPerAddressAndSixteenInAllWithFewNotices) {
  // Time stands still until clock.advance, so the limit on desktop notices does not depend on how
  // fast the test runs.
  start(60s, 60s, true);
  auto events = hostStream();
  std::vector<std::string> ids;
  ids.push_back(askId("device-a-01"));
  const std::string busy = R"({"error":"Máy tính đang có nhiều yêu cầu ghép đôi. Hãy thử lại sau ít phút."})";
  // Another client id from an address that already waits: refused.
  auto sameAddress = ask("device-x-01");
  EXPECT_EQ(sameAddress.status, 429);
  EXPECT_EQ(sameAddress.body, busy);
  // src(1) is 127.0.0.2. The loop starts at 1 because the guest source already holds one place, so
  // it fills the desk to exactly kMaxPending with a different address for each request.
  auto src = [](size_t i) { return "127.0.0." + std::to_string(i + 1); };
  for (size_t i = 1; i < PairingDesk::kMaxPending; ++i)
    ids.push_back(askId("device-" + std::to_string(i) + "-01", "Máy " + std::to_string(i), src(i)));
  // A fresh address, so this refusal comes from the total and not from the limit per address.
  auto over = ask("device-d-01", "D", "android", "X-WF-Client: app\r\n", "127.0.0.200");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, busy);
  // Host pages list them oldest first.
  auto pending = pendingOnHost();
  ASSERT_EQ(pending.size(), PairingDesk::kMaxPending);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(pending[i].as_object().at("id").as_string(), ids[i]);
  // Refusals announce nothing.
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);
  // Desktop notices from all addresses together: a few per 10 s.
  EXPECT_EQ(srv->desktop().calls().size(), 4u);

  // Once one is answered there is room again; a cancelled one counts no more.
  ASSERT_EQ(respond(ids[0], "false").status, 200);
  // Takes the one place freed by the decline, which is why the next ask, from another new address,
  // is refused again.
  EXPECT_EQ(ask("device-d-01", "D", "android", "X-WF-Client: app\r\n", "127.0.0.200").status, 200);
  EXPECT_EQ(ask("device-e-01", "E", "android", "X-WF-Client: app\r\n", "127.0.0.201").status, 429);
  auto del = device("DELETE", "/api/pair/" + ids[1], "", "X-WF-Client: app\r\n", src(1));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_EQ(poll(ids[1], "device-1-01").body, R"({"state":"cancelled"})");
  // Long enough for desktop notices to be allowed again, but well short of the 60 s lifetime, so
  // the waiting requests stay.
  clock.advance(10s);
  EXPECT_EQ(ask("device-e-01", "E", "android", "X-WF-Client: app\r\n", "127.0.0.201").status, 200);
  // Five and not six: device-d was admitted before the clock moved, while the notices were used
  // up, so only device-e adds one.
  EXPECT_EQ(srv->desktop().calls().size(), 5u);
}

TEST_F(Pairing, StatusPathMethods) {
  start();
  auto events = hostStream();
  std::string id = askId("phone-app-0001");
  ASSERT_TRUE(nextEvent(*events)->starts_with("event: pair\n"));
  auto put = device("PUT", "/api/pair/" + id);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, R"({"error":"Phương thức không hỗ trợ"})");
  // Cancelling twice, or an id nobody knows: always ok, one close only.
  for (const std::string& target : {id, id, std::string(32, '0')}) {
    auto r = device("DELETE", "/api/pair/" + target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  // The PUT before left the request open: the first event after it is the close caused by the
  // cancel.
  EXPECT_EQ(nextEvent(*events), closedEvent(id));
  EXPECT_EQ(nextEvent(*events, 200), std::nullopt);
  EXPECT_EQ(respond(id, "true").status, 404);
}

TEST_F(Pairing, RequestFieldsAreCleanedOrRefused) {
  start();
  const std::string iphoneUA = "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)\r\n";
  // Client ids of 7 characters are refused and of 8 admitted, and a longer one is cut instead of
  // refused. Names are cut to 40 characters, and a blank or missing one becomes "Thiết bị".
  struct Case {
    std::string body;
    std::string ua;
    int status;
    std::string name, os;  // as the host sees them when admitted
  } cases[] = {
      {R"({"name":"X","os":"mac"})", "", 400, "", ""},
      {R"({"client":"abc1234","name":"X"})", "", 400, "", ""},    // 7 characters
      {R"({"client":"abc.12345","name":"X"})", "", 400, "", ""},  // a dot
      {R"({"client":null})", "", 400, "", ""},
      {R"(["client","abcd1234"])", "", 400, "", ""},             // not an object
      {R"({"client":12345678})", "", 200, "Thiết bị", "other"},  // a number reads as its digits
      {R"({"client":")" + std::string(70, 'z') + R"("})", "", 200, "Thiết bị", "other"},  // cut to 64
      {R"({"client":"abcd1234","name":"   "})", "", 200, "Thiết bị", "other"},
      {R"({"client":"abcd1234","name":")" + std::string(50, 'n') + R"("})", "", 200, std::string(40, 'n'),
       "other"},
      {R"({"client":"abcd1234","name":")" + std::string(45, 'x') + "ệ" + R"("})", "", 200,
       std::string(40, 'x'), "other"},
      {R"({"client":"abcd1234","name":"Máy An","os":"linux"})", iphoneUA, 200, "Máy An", "iphone"},
      {R"({"client":"abcd1234","name":"iPad của Bình","os":"LINUX"})", "", 200, "iPad của Bình", "ipad"},
      {R"({"client":"abcd1234","name":"iPad của Bình","os":"windows"})", iphoneUA, 200, "iPad của Bình",
       "windows"},
  };
  for (const auto& c : cases) {
    auto r =
        device("POST", "/api/pair", c.body, "X-WF-Client: app\r\nContent-Type: application/json\r\n" + c.ua);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      // All refusals share one text, whichever rule the client id broke, and leave nothing
      // waiting.
      EXPECT_EQ(r.body, R"({"error":"Thiếu mã thiết bị"})") << c.body;
      EXPECT_EQ(marshal(pendingOnHost()), "[]") << c.body;
      continue;
    }
    auto pending = pendingOnHost();
    ASSERT_EQ(pending.size(), 1u) << c.body;
    const auto& p = pending[0].as_object();
    EXPECT_EQ(p.at("name").as_string(), c.name) << c.body;
    // A given "windows" stands even against an iPhone user agent, while "linux" in either case
    // gives way to a better hint: the user agent in one row, the iPad in the name in the other.
    // With no hint at all the result is "other".
    EXPECT_EQ(p.at("os").as_string(), c.os) << c.body;
    // Clears the desk for the next row. The rows share one address, so a request left waiting
    // would be handed back to the same client id, or get another id refused with 429.
    EXPECT_EQ(device("DELETE", "/api/pair/" + std::string(p.at("id").as_string())).status, 200);
  }
  // Without the client header the request never reaches pairing.
  auto bare = ask("abcd1234", "X", "mac", "");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(marshal(pendingOnHost()), "[]");
}

TEST_F(Pairing, DesktopIsToldWhetherAHostPageShowsTheRequest) {
  start();
  auto r = ask("phone-app-0001", "iPhone của Bình", "iphone");
  ASSERT_EQ(r.status, 200);
  std::string code1(parsed(r.body).as_object().at("code").as_string());
  {
    // The stream lives only in this block. The first ask came before it and counts as "alone", the
    // second falls inside it and counts as "connected".
    auto events = hostStream();
    // Sent from another address because the first request is still waiting at the guest source.
    r = ask("phone-app-0002", "Pixel", "android", "X-WF-Client: app\r\n", "127.0.0.2");
    ASSERT_EQ(r.status, 200);
  }
  std::string code2(parsed(r.body).as_object().at("code").as_string());
  EXPECT_EQ(srv->desktop().calls(), (std::vector<std::string>{"pair|iPhone của Bình|" + code1 + "|alone",
                                                              "pair|Pixel|" + code2 + "|connected"}));
  // What the console notifier shows for the first of them.
  auto [title, body] = PairNotice("iPhone của Bình", code1);
  EXPECT_EQ(title, "iPhone của Bình muốn ghép đôi với máy này");
  EXPECT_EQ(body,
            "Mã " + code1 + " · kiểm tra mã giống trên iPhone của Bình rồi bấm Đồng ý trong cửa sổ Wayfern");
}

}  // namespace
}  // namespace wf
