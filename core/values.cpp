#include "core/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace wf {

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// A floating-point literal as Go's strconv.ParseFloat reads it: optional sign;
// decimal digits with an optional fraction and exponent, or 0x hex digits with
// a required binary exponent; or inf/infinity (signed) or nan in any case.
// nullopt for bad syntax or a value beyond the double range; too small values
// become zero.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalsFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string_view mant = hex ? body.substr(2) : body;
  size_t i = 0, nDigits = 0;
  while (i < mant.size() && isDigit(mant[i], hex)) ++i, ++nDigits;
  if (i < mant.size() && mant[i] == '.') {
    ++i;
    while (i < mant.size() && isDigit(mant[i], hex)) ++i, ++nDigits;
  }
  if (nDigits == 0) return std::nullopt;
  bool hasExp = false;
  if (i < mant.size() && (hex ? (mant[i] == 'p' || mant[i] == 'P') : (mant[i] == 'e' || mant[i] == 'E'))) {
    hasExp = true;
    ++i;
    if (i < mant.size() && (mant[i] == '+' || mant[i] == '-')) ++i;
    size_t expStart = i;
    while (i < mant.size() && isDigit(mant[i], false)) ++i;
    if (i == expStart) return std::nullopt;
  }
  if (i != mant.size() || (hex && !hasExp)) return std::nullopt;

  double d = 0;
  auto res = std::from_chars(mant.data(), mant.data() + mant.size(), d,
                             hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow gives zero or the nearest subnormal.
    std::string copy(s);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (res.ec != std::errc() || res.ptr != mant.data() + mant.size()) return std::nullopt;
  return negative ? -d : d;
}

std::string plainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  std::string out;
  appendPlainNumber(out, d);
  return out;
}

}  // namespace

double jsNumber(const json::value* v) {
  if (v == nullptr) return std::numeric_limits<double>::quiet_NaN();
  switch (v->kind()) {
    case json::kind::bool_:
      return v->get_bool() ? 1 : 0;
    case json::kind::int64:
      return static_cast<double>(v->get_int64());
    case json::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case json::kind::double_:
      return v->get_double();
    case json::kind::string: {
      const auto& s = v->get_string();
      std::string t = trimSpace(std::string_view(s.data(), s.size()));
      if (t.empty()) return 0;
      return parseFloat(t).value_or(std::numeric_limits<double>::quiet_NaN());
    }
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

std::string jsString(const json::value* v) {
  if (v == nullptr) return "";
  switch (v->kind()) {
    case json::kind::null:
      return "";
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::double_:
      return plainNumber(v->get_double());
    case json::kind::string:
      return std::string(v->get_string().data(), v->get_string().size());
    default:
      return marshal(*v);
  }
}

bool jsTruthy(const json::value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v->get_bool();
    case json::kind::int64:
      return v->get_int64() != 0;
    case json::kind::uint64:
      return v->get_uint64() != 0;
    case json::kind::double_:
      return v->get_double() != 0 && !std::isnan(v->get_double());
    case json::kind::string:
      return !v->get_string().empty();
    default:
      return true;  // lists and objects
  }
}

std::string truthyString(const json::value* v, std::string_view fallback) {
  return jsTruthy(v) ? jsString(v) : std::string(fallback);
}

bool isSafeInteger(double d) {
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740991.0;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // from_chars takes a minus sign but no plus.
  int64_t v = 0;
  const char* from = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> decodeURIComponent(std::string_view s) {
  std::string out;
  if (!percentDecode(s, out, false) || !isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string encodeURIComponent(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0xF];
    }
  }
  return out;
}

std::string GroupDigits(int64_t n) {
  std::string digits = std::to_string(n);
  size_t lead = digits.starts_with('-') ? 1 : 0;
  std::string out = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); ++i) {
    if (i > lead && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

int64_t WholeBytes(double size) {
  if (std::isnan(size)) return 0;
  double t = std::trunc(size);
  if (t >= 9223372036854775807.0) return INT64_MAX;
  if (t <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(t);
}

std::string FormatBytes(int64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  static constexpr int kPlaces[] = {0, 1, 2, 2};
  double v = static_cast<double>(n) / 1000;
  int unit = 0;
  while (v >= 1000 && unit < 3) {
    v /= 1000;
    ++unit;
  }
  // to_chars rounds the exact binary value, ties to even.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, kPlaces[unit]);
  std::string_view text(buf, res.ptr - buf);
  std::string_view whole = text, frac;
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  }
  std::string out;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  if (!frac.empty()) {
    out += ',';
    out += frac;
  }
  out += ' ';
  out += kUnits[unit];
  return out;
}

const json::value* field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string textField(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t wholeField(const json::object& o, std::string_view key) {
  double d = jsNumber(field(o, key));
  return isSafeInteger(d) ? static_cast<int64_t>(d) : 0;
}

}  // namespace wf
