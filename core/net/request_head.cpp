#include "core/net/request_head.h"

#include <algorithm>

#include "core/net/wire.h"

namespace wf::net {
namespace http = boost::beast::http;

namespace {
constexpr size_t kMinChunkStep = 5;
}  // namespace

HeadScan ScanHead(std::string& in, size_t& scanned, size_t maxRequestLine, size_t maxHeader) {
  if (scanned == 0) {
    size_t skip = 0;
    for (;;) {
      if (in.compare(skip, 2, "\r\n") == 0) {
        skip += 2;
      } else if (in.compare(skip, 1, "\n") == 0) {
        skip += 1;
      } else {
        break;
      }
    }
    in.erase(0, skip);
  }
  size_t lineEnd = in.find('\n');
  if (lineEnd == std::string::npos ? in.size() > maxRequestLine : lineEnd > maxRequestLine) return {0, 414};
  // The head ends at the first empty line, whichever line ending it uses. A
  // terminator may straddle what was scanned before and what is new.
  size_t from = scanned > 3 ? scanned - 3 : 0;
  size_t end = std::string::npos;
  if (size_t crlf = in.find("\r\n\r\n", from); crlf != std::string::npos) end = crlf + 4;
  if (size_t lf = in.find("\n\n", from); lf != std::string::npos) end = std::min(end, lf + 2);
  if (end == std::string::npos) {
    // A lone "\r" may still become an empty line to skip.
    scanned = in == "\r" ? 0 : in.size();
    return {0, in.size() > maxHeader ? 431 : 0};
  }
  if (end > maxHeader) return {0, 431};
  return {end, 0};
}

int ParseHead(RequestParser& parser, std::string& in, size_t headEnd, size_t maxHeader, Request& req) {
  parser.header_limit(static_cast<std::uint32_t>(maxHeader + 16));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(in.data(), headEnd), ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec || !parser.is_header_done()) return 400;
  in.erase(0, used);
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.versionMinor = msg.version() % 10;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (int bad = checkFraming(req); bad != 0) return bad;
  if (!splitTarget(req.target, req.path, req.rawQuery)) return 400;
  req.query = Query(req.rawQuery);
  if (parser.chunked()) {
    req.contentLength = -1;
  } else if (auto cl = parser.content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;
  }
  return 0;
}

ChunkStep DecodeChunked(RequestParser& parser, std::string& in, char* buf, size_t n) {
  for (;;) {
    if (parser.is_done()) return {ChunkStep::End, 0};
    // Beast 1.81 asserts (and without assertions reads on) when it re-enters
    // an unfinished last chunk with fewer than 5 bytes, as "0\r\n" and then
    // one byte more. The last chunk and its end are at least 5 bytes, so
    // waiting for 5 never stalls a complete body.
    if (in.size() < kMinChunkStep) return {ChunkStep::NeedMore, 0};
    auto& body = parser.get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.erase(0, used);
    size_t got = n - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec != http::error::need_more) return {ChunkStep::Bad, 0};
    if (got > 0) return {ChunkStep::Data, got};
    if (parser.is_done()) return {ChunkStep::End, 0};
    if (used > 0 && ec != http::error::need_more) continue;
    if (in.size() > kMaxChunkLine) return {ChunkStep::Bad, 0};
    return {ChunkStep::NeedMore, 0};
  }
}

}  // namespace wf::net
