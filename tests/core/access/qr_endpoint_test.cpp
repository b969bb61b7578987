// GET /api/qr against a running server: the SVG it answers scans to the
// join link for the asked (or the best) address.
#include <gtest/gtest.h>

#include "core/lan_addresses.h"
#include "tests/support/qr_decode.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

// Each test asks a live server for a QR drawing and compares the answer with a link rebuilt from
// that server's own port and token. Headers and SVG framing are checked on every machine, the
// drawn content only where the decoding tools exist.
class QrEndpoint : public ::testing::Test {
 protected:
  std::string link(const std::string& ip) {
    return "http://" + ip + ":" + std::to_string(srv.port()) + "/?k=" + srv.token();
  }
  test::TestServer srv;
};

TEST_F(QrEndpoint, AnswersAnUncachedSvgOfTheJoinLink) {
  auto addrs = LanAddresses();
  // With no LAN address the link must fall back to loopback.
  const std::string best = addrs.empty() ? "127.0.0.1" : addrs.front().address;
  struct Case {
    std::string target, ip;
  } cases[] = {
      {"/api/qr?ip=192.168.77.5", "192.168.77.5"},
      {"/api/qr?ip=10.9.8.7&v=1712345678901", "10.9.8.7"},  // the page's cache breaker is ignored
      {"/api/qr", best},
      {"/api/qr?ip=", best},
      {"/api/qr?ip=&v=3", best},
  };
  const bool tools = test::qrToolsAvailable();
  std::string svgOfBest;
  for (const auto& c : cases) {
    auto r = srv.host("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "image/svg+xml") << c.target;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.target;
    EXPECT_TRUE(r.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ")) << r.body;
    EXPECT_TRUE(r.body.ends_with("</svg>"));
    // The first answer for the best address becomes the reference, so a missing ip, an empty one
    // and an empty one with v must match byte for byte, even without decoding tools.
    if (c.ip == best) {
      if (svgOfBest.empty()) svgOfBest = r.body;
      EXPECT_EQ(r.body, svgOfBest) << c.target << " differs from the other requests for the best address";
    }
    if (tools) {
      EXPECT_EQ(test::decodeSvgQr(r.body), link(c.ip) + "\n") << c.target;
    }
  }
  // Skipping after the loop keeps the checks above running.
  if (!tools) GTEST_SKIP() << "zbarimg or rsvg-convert missing: headers checked, drawings not decoded";
}

TEST_F(QrEndpoint, LinkTooLongForAnyQrIsAServerError) {
  // 3000 characters exceed the 2953 bytes that the largest QR code holds in byte mode.
  auto r = srv.host("GET", "/api/qr?ip=" + std::string(3000, '1'));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
  EXPECT_NE(r.headers.get("Content-Type"), "image/svg+xml");
  // Still serving afterwards.
  EXPECT_EQ(srv.host("GET", "/api/qr?ip=10.0.0.1").status, 200);
}

}  // namespace
}  // namespace wf
