// The JSON reader against anything, and the writer against everything the
// reader accepts: what is written reads back as the same value, and writing
// that again gives the same bytes, in both escaping modes and both number
// readings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "fuzz/fuzz_util.h"

namespace {

// Read with integers kept, 1e19 written plainly reads back as an integer:
// the same number of another kind. There the written text is compared.
bool same(const wf::json::value& a, const wf::json::value& b, wf::ParseOptions opt) {
  return opt.numbersAsDouble ? a == b : wf::marshal(a) == wf::marshal(b);
}

void roundTrip(std::string_view text, wf::ParseOptions opt) {
  auto v = wf::parseJSON(text, opt);
  if (!v) return;
  for (auto esc : {wf::JsonEscape::Plain, wf::JsonEscape::Html}) {
    std::string out = wf::marshal(*v, esc);
    FUZZ_CHECK(wf::isValidUTF8(out));
    if (esc == wf::JsonEscape::Html) FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
    auto back = wf::parseJSON(out, opt);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(same(*back, *v, opt));
    FUZZ_CHECK(wf::marshal(*back, esc) == out);
  }
  auto again = wf::parseJSON(wf::marshalIndent(*v), opt);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(*again, *v, opt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, wf::ParseOptions{.numbersAsDouble = true});
  roundTrip(text, wf::ParseOptions{.numbersAsDouble = false});
  return 0;
}
