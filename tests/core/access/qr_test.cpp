#include "core/access/qr.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "core/text.h"
#include "tests/support/qr_decode.h"

namespace wf {
namespace {

const std::string kLink = "http://192.168.1.20:47777/?k=0123456789abcdef01234567";

TEST(JoinLink, Format) {
  EXPECT_EQ(joinLink("10.0.0.5", 47777, "abc123"), "http://10.0.0.5:47777/?k=abc123");
}

TEST(QrMatrix, SymbolInsideLightBorder) {
  Result<QrMatrix> m = qrMatrix("hi", 3);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 21u + 6);
  for (size_t i = 0; i < m->size(); ++i) {
    EXPECT_EQ((*m)[i].size(), m->size());
    for (size_t b = 0; b < 3; ++b) {
      EXPECT_FALSE((*m)[b][i]);
      EXPECT_FALSE((*m)[i][b]);
      EXPECT_FALSE((*m)[m->size() - 1 - b][i]);
      EXPECT_FALSE((*m)[i][m->size() - 1 - b]);
    }
  }
  // The top-left finder pattern starts right inside the border.
  for (size_t x = 3; x < 10; ++x) EXPECT_TRUE((*m)[3][x]);
  EXPECT_FALSE((*m)[3][10]);
}

TEST(QrMatrix, TooLongTextIsAnError) {
  std::string huge(5000, 'x');
  EXPECT_FALSE(qrMatrix(huge, 1).ok());
  EXPECT_FALSE(QRSVG(huge).ok());
  EXPECT_EQ(QRTerminal(huge), "");
}

TEST(QRSVG, DocumentStructure) {
  Result<std::string> svg = QRSVG("hi");
  ASSERT_TRUE(svg.ok());
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 23 23\" shape-rendering=\"crispEdges\">"
      "<path fill=\"#ffffff\" d=\"M0 0h23v23H0z\"/><path fill=\"#000000\" d=\"M1 1h7v1H1z";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_TRUE(svg->ends_with("\"/></svg>"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);

  // Every run lies inside the border: never row 0 or 22, never reaching column 22.
  std::string d = svg->substr(svg->rfind(" d=\"") + 4);
  boost::regex run("M(\\d+) (\\d+)h(\\d+)v1H(\\d+)z");
  size_t runs = 0, covered = 0;
  for (boost::sregex_iterator it(d.begin(), d.end(), run), end; it != end; ++it, ++runs) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
    EXPECT_EQ(std::stoi((*it)[4]), x);
    EXPECT_GE(y, 1);
    EXPECT_LE(y, 21);
    EXPECT_GE(x, 1);
    EXPECT_LE(x + w, 22);
    covered += static_cast<size_t>(it->length());
  }
  EXPECT_GT(runs, 20u);
  EXPECT_EQ(covered, d.size() - std::string("\"/></svg>").size());  // nothing between runs

  Result<std::string> v3 = QRSVG("http://192.168.100.200:47777/");  // 30 bytes: version 3 at level M
  ASSERT_TRUE(v3.ok());
  EXPECT_NE(v3->find("viewBox=\"0 0 31 31\""), std::string::npos);
}

// Strips the colour escapes and counts what the terminal shows.
size_t visibleWidth(const std::string& line) {
  std::string plain = boost::regex_replace(line, boost::regex("\x1b\\[[0-9]+m"), "");
  return runeCount(plain);
}

TEST(QRTerminal, LinesAndWidth) {
  std::string t = QRTerminal("hi");
  size_t n = 23;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(t.substr(start, nl - start));
  EXPECT_EQ(start, t.size());  // ends with a line feed
  ASSERT_EQ(lines.size(), (n + 1) / 2);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("\x1b[47m\x1b[30m ")) << l;
    EXPECT_TRUE(l.ends_with(" \x1b[0m")) << l;
    EXPECT_EQ(visibleWidth(l), n + 2);
  }
  // Row 0 is the light border over the finder pattern's top edge (row 1).
  EXPECT_NE(lines[0].find("▄▄▄▄▄▄▄"), std::string::npos);
  // The last line holds row 22 only (light border): nothing dark.
  EXPECT_EQ(lines.back(), "\x1b[47m\x1b[30m " + std::string(n, ' ') + " \x1b[0m");
}

TEST(BannerText, WithAndWithoutAddresses) {
  std::vector<LanAddress> addrs = {{"en0", "192.168.1.20", "192.168.1.255", false, ""},
                                   {"en1", "10.0.0.5", "10.0.0.255", false, ""}};
  std::string token = "0123456789abcdef01234567";
  std::string with = bannerText("2.0.0", "Máy của Lan", 47777, "/Users/lan/Downloads/Wayfern", addrs, token);
  std::string expectedHead =
      "\n"
      "  Wayfern 2.0.0 — \"Máy của Lan\"\n"
      "  Giao diện trên máy này : http://localhost:47777/\n"
      "  Thư mục nhận           : /Users/lan/Downloads/Wayfern\n"
      "  iPhone/iPad quét mã QR hoặc mở: " +
      kLink + "\n";
  EXPECT_EQ(with, expectedHead + QRTerminal(kLink) + "  Nhấn Ctrl+C để thoát.\n\n");

  std::string without = bannerText("2.0.0", "PC", 8080, "/tmp/in", {}, token);
  EXPECT_EQ(without,
            "\n"
            "  Wayfern 2.0.0 — \"PC\"\n"
            "  Giao diện trên máy này : http://localhost:8080/\n"
            "  Thư mục nhận           : /tmp/in\n"
            "  (Chưa thấy kết nối mạng LAN/Wi-Fi nào)\n"
            "  Nhấn Ctrl+C để thoát.\n"
            "\n");
}

// Texts of a few sizes: version 1, a join link, and one long enough that the
// symbol carries version information blocks (version 7 and up).
const std::vector<std::string> kScanTexts = {
    "WAYFERN 2",
    kLink,
    "http://192.168.1.20:47777/?k=" + std::string(150, 'a') + "&v=" + std::string(20, '7'),
};

TEST(QRTerminal, DrawsTheMatrixTwoRowsPerLine) {
  for (const std::string& text : kScanTexts) {
    Result<QrMatrix> m = qrMatrix(text, 1);
    ASSERT_TRUE(m.ok());
    const size_t n = m->size();
    // The drawing, read back, is the matrix widened by one light column at
    // each end and one light row under it (n is odd).
    std::vector<std::vector<bool>> want;
    for (size_t y = 0; y < n + 1; ++y) {
      std::vector<bool> row(n + 2, false);
      for (size_t x = 0; y < n && x < n; ++x) row[x + 1] = (*m)[y][x];
      want.push_back(row);
    }
    EXPECT_EQ(test::terminalBitmap(QRTerminal(text)), want) << text;
  }
}

// The drawings have to scan: decode both with a real QR reader.
TEST(QrDrawings, DecodeToTheirText) {
  if (!test::qrToolsAvailable())
    GTEST_SKIP() << "zbarimg or rsvg-convert missing (scripts/install-deps.sh test)";
  for (const std::string& text : kScanTexts) {
    Result<std::string> svg = QRSVG(text);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(test::decodeSvgQr(*svg), text + "\n") << "SVG of " << text;
    EXPECT_EQ(test::decodeTerminalQr(QRTerminal(text)), text + "\n") << "terminal drawing of " << text;
  }
}

}  // namespace
}  // namespace wf
