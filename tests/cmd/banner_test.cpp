// The console banner of the real binary: its lines in order, and its QR code
// scans to the link it prints.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "core/lan_addresses.h"
#include "tests/support/process.h"
#include "tests/support/qr_decode.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

TEST(ConsoleBanner, LinesInOrderAndQrScansToTheLink) {
  test::TempDir dir;
  const int port = test::freePort();
  const std::string p = std::to_string(port);
  test::Child c({}, {{"WF_CONFIG_DIR", dir.sub("state")},
                     {"WF_SAVE_DIR", dir.sub("save")},
                     {"WF_PORT", p},
                     {"WF_NO_OPEN", "1"},
                     {"WF_NO_WINDOW", "1"},
                     {"WF_NO_NOTIFY", "1"},
                     {"WF_NO_BONJOUR", "1"}});
  std::vector<std::string> lines;
  for (int i = 0; i < 80; ++i) {
    std::string l = c.readLine(i == 0 ? 15000 : 3000);
    lines.push_back(l);
    if (l == "  Nhấn Ctrl+C để thoát.") break;
  }
  lines.push_back(c.readLine(3000));
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  ASSERT_GE(lines.size(), 7u) << c.out() << c.err();

  std::ifstream f(dir.sub("state") + "/config.json");
  std::stringstream ss;
  ss << f.rdbuf();
  boost::json::object cfg = boost::json::parse(ss.str()).as_object();
  const std::string name(cfg.at("name").as_string());
  const std::string token(cfg.at("token").as_string());

  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "  Wayfern 2.0.0 — \"" + name + "\"");
  EXPECT_EQ(lines[2], "  Giao diện trên máy này : http://localhost:" + p + "/");
  EXPECT_EQ(lines[3], "  Thư mục nhận           : " + dir.sub("save"));
  EXPECT_EQ(lines[lines.size() - 2], "  Nhấn Ctrl+C để thoát.");
  EXPECT_EQ(lines.back(), "");

  // The binary runs in this namespace too, so it sees the same addresses
  // (10.213.0.1 first with the test network up).
  auto addrs = LanAddresses();
  if (addrs.empty()) {
    EXPECT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], "  (Chưa thấy kết nối mạng LAN/Wi-Fi nào)");
    return;
  }
  const std::string link = "http://" + addrs.front().address + ":" + p + "/?k=" + token;
  EXPECT_EQ(lines[4], "  iPhone/iPad quét mã QR hoặc mở: " + link);
  std::string drawing;
  for (size_t i = 5; i + 2 < lines.size(); ++i) drawing += lines[i] + "\n";
  EXPECT_FALSE(test::terminalBitmap(drawing).empty()) << drawing;
  if (!test::qrToolsAvailable()) GTEST_SKIP() << "zbarimg missing: the drawing was not decoded";
  EXPECT_EQ(test::decodeTerminalQr(drawing), link + "\n");
}

}  // namespace
}  // namespace wf
