/*
 * Cleans a received text in one pass over its code points, once the whole is valid UTF-8 and NFC,
 * and flattens a text to a short preview.
 */
#include "core/intake/texts.h"

#include "core/naming.h"
#include "core/text.h"

namespace wf {
namespace {

bool hidden(char32_t c) {
  if (c == '\t' || c == '\n') return false;
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Result<std::string> AcceptText(std::string_view raw) {
  std::string text = NFC(toValidUTF8(raw));
  // Measured after NFC, which can change the length.
  if (text.size() > kTextMaxBytes) return httpError(413, kTextTooLong);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    i += r.len;
    // Must come before hidden(), which would drop the CR and lose a lone one's line break.
    if (r.cp == '\r') {
      // CR LF and a lone CR are both one line break.
      if (i < text.size() && text[i] == '\n') continue;
      out += '\n';
      continue;
    }
    if (!hidden(r.cp)) appendUTF8(out, r.cp);
  }
  if (trimSpace(out).empty()) return httpError(400, kTextEmpty);
  return out;
}

std::string TextPreview(std::string_view text, size_t maxRunes) {
  std::string flat;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    i += r.len;
    if (isUnicodeSpace(r.cp)) {
      // A run of spaces is only remembered, then written before the next visible character: " a \n
      // b " gives "a b".
      space = !flat.empty();
      continue;
    }
    if (space) flat += ' ';
    space = false;
    appendUTF8(flat, r.cp);
  }
  if (runeCount(flat) <= maxRunes) return flat;
  return cutRunes(flat, maxRunes) + "…";
}

}  // namespace wf
