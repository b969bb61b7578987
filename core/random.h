#pragma once
// Identifiers and secrets from the system's cryptographic random source.
#include <cstddef>
#include <string>

namespace wf {

// n random bytes as 2n lower-case hex digits, high nibble first.
std::string randomHex(size_t n);
// A version-4 UUID in lower case: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
std::string randomUUID();

}  // namespace wf
