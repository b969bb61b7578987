#include "core/naming.h"

#include <utf8proc.h>

#include <array>
#include <boost/regex.hpp>
#include <cstdlib>
#include <utility>

#include "core/text.h"

namespace wf {

namespace {

constexpr size_t kMaxNameRunes = 180;
constexpr size_t kMaxExtRunes = 20;
// File systems limit a name to 255 bytes; the margin leaves room for " (n)".
constexpr size_t kMaxNameBytes = 240;

// Perl syntax without the multi-line default, so ^ and $ mean the ends of the
// text as they do in the patterns' original engine.
constexpr auto kRegexFlags = boost::regex::perl | boost::regex::no_mod_m;

const boost::regex& unsafeChars() {
  static const boost::regex re("[<>:\"|?*\\x00-\\x1F]", kRegexFlags);
  return re;
}
const boost::regex& trailingDotsSpaces() {
  static const boost::regex re("[. ]+$", kRegexFlags);
  return re;
}
const boost::regex& reservedDevice() {
  static const boost::regex re("(?i)^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$", kRegexFlags);
  return re;
}

std::string nfc(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return s;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

bool endsWithPartialSuffix(std::string_view s) {
  if (s.size() < kPartialSuffix.size()) return false;
  return equalsIgnoreCase(s.substr(s.size() - kPartialSuffix.size()), kPartialSuffix);
}

// The first code points of s that fit in maxBytes.
std::string cutBytes(std::string_view s, size_t maxBytes) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (i + len > maxBytes || i + len > s.size()) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string finalComponent(std::string_view p) {
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

}  // namespace

std::string NFC(const std::string& s) { return nfc(s); }

std::string SanitizeName(std::string_view input) {
  std::string name = nfc(toValidUTF8(input));
  name = finalComponent(name);
  // Invisible reordering or joining characters would make a name look like
  // another ("txt.exe" shown as "exe.txt").
  std::string visible;
  for (size_t i = 0; i < name.size();) {
    Rune r = decodeRune(name, i);
    if (r.valid && isFormatControl(r.cp)) {
      visible += '_';
    } else {
      visible.append(name, i, r.len);
    }
    i += r.len;
  }
  name = std::move(visible);
  try {
    name = boost::regex_replace(name, unsafeChars(), "_");
    name = boost::regex_replace(name, trailingDotsSpaces(), "");
  } catch (const std::runtime_error&) {
    // The engine gave up on a pathological name; any safe name will do.
    name.clear();
  }
  name = trimSpace(name);
  if (name.empty() || name == "." || name == "..") name = "file";

  std::string stem = name.substr(0, name.find('.'));
  try {
    if (boost::regex_search(stem, reservedDevice())) name = "_" + name;
  } catch (const std::runtime_error&) {
  }
  if (endsWithPartialSuffix(name)) name += "_";

  if (runeCount(name) > kMaxNameRunes) {
    std::string ext = cutRunes(Extname(name), kMaxExtRunes);
    name = cutRunes(name, kMaxNameRunes - runeCount(ext)) + ext;
  }
  if (name.size() > kMaxNameBytes) {
    // Cut the stem only: cutting the whole name could keep part of the
    // extension in front of the extension and pass the code point cap.
    std::string fullExt = Extname(name);
    std::string ext = cutRunes(fullExt, kMaxExtRunes);
    name =
        cutBytes(std::string_view(name).substr(0, name.size() - fullExt.size()), kMaxNameBytes - ext.size()) +
        ext;
  }
  return name;
}

std::string Extname(std::string_view name) {
  std::string base = finalComponent(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  if (base.find_first_not_of('.') >= dot) return "";
  return base.substr(dot);
}

std::string MimeOf(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
  }};
  std::string ext = Extname(name);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [k, v] : kTypes)
    if (k == ext) return std::string(v);
  return "application/octet-stream";
}

std::string MediaKind(std::string_view name) {
  std::string mime = MimeOf(name);
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("video/")) return "video";
  return "file";
}

}  // namespace wf
