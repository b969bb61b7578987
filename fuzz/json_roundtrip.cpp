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

void roundTrip(std::string_view text, wf::ParseOptions opt) {
  auto v = wf::parseJSON(text, opt);
  if (!v) return;
  for (auto esc : {wf::JsonEscape::Plain, wf::JsonEscape::Html}) {
    std::string out = wf::marshal(*v, esc);
    FUZZ_CHECK(wf::isValidUTF8(out));
    auto back = wf::parseJSON(out, opt);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *v);
    FUZZ_CHECK(wf::marshal(*back, esc) == out);
    if (esc == wf::JsonEscape::Html) FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  }
  std::string indented = wf::marshalIndent(*v);
  auto again = wf::parseJSON(indented, opt);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, wf::ParseOptions{.numbersAsDouble = true});
  roundTrip(text, wf::ParseOptions{.numbersAsDouble = false});
  return 0;
}
