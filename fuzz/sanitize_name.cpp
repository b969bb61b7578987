// File names from senders: whatever comes in, the name that goes to disk is
// one safe, non-empty component within the code point and byte caps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/naming.h"
#include "core/text.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name = wf::SanitizeName(input);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(wf::isValidUTF8(name));
  FUZZ_CHECK(name.size() <= 240);
  FUZZ_CHECK(wf::runeCount(name) <= 180);
  for (unsigned char c : name)
    FUZZ_CHECK(c >= 0x20 && std::string_view("/\\<>:\"|?*").find(c) == std::string::npos);
  FUZZ_CHECK(!name.ends_with(".wfpart"));
  FUZZ_CHECK(wf::withoutFormatControls(name) == name);  // no invisible reordering or joining characters
  return 0;
}
