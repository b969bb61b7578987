// A connection's bytes as a client sends them: heads, framing, bodies of
// either kind and pipelined requests, fed in pieces whose size the first
// byte picks, as the socket may deliver them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/net/request_head.h"
#include "fuzz/fuzz_util.h"

namespace {

constexpr size_t kMaxLine = 8 * 1024;
constexpr size_t kMaxHead = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wf::net;
  if (size == 0) return 0;
  size_t piece = static_cast<size_t>(data[0]) * 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t fed = 0;
  std::string in;
  auto feed = [&] {
    if (fed >= input.size()) return false;
    size_t k = std::min(piece, input.size() - fed);
    in.append(input.substr(fed, k));
    fed += k;
    return true;
  };
  for (int requests = 0; requests < 64; ++requests) {
    HeadScan scan;
    size_t scanned = 0;
    for (;;) {
      scan = ScanHead(in, scanned, kMaxLine, kMaxHead);
      if (scan.refuse != 0 || scan.end != 0) break;
      if (!feed()) return 0;
    }
    if (scan.refuse != 0) {
      FUZZ_CHECK(scan.refuse == 414 || scan.refuse == 431);
      return 0;
    }
    FUZZ_CHECK(scan.end <= kMaxHead && scan.end <= in.size());
    RequestParser parser;
    Request req;
    int bad = ParseHead(parser, in, scan.end, kMaxHead, req);
    if (bad != 0) {
      FUZZ_CHECK(bad == 400 || bad == 501);
      return 0;
    }
    FUZZ_CHECK(!req.method.empty());
    FUZZ_CHECK(req.path.empty() || req.path[0] == '/' || req.path == "*");
    FUZZ_CHECK(req.contentLength >= -1);
    if (req.contentLength < 0) {
      char buf[1024];
      size_t decoded = 0;
      for (;;) {
        ChunkStep step = DecodeChunked(parser, in, buf, sizeof buf);
        if (step.kind == ChunkStep::Data) {
          FUZZ_CHECK(step.n > 0 && step.n <= sizeof buf);
          decoded += step.n;
          FUZZ_CHECK(decoded <= input.size());
          continue;
        }
        if (step.kind == ChunkStep::End) break;
        if (step.kind == ChunkStep::Bad) return 0;
        FUZZ_CHECK(in.size() <= kMaxChunkLine + piece);
        if (!feed()) return 0;
      }
    } else {
      int64_t left = req.contentLength;
      while (left > 0) {
        if (in.empty() && !feed()) return 0;
        size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
        in.erase(0, k);
        left -= static_cast<int64_t>(k);
      }
    }
  }
  return 0;
}
