// Range headers against content sizes: the answer is the whole content, one
// range inside it, or unsatisfiable, whatever the header says.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/intake/content.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t contentSize;
  std::memcpy(&contentSize, data, sizeof contentSize);
  contentSize &= INT64_MAX;  // a size, never negative
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  for (int64_t n : {contentSize, contentSize & 0xffff, int64_t{0}, int64_t{1}}) {
    wf::ByteRange r = wf::parseRange(header, n);
    if (r.status == 200) {
      FUZZ_CHECK(r.start == 0 && r.end == n - 1);
    } else if (r.status == 206) {
      FUZZ_CHECK(n > 0 && r.start >= 0 && r.start <= r.end && r.end < n);
    } else {
      FUZZ_CHECK(r.status == 416 && n > 0);
    }
  }
  return 0;
}
