#pragma once
// JSON on the wire. Values are boost::json::value; objects keep insertion
// order, so a record is an object built in its declared field order and a
// map is passed through sortedKeys before writing. Boost's own serializer is
// not used: its number and string forms differ from what pages and peers
// expect (it writes 1E0, leaves U+2028 raw, keeps invalid UTF-8).
// The JSON types come with this header: users include it, not Boost's.
// IWYU pragma: begin_exports
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
// IWYU pragma: end_exports
#include <string>
#include <string_view>

#include "core/result.h"

namespace wf {

namespace json = boost::json;

// Html writes <, > and & as \u003c, \u003e, \u0026 (config.json, received.json
// and the shell status lines); Plain writes them as they are (API answers and
// events).
enum class JsonEscape { Plain, Html };

// Compact form, no final line feed. Strings: standard escapes, other control
// characters as \u00xx, U+2028/U+2029 escaped, each invalid UTF-8 byte written
// as \ufffd. A double that is NaN or infinite is written as null.
std::string marshal(const json::value& v, JsonEscape esc = JsonEscape::Plain);
void appendJSON(std::string& out, const json::value& v, JsonEscape esc = JsonEscape::Plain);
// Two-space indent, one member per line at every level, empty containers as
// {} and [], no final line feed.
std::string marshalIndent(const json::value& v, JsonEscape esc = JsonEscape::Html);

// Shortest text that reads back to d: plain from 1e-6 up to below 1e21,
// exponent form outside ("1e+21", "1e-7"); -0 as "-0".
std::string formatJsonNumber(double d);
// The shortest digits that read back to d, always without an exponent
// (1e21 as "1000000000000000000000"); d must be finite.
void appendPlainNumber(std::string& out, double d);

// A copy with the keys in byte-wise ascending order (top level only).
json::object sortedKeys(const json::object& o);

// Nesting beyond this many arrays/objects is refused: real documents are a
// few levels deep, and the reader, writer and value destructor recurse.
inline constexpr size_t kMaxJsonDepth = 1000;

struct ParseOptions {
  // true: every number becomes a double (the API's rule). false: integers that
  // fit are kept as int64/uint64 (for keeping unknown keys of a file intact).
  bool numbersAsDouble = true;
};

// Exactly one JSON value surrounded by optional white space. Invalid UTF-8
// in strings and keys becomes U+FFFD (per byte), a lone surrogate escape
// becomes U+FFFD, a repeated key keeps its last value, a number beyond the
// double range is an error. An error is httpError 400 "JSON không hợp lệ",
// so the API can answer it as it stands.
Result<json::value> parseJSON(std::string_view text, ParseOptions opt = {});

}  // namespace wf
