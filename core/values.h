#pragma once
// Loose conversions of decoded JSON values, following JavaScript's Number(),
// String() and truthiness, because the web client sends sizes as numbers or
// text and flags as booleans, numbers or strings. Also the URI component
// coding the web client uses for file names, and byte counts for people.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace wf {

// nullptr stands for an absent value (and behaves like null).
// Absent/null: NaN; bool: 1/0; number: itself; text: trimmed, "" gives 0,
// else a decimal or hex-float number or Inf/Infinity/NaN (any case), NaN when
// it does not parse or overflows; list/object: NaN.
double jsNumber(const json::value* v);
// Absent/null: ""; bool: "true"/"false"; number: shortest plain decimal, never
// an exponent; text: as is; list/object: its compact JSON.
std::string jsString(const json::value* v);
// False for absent, null, false, 0, -0, NaN and ""; true for everything
// else, lists and objects included.
bool jsTruthy(const json::value* v);
// fallback when v is falsy, else jsString(v).
std::string truthyString(const json::value* v, std::string_view fallback);
// Finite, integral, |d| <= 2^53-1.
bool isSafeInteger(double d);
// A decimal integer: an optional sign, then digits only; nullopt for
// anything else and for values beyond the 64-bit range.
std::optional<int64_t> parseDecimal(std::string_view s);

// nullopt when a % is not followed by two hex digits or the result is not
// valid UTF-8. "+" stays "+".
std::optional<std::string> decodeURIComponent(std::string_view s);
// Letters, digits and -_.!~*'() are kept; every other byte becomes %XX.
std::string encodeURIComponent(std::string_view s);

// The integer part of a size that arrived as a JSON number; NaN and values
// beyond int64 are clamped rather than left to undefined behaviour.
int64_t WholeBytes(double size);
// Decimal units with Vietnamese separators: "999 B", "1 KB", "1,2 MB", "5.000 TB".
std::string FormatBytes(int64_t n);
// A count as written for people here: 2000 -> "2.000".
std::string GroupDigits(int64_t n);

// The member named key, or nullptr when it is absent or null.
const json::value* field(const json::object& o, std::string_view key);
// The member named key when it is text, else "".
std::string textField(const json::object& o, std::string_view key);
// The member named key when it is a whole number within JavaScript's safe
// range, else 0.
int64_t wholeField(const json::object& o, std::string_view key);

}  // namespace wf
