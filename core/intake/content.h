#pragma once
// The only way file contents leave the core: embedded web files, received
// files, outbox items and the wallpaper. Answers single byte ranges (video
// seeking, resumed downloads), chooses inline display or download, and sets
// type, length and caching headers. Bodies are streamed from their source:
// files with sendfile, memory straight from the caller's buffer.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "core/net/http.h"
#include "core/result.h"

namespace wf {

// An open file (not owned), bytes in memory that outlive the call, or a
// writer of any byte range (an archive made on the fly).
struct ContentSource {
  int fd = -1;
  std::string_view bytes;
  std::function<Status(net::ResponseWriter&, int64_t start, int64_t length)> writer{};

  static ContentSource file(int fd) { return ContentSource{fd, {}}; }
  static ContentSource memory(std::string_view b) { return ContentSource{-1, b}; }
};

// What tells one version of the content from another: a strong entity tag
// (quoted, empty when unknown) and the second of the last change (0 when
// unknown). Answers carry them as ETag and Last-Modified; If-None-Match and
// If-Modified-Since get 304 when the client's copy is this version, and an
// If-Range naming another version gets the whole content with 200.
struct Validators {
  std::string etag;
  std::time_t lastModified = 0;
};
// A file's version: its size, change time (to the nanosecond) and inode, as
// a copy or an edit in place changes at least one of them.
Validators fileValidators(const struct stat& st);
// Embedded content's version: a digest of its bytes, and the given time.
Validators bytesValidators(std::string_view bytes, std::time_t since);

// What the conditional headers of a GET or HEAD make of content with these
// validators: 304 (the client's copy is current), or 200 with useRange
// telling whether a Range header may be honoured.
struct Conditions {
  int status = 200;
  bool useRange = true;
};
Conditions evaluateConditions(const net::Request& req, const Validators& v);

// The outcome of a Range header against a size: status 200 (whole content),
// 206 (start..end inclusive) or 416 (unsatisfiable).
struct ByteRange {
  int status = 200;
  int64_t start = 0;
  int64_t end = -1;
};
ByteRange parseRange(std::string_view rangeHeader, int64_t size);

// The Content-Disposition value: plain ASCII fallback name plus the UTF-8
// form for browsers that read it.
std::string contentDisposition(std::string_view displayName, bool download);

// untrusted: the bytes came from a user or a device (received files, outbox,
// wallpaper). They still display and download, but the browser must neither
// guess a script type nor run script from them at our origin.
void serveContent(net::ResponseWriter& w, const net::Request& req, std::string_view displayName, int64_t size,
                  const ContentSource& src, bool download, std::string_view cachePolicy, bool untrusted,
                  const Validators& version = {});

// Opens path and serves it; 404 "Không tìm thấy tệp" when it is missing,
// unreadable or not a regular file. An empty display name means the final
// component of path.
void serveFile(net::ResponseWriter& w, const net::Request& req, const std::string& path,
               std::string_view displayName, bool download, std::string_view cachePolicy, bool untrusted);

}  // namespace wf
