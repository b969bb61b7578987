// A chunked request body after a fixed head: sizes, extensions, trailers and
// their limits, fed in pieces whose size the first byte picks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/net/request_head.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wf::net;
  if (size == 0) return 0;
  size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string in = "POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t scanned = 0;
  HeadScan scan = ScanHead(in, scanned, 8 * 1024, 64 * 1024);
  FUZZ_CHECK(scan.refuse == 0 && scan.end == in.size());
  RequestParser parser;
  Request req;
  FUZZ_CHECK(ParseHead(parser, in, scan.end, 64 * 1024, req) == 0);
  FUZZ_CHECK(req.contentLength == -1 && in.empty());
  size_t fed = 0, decoded = 0;
  char buf[512];
  for (;;) {
    ChunkStep step = DecodeChunked(parser, in, buf, sizeof buf);
    if (step.kind == ChunkStep::Data) {
      FUZZ_CHECK(step.n > 0 && step.n <= sizeof buf);
      decoded += step.n;
      // Decoding never invents bytes.
      FUZZ_CHECK(decoded <= fed);
      continue;
    }
    if (step.kind != ChunkStep::NeedMore) break;
    FUZZ_CHECK(in.size() <= kMaxChunkLine + piece);
    if (fed >= body.size()) break;
    size_t k = std::min(piece, body.size() - fed);
    in.append(body.substr(fed, k));
    fed += k;
  }
  return 0;
}
