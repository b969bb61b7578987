#include "core/intake/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <boost/regex.hpp>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "core/fsutil.h"
#include "core/naming.h"
#include "core/net/wire.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {

namespace {

constexpr std::string_view kDefaultCache = "private, max-age=3600";
// Memory content goes out in pieces so one answer never asks the socket
// layer to hold a whole large buffer in a single write.
constexpr size_t kMemoryPiece = 1 << 20;

// Each code point outside printable ASCII, and the double quote, becomes "_".
std::string asciiFallback(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                          static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    if (n <= 0) {
      out.push_back('_');
      ++i;
      continue;
    }
    out.push_back(cp < 0x20 || cp > 0x7E || cp == '"' ? '_' : static_cast<char>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string hex(uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

// The entity tags of an If-None-Match or If-Range value, each with its
// quotes and without any W/ in front; weak tells which had one. "*" stays
// as it is.
struct TagList {
  std::vector<std::string> tags;
  std::vector<bool> weak;
};
TagList splitTags(std::string_view value) {
  TagList out;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    bool weak = false;
    if (value.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    size_t end = i;
    if (value[i] == '"') {
      end = value.find('"', i + 1);
      end = end == std::string_view::npos ? value.size() : end + 1;
    } else {
      while (end < value.size() && value[end] != ',') ++end;
    }
    out.tags.emplace_back(trimSpace(value.substr(i, end - i)));
    out.weak.push_back(weak);
    i = end;
  }
  return out;
}

// A strong validator: the parts in hex, joined by "-" and quoted. Built by
// appending, as GCC 12 warns falsely (-Wrestrict) on "literal" + string in
// optimised builds.
std::string strongTag(std::initializer_list<uint64_t> parts) {
  std::string tag = "\"";
  for (uint64_t p : parts) {
    if (tag.size() > 1) tag += '-';
    tag += hex(p);
  }
  tag += '"';
  return tag;
}

}  // namespace

Validators fileValidators(const struct stat& st) {
  // The status change time is the system's own: unlike the modification
  // time, which a received file takes from its sender, no one sets it, so a
  // file put in the place of another with the same inode differs in it.
  Validators v;
  v.etag = strongTag({static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(statMtimeNs(st)),
                      static_cast<uint64_t>(statCtimeNs(st)), static_cast<uint64_t>(st.st_ino)});
  v.lastModified = st.st_mtime;
  return v;
}

Validators bytesValidators(std::string_view bytes, std::time_t since) {
  // FNV-1a: a stable digest across runs, so a restarted core keeps the
  // browsers' copies of unchanged files.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return Validators{strongTag({bytes.size(), h}), since};
}

Conditions evaluateConditions(const net::Request& req, const Validators& v) {
  Conditions out;
  // Not modified: If-None-Match decides when present (weak comparison), else
  // If-Modified-Since.
  if (req.headers.has("If-None-Match")) {
    if (!v.etag.empty()) {
      TagList list = splitTags(req.header("If-None-Match"));
      for (const std::string& t : list.tags)
        if (t == "*" || t == v.etag) out.status = 304;
    }
  } else if (v.lastModified > 0 && req.headers.has("If-Modified-Since")) {
    auto since = net::parseHttpDate(trimSpace(req.header("If-Modified-Since")));
    if (since && v.lastModified <= *since) out.status = 304;
  }
  if (out.status == 304) return out;
  // If-Range: the range only for the very version the client holds part
  // of (strong comparison, or the exact date); anything else, a weak tag
  // included, gets the whole content.
  if (req.headers.has("Range") && req.headers.has("If-Range")) {
    std::string cond = trimSpace(req.header("If-Range"));
    if (cond.starts_with("\"") || cond.starts_with("W/")) {
      out.useRange = !v.etag.empty() && cond == v.etag;
    } else {
      auto date = net::parseHttpDate(cond);
      out.useRange = date && v.lastModified > 0 && *date == v.lastModified;
    }
  }
  return out;
}

ByteRange parseRange(std::string_view header, int64_t size) {
  ByteRange whole{200, 0, size - 1};
  static const boost::regex re("^bytes=(\\d*)-(\\d*)$", boost::regex::perl | boost::regex::no_mod_m);
  boost::match_results<std::string_view::const_iterator> m;
  if (size <= 0 || !boost::regex_match(header.begin(), header.end(), m, re)) return whole;
  std::string_view first =
      header.substr(static_cast<size_t>(m.position(1)), static_cast<size_t>(m.length(1)));
  std::string_view last = header.substr(static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)));

  int64_t start = 0;
  int64_t end = size - 1;
  if (!first.empty()) {
    start = parseDecimal(first).value_or(size);
    if (!last.empty()) {
      std::optional<int64_t> l = parseDecimal(last);
      if (l && *l < end) end = *l;
    }
  } else {
    int64_t n = last.empty() ? 0 : parseDecimal(last).value_or(std::numeric_limits<int64_t>::max());
    start = size - n > 0 ? size - n : 0;
  }
  if (end < start || start >= size) return ByteRange{416, 0, -1};
  return ByteRange{206, start, end};
}

std::string contentDisposition(std::string_view displayName, bool download) {
  std::string out = download ? "attachment" : "inline";
  out += "; filename=\"";
  out += asciiFallback(displayName);
  out += "\"; filename*=UTF-8''";
  out += encodeURIComponent(displayName);
  return out;
}

void serveContent(net::ResponseWriter& w, const net::Request& req, std::string_view displayName, int64_t size,
                  const ContentSource& src, bool download, std::string_view cachePolicy, bool untrusted,
                  const Validators& version) {
  net::Headers& h = w.header();
  Conditions cond = evaluateConditions(req, version);
  if (!version.etag.empty()) h.set("ETag", version.etag);
  if (version.lastModified > 0) h.set("Last-Modified", net::httpDate(version.lastModified));
  if (cond.status == 304) {
    h.set("Cache-Control", std::string(cachePolicy.empty() ? kDefaultCache : cachePolicy));
    w.writeHeader(304);
    return;
  }
  ByteRange r = cond.useRange ? parseRange(req.header("Range"), size) : ByteRange{200, 0, size - 1};
  if (r.status == 416) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    w.writeHeader(416);
    return;
  }
  if (r.status == 206) {
    h.set("Content-Range",
          "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(size));
  }

  int64_t length = size > 0 ? r.end - r.start + 1 : 0;
  h.set("Content-Type", MimeOf(displayName));
  h.set("Accept-Ranges", "bytes");
  h.set("Cache-Control", std::string(cachePolicy.empty() ? kDefaultCache : cachePolicy));
  h.set("Content-Disposition", contentDisposition(displayName, download));
  h.set("Content-Length", std::to_string(length));
  if (untrusted) {
    h.set("X-Content-Type-Options", "nosniff");
    net::addPolicy(h, "sandbox");
  }
  w.writeHeader(r.status);
  if (w.isHead() || length == 0) return;

  // A failed write means the client went away; the answer just ends.
  if (src.writer) {
    (void)src.writer(w, r.start, length);
    return;
  }
  if (src.fd >= 0) {
    (void)w.sendFile(src.fd, r.start, length);
    return;
  }
  if (static_cast<uint64_t>(r.end) >= src.bytes.size()) return;  // size disagrees with the buffer
  std::string_view rest = src.bytes.substr(static_cast<size_t>(r.start), static_cast<size_t>(length));
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), kMemoryPiece);
    if (!w.write(rest.substr(0, n))) return;
    rest.remove_prefix(n);
  }
}

void serveFile(net::ResponseWriter& w, const net::Request& req, const std::string& path,
               std::string_view displayName, bool download, std::string_view cachePolicy, bool untrusted) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is
  // refused below like every other non-regular entry.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    (void)w.write("Không tìm thấy tệp");
    return;
  }
  std::string name(displayName);
  if (name.empty()) {
    size_t cut = path.find_last_of('/');
    name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  serveContent(w, req, name, static_cast<int64_t>(st.st_size), ContentSource::file(fd), download, cachePolicy,
               untrusted, fileValidators(st));
  ::close(fd);
}

}  // namespace wf
