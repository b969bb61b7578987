// Every route with the status it gives each caller: the host (loopback), a
// guest (LAN, with the token and a client id) and a peer (LAN, no token, no
// client header). Requests carry bodies that change nothing lasting, so one
// server answers them all. Event streams are left to their own tests: they
// do not end.
#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace wf {
namespace {

TEST(RouteTable, StatusPerRouteForHostGuestAndPeer) {
  if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
  test::TestServer srv;
  const std::string pair = "/api/pair/0123456789abcdef0123456789abcdef";
  struct Case {
    std::string method, path, body;
    int host, guest, peer;
  };
  const Case cases[] = {
      // The web files and what is public.
      {"GET", "/", "", 200, 200, 200},
      {"GET", "/nope.js", "", 404, 404, 404},
      {"GET", "/api", "", 404, 404, 404},
      {"GET", "/api/info", "", 200, 200, 200},
      {"POST", "/api/peer/offer", "{}", 415, 415, 415},  // untyped body
      {"GET", "/api/peer/offer", "", 404, 404, 401},
      {"POST", "/api/peer/uploads?session=nope", "{}", 403, 403, 403},
      {"GET", "/api/peer/uploads", "", 405, 405, 405},
      {"GET", "/api/peer/uploads/abc?session=nope", "", 404, 404, 404},
      {"POST", "/api/pair", "{}", 415, 415, 403},
      {"GET", pair, "", 404, 404, 404},
      {"DELETE", pair, "", 200, 200, 403},
      {"PUT", pair, "", 405, 405, 403},
      // Both roles.
      {"GET", "/api/state", "", 200, 200, 401},
      {"GET", "/api/theme/wallpaper", "", 404, 404, 401},
      {"PUT", "/api/theme/wallpaper", "x", 415, 404, 401},
      {"DELETE", "/api/theme/wallpaper", "", 200, 404, 401},
      {"PATCH", "/api/theme/wallpaper", "", 405, 404, 401},
      {"GET", "/api/outbox/abc", "", 404, 404, 401},
      {"POST", "/api/outbox/abc", "x", 404, 404, 401},
      {"DELETE", "/api/outbox/abc", "", 404, 404, 401},
      {"GET", "/api/uploads", "", 404, 200, 401},
      {"POST", "/api/uploads", "{}", 404, 400, 401},
      {"PUT", "/api/uploads", "", 404, 405, 401},
      {"GET", "/api/uploads/abc", "", 404, 404, 401},
      {"GET", "/api/nothing", "", 404, 404, 401},
      // The host's own.
      {"GET", "/api/qr", "", 200, 404, 401},
      {"POST", "/api/settings", "{}", 200, 404, 401},
      {"GET", "/api/settings", "", 404, 404, 401},
      {"POST", "/api/open-folder", "", 200, 404, 401},
      {"POST", "/api/app/show", "", 200, 404, 401},
      {"POST", "/api/devices/add", "{}", 400, 404, 401},
      {"POST", "/api/offer/respond", "{}", 404, 404, 401},
      {"GET", "/api/offer/abc/files", "", 404, 404, 401},
      {"POST", "/api/pair/respond", "{}", 404, 404, 401},
      {"POST", "/api/send/offer", "{}", 404, 404, 401},
      {"POST", "/api/stage", "{}", 400, 404, 401},
      {"GET", "/api/stage/abc", "", 404, 404, 401},
      {"DELETE", "/api/stage/abc", "", 404, 404, 401},
      {"POST", "/api/stage/abc/send", "{}", 404, 404, 401},
      {"GET", "/api/relay/nope/info", "", 403, 404, 401},  // no client header
      {"PUT", "/api/relay/nope/info", "", 405, 404, 401},
      {"GET", "/api/received/abc", "", 404, 404, 401},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.method != "GET") headers.emplace_back("X-WF-Client", "test");
    auto host = srv.host(c.method, c.path, c.body, headers);
    auto guest = srv.guest(c.method, c.path, c.body);
    auto peer = srv.guestRaw(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + test::kGuestTarget +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(host.status, c.host) << "host " << c.method << " " << c.path << " " << host.body;
    EXPECT_EQ(guest.status, c.guest) << "guest " << c.method << " " << c.path << " " << guest.body;
    EXPECT_EQ(peer.status, c.peer) << "peer " << c.method << " " << c.path << " " << peer.body;
    if (c.method != "GET") continue;
    // HEAD answers what GET would, without the body, under the same rules.
    auto hostHead = srv.host("HEAD", c.path, "", headers);
    auto guestHead = srv.guest("HEAD", c.path);
    auto peerHead = srv.guestRaw("HEAD " + c.path + " HTTP/1.1\r\nHost: " + test::kGuestTarget + "\r\n\r\n");
    const std::pair<const char*, std::pair<int, int>> heads[] = {
        {"host", {hostHead.status, host.status}},
        {"guest", {guestHead.status, guest.status}},
        {"peer", {peerHead.status, peer.status}},
    };
    for (const auto& [who, st] : heads) EXPECT_EQ(st.first, st.second) << who << " HEAD " << c.path;
    EXPECT_EQ(hostHead.body, "") << c.path;
    EXPECT_EQ(guestHead.body, "") << c.path;
    EXPECT_EQ(hostHead.headers.get("Content-Type"), host.headers.get("Content-Type")) << c.path;
    EXPECT_EQ(guestHead.headers.get("Content-Length"), guest.headers.get("Content-Length")) << c.path;
    EXPECT_EQ(peerHead.headers.get("Content-Length"), peer.headers.get("Content-Length")) << c.path;
  }
  // A stream's HEAD ends at once and joins nothing.
  auto events = srv.guest("HEAD", "/api/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(srv.host("HEAD", "/api/events").status, 200);
}

}  // namespace
}  // namespace wf
