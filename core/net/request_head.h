#pragma once
// The steps of reading a request that need no socket: finding the end of the
// head within its limits, parsing it into a Request, and decoding a chunked
// body from bytes already received. The connection loop adds the socket and
// the deadlines; the fuzz targets drive these same steps with arbitrary bytes.
//
// Includes Beast: only core/net/ and the fuzz targets include this header.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string>

#include "core/net/http.h"

namespace wf::net {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Longest chunk-size line (with extensions), or trailer, held while waiting
// for its end: real ones are a few bytes. The parser reads such a line anew
// with every piece that arrives, so a long one sent a byte at a time would
// cost time in the square of its length, and an endless one would grow the
// buffer.
inline constexpr size_t kMaxChunkLine = size_t{4} * 1024;

// Where the head of the next request ends in the bytes read so far. Empty
// lines before a request line are removed from in first. scanned starts at 0
// for each request and remembers how much of in is known not to hold the end
// of the head, so a head that arrives a byte at a time is read once, not
// once per byte.
struct HeadScan {
  size_t end = 0;  // length of the complete head; 0 while more is needed
  int refuse = 0;  // 414 (request line too long) or 431 (head too large)
};
HeadScan ScanHead(std::string& in, size_t& scanned, size_t maxRequestLine, size_t maxHeader);

// Parses the complete head held in the first headEnd bytes of in, removes it
// from in and fills req (method, target, version, headers, path, query,
// contentLength: -1 when chunked). 0, or the status to refuse the request
// with before closing (400, 501).
int ParseHead(RequestParser& parser, std::string& in, size_t headEnd, size_t maxHeader, Request& req);

// One step of a chunked body over the buffered bytes in: up to n decoded
// bytes into buf, consuming what the parser used.
struct ChunkStep {
  enum Kind { Data, NeedMore, End, Bad };
  Kind kind = NeedMore;
  size_t n = 0;
};
ChunkStep DecodeChunked(RequestParser& parser, std::string& in, char* buf, size_t n);

}  // namespace wf::net
