#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "core/log.h"

namespace wf {
namespace {

// n replacement characters
std::string fffd(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xef\xbf\xbd";
  return s;
}

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    size_t runes;
  } cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"Việt 😀", true, "Việt 😀", 6},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd", 1},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b",
       3},
      {"\xe0\xa4", false, "\xef\xbf\xbd\xef\xbf\xbd", 2},  // cut off
      {"\xe0\x80\x80", false, fffd(3), 3},                 // overlong
      {"\xed\xa0\x80", false, fffd(3), 3},                 // surrogate
      {"\xf4\x90\x80\x80", false, fffd(4), 4},             // above U+10FFFF
      {"\xc0\xaf", false, fffd(2), 2},
      {"\x80\xbf", false, fffd(2), 2},                    // stray continuation bytes
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", 1},  // U+10FFFF
      {"\xe2\x82"
       "A",
       false,
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A",
       3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(toValidUTF8(c.in), c.repaired) << c.in;
    EXPECT_EQ(runeCount(c.in), c.runes) << c.in;
  }
}

TEST(Utf8, CutRunesKeepsWholeCodePoints) {
  EXPECT_EQ(cutRunes("Việt Nam", 3), "Việ");
  EXPECT_EQ(cutRunes("😀😀😀", 2), "😀😀");
  EXPECT_EQ(cutRunes("ab", 5), "ab");
  EXPECT_EQ(cutRunes("ab", 0), "");
  EXPECT_EQ(cutRunes("a\xff"
                     "bc",
                     2),
            "a\xff");
  EXPECT_EQ(cutRunes("\xe2\x82"
                     "A",
                     1),
            "\xe2");
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\v\f\ra\r", "a"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // NBSP, ideographic space
      {"\xe2\x80\xa8x\xc2\x85", "x"},      // U+2028, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // nor is the BOM
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(AsciiCase, LowerAndContainsFold) {
  EXPECT_EQ(toLowerASCII("AbC-Ễ"), "abc-Ễ");
  EXPECT_TRUE(containsFold("Hello World", "WORLD"));
  EXPECT_TRUE(containsFold("abc", ""));
  EXPECT_TRUE(containsFold("abc", "ABC"));
  EXPECT_FALSE(containsFold("abc", "abcd"));
  EXPECT_FALSE(containsFold("Hello", "hellp"));
  EXPECT_FALSE(containsFold("", "a"));
}

TEST(Hex, DigitsBothWaysAndPercentDecoding) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('/'), -1);
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa5ff");

  struct Case {
    std::string_view in;
    bool plusIsSpace;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},        {"a+b%20c", false, "a+b c"},   {"a+b%20c", true, "a b c"},
      {"%", false, std::nullopt},           {"ab%2", false, std::nullopt}, {"%zz", true, std::nullopt},
      {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    std::string out;
    bool ok = percentDecode(c.in, out, c.plusIsSpace);
    EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.want) << c.in;
  }
}

TEST(DisplayText, FormatControlsAndLogLines) {
  struct Case {
    std::string in, display, log;
  } cases[] = {
      {"Pixel", "Pixel", "Pixel"},
      {"An\u202Eexe.txt", "Anexe.txt", "An\u202Eexe.txt"},
      {"\u200B\u200D\u2060\uFEFF\u061C", "", "\u200B\u200D\u2060\uFEFF\u061C"},
      {"M\u00ADa\u034Fy\u180E\u3164\U000E0041\U000E007F\u2028\u2029", "May",
       "M\u00ADa\u034Fy\u180E\u3164\U000E0041\U000E007F\u2028\u2029"},
      // Controls go; white-space controls leave a space.
      {"a\nb\r\x1b[31mc\td", "a b [31mc d", "a\\x0Ab\\x0D\\x1B[31mc\td"},
      {"x\x7fy\u0085z\u009b", "xyz", "x\\x7Fy\\x85z\\x9B"},
      {"Máy An \xff", "Máy An \xff", "Máy An \xff"},  // invalid bytes are left to the JSON writer
      {"Ảnh 🇻🇳 ❤️", "Ảnh 🇻🇳 ❤️",
       "Ảnh 🇻🇳 ❤️"},  // emoji and their selectors stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanDisplayName(c.in), c.display) << c.in;
    EXPECT_EQ(logSafe(c.in), c.log) << c.in;
  }
}

// A guest or peer name with a line feed or an escape sequence in a log line:
// one line, nothing for the terminal to act on.
TEST(DisplayText, EveryLogLineIsOneEscapedLine) {
  FILE* log = std::tmpfile();
  setLogStream(log);
  logLine("  ↓ a.txt từ Máy\n[http] giả\x1b]0;x\x07");
  setLogStream(stdout);
  std::rewind(log);
  std::string text;
  for (int c; (c = std::fgetc(log)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(log);
  EXPECT_EQ(text, "  ↓ a.txt từ Máy\\x0A[http] giả\\x1B]0;x\\x07\n");
}

}  // namespace
}  // namespace wf
