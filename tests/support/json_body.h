#pragma once
// Reading JSON answers in tests. A text that should be JSON but is not is a
// test failure; the readers then give an empty value so the test goes on to
// report what else is wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json.h"

namespace wf::test {

inline json::value parsed(const std::string& text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::value();
}

inline json::object obj(const std::string& text) {
  json::value v = parsed(text);
  EXPECT_TRUE(v.is_object()) << text;
  return v.is_object() ? v.as_object() : json::object{};
}

// A member read as a string or a number; "" or -1 when absent or of
// another type.
inline std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}
inline int64_t num(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_number() ? static_cast<int64_t>(it->value().to_number<double>())
                                                  : -1;
}

}  // namespace wf::test
