#pragma once
// Pieces of text sent between devices (a link, an address, a code): what is
// accepted and how it is cleaned before anyone stores or shows it.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wf {

// The most a text may hold, in bytes of UTF-8 after NFC.
inline constexpr size_t kTextMaxBytes = size_t{64} * 1024;
inline constexpr const char* kTextTooLong = "Văn bản dài quá 64 KiB: hãy lưu thành tệp rồi gửi tệp";
inline constexpr const char* kTextEmpty = "Văn bản trống";
// The first characters a notice shows of a text.
inline constexpr size_t kTextNoticeRunes = 80;

// The text as it is kept and shown: bytes that are not UTF-8 become U+FFFD,
// then NFC; line breaks become line feeds; other C0 and C1 controls, DEL and
// the explicit bidirectional embeddings, overrides and isolates are removed
// (they are invisible yet reorder what a link seems to say). 413 when the
// NFC form is over kTextMaxBytes, 400 when nothing visible is left.
Result<std::string> AcceptText(std::string_view raw);

// The first characters of a text on one line, for a notice or a list row:
// line feeds and tabs become spaces, at most maxRunes code points, "…"
// when cut.
std::string TextPreview(std::string_view text, size_t maxRunes);

}  // namespace wf
