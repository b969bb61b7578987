/*
 * Writes boost::json values as text and reads text back into them. One recursive writer serves
 * both the compact and the indented form, with helpers that settle string escapes and number
 * layout. The Reader descends recursively with a single index over the input: a method for a value
 * starts at its first character and leaves the index just behind it. The first syntax error
 * travels up as false until parseJSON turns it into a 400 error. Ill-formed UTF-8 is not an error
 * in either direction; U+FFFD takes its place.
 */
#include "core/json.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/text.h"

namespace wf {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that need no escape are copied in runs. start marks the first byte not yet copied, and
// each escape flushes the run before it and moves start behind the escaped character. For a"b, the
// quote flushes a, writes \" and sets start to 2; the last flush adds b.
void appendQuoted(std::string& out, std::string_view s, JsonEscape esc) {
  const bool html = esc == JsonEscape::Html;
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      // Steps over one byte only, so decoding resumes at the very next byte and a valid character
      // there is kept.
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON, but they end a line in older JavaScript parsers.
      flush(i);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += r.len;
      continue;
    }
    i += r.len;
  }
  flush(s.size());
  out += '"';
}

template <class Int>
void appendInt(std::string& out, Int n) {
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

// d must be finite: the layout is worked out from the exponent, which to_chars writes only for
// finite values.
void appendPlainNumber(std::string& out, double d) {
  // The shortest digits that read back to d, laid out without an exponent
  // and padded with zeros. to_chars' fixed form would print the exact binary
  // value when that is as long (2^64 as 18446744073709551616, where
  // JavaScript and Go write 18446744073709552000).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is skipped first.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // exp10 + 1 is the number of digits before the point. 1.5e-03 gives "0." + "00" + "15" = 0.0015;
  // 1.5e+03 gives "15" + "00" = 1500; 1.2345e+02 is split after three digits into 123.45.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp10) + 1 >= digits.size()) {
    out += digits;
    out.append(exp10 + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp10 + 1);
    out += '.';
    out.append(digits, exp10 + 1, std::string::npos);
  }
}

namespace {

// JSON has no form for NaN or the infinities, so they become null. Zero is tested apart because it
// lies below 1e-6 and would otherwise get an exponent.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exp) {
    appendPlainNumber(out, d);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = res.ptr - buf;
  // "1e-07" -> "1e-7"; positive exponents keep two digits ("1e+21").
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // A three-digit exponent such as "1e-100" does not match the test, as its 'e' sits one place
    // further left.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void appendIndent(std::string& out, size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// depth is the nesting level of v itself; its elements are indented one level deeper and its
// closing bracket returns to depth. Empty containers get no line breaks and stay [] or {}.
void write(std::string& out, const json::value& v, JsonEscape esc, bool indent, size_t depth) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      appendInt(out, v.get_int64());
      return;
    case json::kind::uint64:
      appendInt(out, v.get_uint64());
      return;
    case json::kind::double_:
      appendDouble(out, v.get_double());
      return;
    case json::kind::string: {
      const auto& s = v.get_string();
      appendQuoted(out, std::string_view(s.data(), s.size()), esc);
      return;
    }
    case json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (indent) appendIndent(out, depth + 1);
        write(out, e, esc, indent, depth + 1);
      }
      if (indent && !a.empty()) appendIndent(out, depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        if (indent) appendIndent(out, depth + 1);
        appendQuoted(out, std::string_view(kv.key().data(), kv.key().size()), esc);
        out += indent ? ": " : ":";
        write(out, kv.value(), esc, indent, depth + 1);
      }
      if (indent && !o.empty()) appendIndent(out, depth);
      out += '}';
      return;
    }
  }
}

// ---- reader ----

Error syntaxError() { return httpError(400, "JSON không hợp lệ"); }

