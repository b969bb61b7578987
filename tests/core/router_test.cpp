// Routing and access control: the decision list from loopback and from a
// guest address, and the JSON body rules.
#include <gtest/gtest.h>

#include "core/hub/server.h"
#include "core/json.h"
#include "core/net/presence.h"
#include "core/net/tls.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

TEST(Access, HostHeader) {
  struct Case {
    std::string host;
    bool loopback;
    bool allowed;
  } cases[] = {
      {"", true, true},
      {"localhost:47777", true, true},
      {"LOCALHOST", true, true},
      {"127.0.0.1:47777", true, true},
      {"[::1]:47777", true, true},
      {"studio", true, true},
      {"Studio.local:47777", true, true},
      {"evil.local", true, false},  // a rebinding page must not get the host role
      {"192.168.1.20:47777", true, false},
      {"evil.com", true, false},
      {"localhost.evil.com", true, false},
      {"192.168.1.20:47777", false, true},
      {"anything.local", false, true},
      {"[fe80::1]:47777", false, true},
      {"STUDIO", false, true},
      {"evil.com:47777", false, false},
      {"notlocalhost", false, false},
      {"1.2.3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostHeaderAllowed(c.host, c.loopback, "Studio"), c.allowed)
        << c.host << " loopback=" << c.loopback;
  }
}

// An IPv4 address mapped into IPv6 must come out in its plain form, without brackets or port, so
// that one device has one spelling whichever socket accepted it.
TEST(Access, AddressesTokensAndCookies) {
  EXPECT_EQ(remoteIP("[::ffff:10.0.0.5]:51000"), "10.0.0.5");
  EXPECT_EQ(remoteIP("192.168.1.2:4000"), "192.168.1.2");
  EXPECT_EQ(remoteIP("[::1]:80"), "::1");
  EXPECT_TRUE(isLoopbackIP("127.8.9.1"));
  EXPECT_TRUE(isLoopbackIP("::1"));
  EXPECT_FALSE(isLoopbackIP("10.0.0.1"));
  EXPECT_FALSE(isLoopbackIP("nonsense"));
  EXPECT_TRUE(tokenMatches("abc", "abc"));
  EXPECT_FALSE(tokenMatches("abd", "abc"));
  EXPECT_FALSE(tokenMatches("ab", "abc"));
  EXPECT_FALSE(tokenMatches("", ""));  // an empty configured token admits nobody
  net::Headers h;
  // Two rules in one header: the first of two cookies with the same name wins, and its value is
  // decoded, %63 to "c" and "+" to a space, giving "abcd e".
  h.add("Cookie", "a=1; wf_k=ab%63d+e; wf_k=second");
  EXPECT_EQ(cookieValue(h, "wf_k"), "abcd e");
  EXPECT_EQ(cookieValue(h, "none"), "");
}

// GoogleTest builds a new fixture for each test, so every test has its own server and no settings
// or guests carry over.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the guest requests are not tried
    // without the network.
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  }
  test::TestServer srv;
};

// A hostile site must not show the host page, or any answer, in a frame.
TEST_F(Routing, EveryAnswerRefusesFraming) {
  struct Case {
    const char* what = nullptr;
    net::Headers headers;
  } cases[] = {
      {"page", srv.host("GET", "/", "", {}).headers},
      {"json", srv.guestRaw("GET /api/info HTTP/1.1\r\nHost: 10.213.0.1\r\n\r\n").headers},
      {"401", srv.guestRaw("GET /api/state HTTP/1.1\r\nHost: 10.213.0.1\r\n\r\n").headers},
      {"404", srv.host("GET", "/nothing.js", "", {}).headers},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.headers.get("X-Frame-Options"), "DENY") << c.what;
    // Comparing the whole list of values also fails if the header is sent twice, which get alone
    // might not show.
    EXPECT_EQ(c.headers.values("Content-Security-Policy"), std::vector<std::string>{"frame-ancestors 'none'"})
        << c.what;
  }
}

TEST_F(Routing, InfoDocumentHasItsKeysInOrder) {
  auto r = srv.host("GET", "/api/info", "", {});
  EXPECT_EQ(r.status, 200);
  // The body is compared as text, so key order and spacing count. Port and fingerprint are read
  // from the running server.
  EXPECT_EQ(r.body,
            "{\"app\":\"wayfern\",\"version\":\"2.0.0\",\"id\":\"11111111-2222-4333-8444-555555555555\","
            "\"name\":\"Studio\",\"os\":\"linux\",\"port\":" +
                std::to_string(srv.port()) + ",\"fp\":\"" + srv.server().tls().fingerprint() + "\"}");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
}

