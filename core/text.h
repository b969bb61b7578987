#pragma once
// UTF-8 and white-space helpers. Invalid input is never rejected here: every
// function treats a byte that does not start a well-formed sequence as one
// code point of its own, the way browsers and Go's runtime count them.
#include <cstddef>
#include <string>
#include <string_view>

namespace wf {

// One decoded code point. A byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates, values above U+10FFFF, cut-off
// sequences) decodes as {U+FFFD, 1, false}.
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
  bool valid = false;
};
Rune decodeRune(std::string_view s, size_t i);
void appendUTF8(std::string& out, char32_t cp);

bool isValidUTF8(std::string_view s);
// Every invalid byte becomes U+FFFD (one replacement per byte, as the JSON
// writer does).
std::string toValidUTF8(std::string_view s);
// Code points; an invalid byte counts as one.
size_t runeCount(std::string_view s);
// The first n code points, bytes kept as they are.
std::string cutRunes(std::string_view s, size_t n);
// Unicode white space (\t \n \v \f \r, space, U+0085, U+00A0 and the other
// White_Space code points) removed from both ends.
bool isUnicodeSpace(char32_t c);
std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
// Bidirectional controls, zero-width and other invisible format characters
// (U+00AD, U+034F, U+061C, U+115F, U+1160, U+17B4, U+17B5, U+180E, U+200B to
// U+200F, U+202A to U+202E, U+2060 to U+2064, U+2066 to U+2069, U+3164,
// U+FEFF, U+FFA0, the tag characters U+E0000 to U+E007F) and the line and
// paragraph separators U+2028, U+2029: invisible, yet they reorder, hide or
// break what a name shows.
bool isFormatControl(char32_t c);
// A text without them.
std::string withoutFormatControls(std::string_view s);
// A name someone else chose, fit to show (pages, notices, the log): without
// format characters and without control characters (C0, DEL, C1); tab, line
// feed and the other white-space controls become a space.
std::string cleanDisplayName(std::string_view s);
// Text for a log line: C0 controls but tab, DEL and C1 controls written as
// \xNN, so a name can neither split a line nor drive the terminal.
std::string logSafe(std::string_view s);
// ASCII case-insensitive substring test; an empty needle is always found.
bool containsFold(std::string_view haystack, std::string_view needle);

// The value of one hexadecimal digit of either case; -1 for any other byte.
int hexDigitValue(char c);
// Two lower-case hexadecimal digits per byte.
std::string toHex(const unsigned char* bytes, size_t n);
// Percent-decoding into out: %XX (digits of either case) becomes its byte and
// the rest stays as it is; with plusIsSpace (form decoding) "+" becomes a
// space. False for a "%" without two hexadecimal digits behind it.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// Equal but for the letter case of ASCII (header names, file suffixes).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace wf