// A double from a number whose syntax was already checked. Values beyond the
// double range fail; values too small for it become (signed) zero or the
// nearest subnormal, as strtod gives them.
bool toDouble(std::string_view text, double& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return true;
  if (res.ec != std::errc::result_out_of_range) return false;
  // from_chars reports 1e400 and 1e-400 alike as out of range and leaves out unchanged. strtod
  // tells them apart, infinity for the first and zero for the second, but needs a terminated
  // string, which a view does not promise.
  std::string copy(text);
  double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

// Keeps only a view of the text, which must outlive the Reader. The index never moves back, so an
// instance reads one document.
class Reader {
 public:
  Reader(std::string_view s, ParseOptions opt) : s_(s), opt_(opt) {}

  bool document(json::value& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    // Anything left over fails the document, so "1 2" is rejected even though its first value is
    // good.
    return i_ == s_.size();
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. depth counts the containers open around this value.
  // Whatever starts no other kind goes to number(), which rejects it unless it is a digit or a
  // minus.
  bool value(json::value& out, size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = json::string(str);
        return true;
      }
      case 't':
        // Set before the word is checked; for "tru" the method returns false and parseJSON
        // discards the value.
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(json::value& out, size_t depth) {
    // Checked before descending, which bounds the recursion. The outermost container has depth 1,
    // so exactly kMaxJsonDepth nested levels are accepted.
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    json::object& o = out.emplace_object();
    skipSpace();
    if (eat('}')) return true;
    std::string key;
    for (;;) {
      skipSpace();
      // Also runs after a comma, so {"a":1,} fails here.
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      json::value v;
      if (!value(v, depth)) return false;
      o.insert_or_assign(key, std::move(v));  // a repeated key keeps its last value
      skipSpace();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(json::value& out, size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;
    json::array& a = out.emplace_array();
    skipSpace();
    if (eat(']')) return true;
    for (;;) {
      skipSpace();
      // The element is parsed in place. The reference stays valid because the nested call fills
      // only this element and never adds to a. In [1,] the nested call meets the bracket and
      // fails.
      if (!value(a.emplace_back(nullptr), depth)) return false;
      skipSpace();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // Four hex digits at p, or -1.
  int u4(size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexDigitValue(s_[p + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Appends to out without clearing it, so a caller that reuses a buffer clears it first, as
  // object() does. Each round copies a run of plain ASCII and then deals with the byte that
  // stopped it: closing quote, control character, UTF-8 sequence or escape.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Control characters are accepted only in escaped form; a raw line break inside a string
      // fails.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        Rune r = decodeRune(s_, i_);
        if (r.valid) {
          out.append(s_.data() + i_, r.len);
        } else {
          out += "\xEF\xBF\xBD";
        }
        i_ += r.len;
        continue;
      }
      // Escape.
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int cp = u4(i_);
          if (cp < 0) return false;
          i_ += 4;
          char32_t rune = static_cast<char32_t>(cp);
          if (cp >= 0xD800 && cp < 0xE000) {
            // A surrogate counts only as the first half of a pair given
            // right after it; anything else stands for U+FFFD.
            rune = 0xFFFD;
            if (cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              int lo = u4(i_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (lo - 0xDC00);
                i_ += 6;
              }
            }
          }
          appendUTF8(out, rune);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number(json::value& out) {
    size_t start = i_;
    eat('-');
    if (i_ >= s_.size()) return false;
    // A leading zero stands alone. In "01" the 1 is left unread, and the caller fails because it
    // finds neither a separator nor the end.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    std::string_view text = s_.substr(start, i_ - start);
    // "-0" goes to the double path because an integer would lose its sign. Other integers try
    // int64, then uint64, then double: 9223372036854775808 is stored as uint64,
    // 18446744073709551616 as a double.
    if (integral && !opt_.numbersAsDouble && text != "-0") {
      const char* end = text.data() + text.size();
      int64_t n;
      if (auto r = std::from_chars(text.data(), end, n); r.ec == std::errc() && r.ptr == end) {
        out = n;
        return true;
      }
      uint64_t u;
      if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc() && r.ptr == end) {
        out = u;
        return true;
      }
    }
    double d;
    if (!toDouble(text, d)) return false;
    out = d;
    return true;
  }

  std::string_view s_;
  ParseOptions opt_;
  size_t i_ = 0;
};

}  // namespace

void appendJSON(std::string& out, const json::value& v, JsonEscape esc) { write(out, v, esc, false, 0); }

std::string marshal(const json::value& v, JsonEscape esc) {
  std::string out;
  write(out, v, esc, false, 0);
  return out;
}

std::string marshalIndent(const json::value& v, JsonEscape esc) {
  std::string out;
  write(out, v, esc, true, 0);
  return out;
}

std::string formatJsonNumber(double d) {
  std::string out;
  appendDouble(out, d);
  return out;
}

// Sorts pointers, so each pair is copied just once, into the result. Only the top level is
// reordered; nested objects are copied in the order they have.
json::object sortedKeys(const json::object& o) {
  std::vector<const json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  // string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  // The copy uses the same memory resource as o.
  json::object out(o.storage());
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}

// The value is built in a local, so after an error the caller gets no half-read document, only the
// error.
Result<json::value> parseJSON(std::string_view text, ParseOptions opt) {
  json::value v;
  Reader r(text, opt);
  if (!r.document(v)) return syntaxError();
  return v;
}

}  // namespace wf
