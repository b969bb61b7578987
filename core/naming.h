#pragma once
// File names from senders and file types by extension: pure functions of
// their text, touching no file.
//
// Threads: any; nothing here keeps state.
#include <string>
#include <string_view>

namespace wf {

// How every partial file's name ends (see core/intake/placement.h).
inline constexpr std::string_view kPartialSuffix = ".wfpart";

// A safe, non-empty file name: no directory part, no characters that other
// systems refuse, no reserved device names, at most 180 code points and 240
// bytes (so a numbered variant still fits a 255-byte file-system limit), and
// never ending in ".wfpart" (such a name gets "_" appended, so removing
// leftover partial files can never touch a received file).
std::string SanitizeName(std::string_view name);
// The extension of the final path component, with its dot, or "".
std::string Extname(std::string_view name);
// The content type by extension; "application/octet-stream" when unknown.
std::string MimeOf(std::string_view name);
// "image", "video" or "file".
std::string MediaKind(std::string_view name);
// Unicode NFC; the input as it is when it cannot be normalised.
std::string NFC(const std::string& s);

}  // namespace wf