TEST_F(Routing, DecisionListFromLoopback) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/info", {{"Host", "evil.com"}}, 403, R"({"error":"Host không hợp lệ"})"},
      {"GET", "/nope.js", {}, 404, R"({"error":"Không tìm thấy"})"},
      {"GET", "/api", {}, 404, R"({"error":"Không tìm thấy"})"},
      {"HEAD", "/", {}, 200, ""},  // a read: no X-WF-Client needed
      {"POST", "/api/settings", {}, 403, R"({"error":"Thiếu header X-WF-Client"})"},
      {"GET", "/api/unknown", {}, 404, R"({"error":"Không tìm thấy"})"},
      {"GET", "/api/info", {{"X-WF-Token", "wrong"}}, 200, ""},
      {"GET", "/api/state?k=wrong", {}, 200, ""},  // loopback is host whatever token it carries
      {"POST", "/api/pair", {}, 403, R"({"error":"Thiếu header X-WF-Client"})"},
  };
  for (const auto& c : cases) {
    // Sent with just the headers of the row, so a POST without X-WF-Client really lacks it and
    // gets its 403.
    auto r = test::request(c.method, "127.0.0.1", srv.port(), c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // An empty body in a row means "not compared", not "must be empty".
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
  auto idx = srv.host("GET", "/", "", {});
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.headers.get("Cache-Control"), "no-cache");
  EXPECT_NE(idx.body.find("<html"), std::string::npos);
}

TEST_F(Routing, DecisionListFromAGuest) {
  const std::string tok = srv.token();
  // Adds neither token nor client id, so each call spells out what it carries. Every line in extra
  // must end in \r\n, because the last \r\n closes the header block.
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return srv.guestRaw("GET " + target + " HTTP/1.1\r\nHost: 10.213.0.1\r\n" + extra + "\r\n");
  };
  EXPECT_EQ(get("/api/state?client=guest-0001").status, 401);
  EXPECT_EQ(get("/api/state?client=guest-0001").body,
            R"({"error":"Thiếu mã kết nối. Hãy quét lại mã QR trên máy tính."})");
  EXPECT_EQ(get("/api/state?client=guest-0001&k=" + tok).status, 200);
  // The header comes first: an empty header falls back to k, a wrong one does not.
  EXPECT_EQ(get("/api/state?client=guest-0001&k=" + tok, "X-WF-Token: \r\n").status, 200);
  EXPECT_EQ(get("/api/state?client=guest-0001&k=" + tok, "X-WF-Token: nope\r\n").status, 401);
  // The cookie value is decoded before the comparison.
  std::string escaped = "%" + std::string("30") + tok.substr(1);
  // %30 decodes to "0", so this passes only while the test token begins with "0".
  EXPECT_EQ(get("/api/state?client=guest-0001", "Cookie: wf_k=" + escaped + "\r\n").status, 200);
  // With the token accepted, the missing id is the next thing refused: 400, where the same request
  // without a token gets 401.
  EXPECT_EQ(get("/api/state?k=" + tok).status, 400);
  EXPECT_EQ(get("/api/state?k=" + tok).body, R"({"error":"Thiếu mã thiết bị"})");
  EXPECT_EQ(get("/api/state?client=short&k=" + tok).status, 400);
  EXPECT_EQ(get("/api/info", "").status, 200);
  EXPECT_EQ(get("/api/nothing?client=guest-0001&k=" + tok).status, 404);
  // A LAN Host check: any name but .local, an address or the computer's own is refused.
  auto evil = srv.guestRaw("GET /api/info HTTP/1.1\r\nHost: evil.com\r\n\r\n");
  // The Host check comes before the route, so even the public info document is refused.
  EXPECT_EQ(evil.status, 403);
  // Pairing paths in upper case are not pairing paths: they need a role.
  EXPECT_EQ(get("/api/pair/0123456789ABCDEF0123456789ABCDEF").status, 401);
  auto post = srv.guestRaw("DELETE /api/outbox/abc?client=guest-0001&k=" + tok +
                           " HTTP/1.1\r\nHost: 10.213.0.1\r\nContent-Length: 0\r\n\r\n");
  // Token and id are valid here; what is missing is X-WF-Client, which a guest's DELETE needs too.
  EXPECT_EQ(post.status, 403);
  auto st = get("/api/state?client=guest-0001&k=" + tok);
  auto v = parseJSON(st.body);
  // Must be an ASSERT: the next line dereferences v.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().at("role").as_string(), "guest");
}

TEST_F(Routing, JsonBodies) {
  auto settings = [&](const std::string& body) { return srv.host("POST", "/api/settings", body); };
  // {"name":"x"} is 12 bytes, so the padding makes exactly 1048576, the largest body accepted.
  // Trailing spaces are valid JSON, so size alone decides, and one more space gives 413.
  std::string exact = "{\"name\":\"x\"}" + std::string(1048576 - 12, ' ');
  EXPECT_EQ(settings(exact).status, 200);
  EXPECT_EQ(settings(exact + " ").status, 413);
  EXPECT_EQ(settings(exact + " ").body, R"({"error":"Dữ liệu quá lớn"})");
  // Valid JSON that is not an object is accepted, and so is an empty body.
  EXPECT_EQ(settings("[1,2]").status, 200);
  EXPECT_EQ(settings("7").status, 200);
  EXPECT_EQ(settings("").status, 200);
  auto cut = settings("{\"name\":");
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, R"({"error":"JSON không hợp lệ"})");
  // Spaces may follow the value, other text may not.
  EXPECT_EQ(settings("{} x").status, 400);
}

}  // namespace
}  // namespace wf
