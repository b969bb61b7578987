#include "core/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace wf {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(JsNumber, FollowsNumberRules) {
  struct Case {
    json::value in;
    double want;
  } cases[] = {
      {json::value(" 12.5 "), 12.5},
      {json::value(""), 0},
      {json::value(" \t\n"), 0},
      {json::value("\xc2\xa0 7\xe3\x80\x80"), 7},  // NBSP and ideographic space trimmed
      {json::value("12px"), kNaN},
      {json::value("1e400"), kNaN},
      {json::value("-1e400"), kNaN},
      {json::value("1e-400"), 0},
      {json::value("+5"), 5},
      {json::value("-5"), -5},
      {json::value(".5"), 0.5},
      {json::value("5."), 5},
      {json::value("1E3"), 1000},
      {json::value("."), kNaN},
      {json::value("1e"), kNaN},
      {json::value("- 1"), kNaN},
      {json::value("1_000"), kNaN},
      {json::value("1,5"), kNaN},
      {json::value("Infinity"), kInf},
      {json::value("-inf"), -kInf},
      {json::value("+INF"), kInf},
      {json::value("infin"), kNaN},
      {json::value("NaN"), kNaN},
      {json::value("0x1p-2"), 0.25},
      {json::value("-0X1.8P1"), -3},
      {json::value("0x10"), kNaN},  // a hex literal needs its binary exponent
      {json::value("0x"), kNaN},
      {json::value(true), 1},
      {json::value(false), 0},
      {json::value(47777.0), 47777},
      {json::value(int64_t{-3}), -3},
      {json::value(nullptr), kNaN},
      {json::value(json::array{1}), kNaN},
      {json::value(json::object{}), kNaN},
  };
  for (const auto& c : cases) {
    double got = jsNumber(&c.in);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << marshal(c.in) << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << marshal(c.in);
    }
  }
  EXPECT_TRUE(std::isnan(jsNumber(nullptr)));
}

TEST(JsString, FollowsStringRules) {
  struct Case {
    json::value in;
    const char* want;
  } cases[] = {
      {json::value(47777.0), "47777"},
      {json::value(0.5), "0.5"},
      {json::value(1e21), "1000000000000000000000"},
      {json::value(0.00001), "0.00001"},
      {json::value(1e-7), "0.0000001"},
      {json::value(-2.25), "-2.25"},
      {json::value(18446744073709551616.0), "18446744073709552000"},
      {json::value(int64_t{-12}), "-12"},
      {json::value(true), "true"},
      {json::value(false), "false"},
      {json::value("tệp <1>"), "tệp <1>"},
      {json::value(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(&c.in), c.want) << marshal(c.in);
  EXPECT_EQ(jsString(nullptr), "");
  json::value list = json::array{1, "a"};
  EXPECT_FALSE(jsString(&list).empty());
}

TEST(TruthyString, FalsyValuesGiveTheFallback) {
  struct Case {
    json::value in;
    const char* want;
  } cases[] = {
      {json::value(nullptr), "x"}, {json::value(false), "x"}, {json::value(0.0), "x"},
      {json::value(-0.0), "x"},    {json::value(kNaN), "x"},  {json::value(int64_t{0}), "x"},
      {json::value(""), "x"},      {json::value("0"), "0"},   {json::value(" "), " "},
      {json::value(true), "true"}, {json::value(2.5), "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(truthyString(&c.in, "x"), c.want) << marshal(c.in);
  EXPECT_EQ(truthyString(nullptr, "x"), "x");
  json::value obj = json::object{};
  EXPECT_NE(truthyString(&obj, "x"), "x");  // objects are truthy
}

TEST(IsSafeInteger, Bounds) {
  EXPECT_TRUE(isSafeInteger(0));
  EXPECT_TRUE(isSafeInteger(-0.0));
  EXPECT_TRUE(isSafeInteger(9007199254740991.0));
  EXPECT_TRUE(isSafeInteger(-9007199254740991.0));
  EXPECT_FALSE(isSafeInteger(9007199254740992.0));
  EXPECT_FALSE(isSafeInteger(1.5));
  EXPECT_FALSE(isSafeInteger(kNaN));
  EXPECT_FALSE(isSafeInteger(kInf));
}

// Environment values (ports) and range bounds all read integers this way.
TEST(ParseDecimal, SignDigitsAndRange) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"47777", 47777},
      {"+8080", 8080},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

TEST(URIComponent, Decode) {
  struct Case {
    const char* in = nullptr;
    std::optional<std::string> want;
  } cases[] = {
      {"a%20b+c", "a b+c"},
      {"%C3%A9%c3%a9", "éé"},
      {"%2F%3f", "/?"},
      {"plain", "plain"},
      {"", ""},
      {"%E0%A4", std::nullopt},  // cut-off UTF-8
      {"%zz", std::nullopt},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%2", std::nullopt},
      {"%FF", std::nullopt},
      {"%ED%A0%80", std::nullopt},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(decodeURIComponent(c.in), c.want) << c.in;
}

TEST(URIComponent, Encode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a b/c?", "a%20b%2Fc%3F"},           {"(x)*", "(x)*"},     {"-_.!~*'()", "-_.!~*'()"}, {"é", "%C3%A9"},
      {"a+b&c=d#%", "a%2Bb%26c%3Dd%23%25"}, {"AZaz09", "AZaz09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeURIComponent(c.in), c.want) << c.in;
    EXPECT_EQ(decodeURIComponent(encodeURIComponent(c.in)), std::string(c.in));
  }
}

TEST(FormatBytes, VietnameseDecimalUnits) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {-5, "-5 B"},
      {-1500, "-1500 B"},
      {1000, "1 KB"},
      {1536, "2 KB"},
      {2500, "2 KB"},  // tie to even
      {3500, "4 KB"},
      {999999, "1.000 KB"},
      {1000000, "1 MB"},
      {1234567, "1,2 MB"},
      {999950000, "1.000 MB"},
      {1200000000, "1,2 GB"},
      {1250000000, "1,25 GB"},
      {12345678901, "12,35 GB"},
      {1000000000000, "1 TB"},
      {5000000000000000, "5.000 TB"},
      {1234567000000000000, "1.234.567 TB"},
      {std::numeric_limits<int64_t>::max(), "9.223.372,04 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.in), c.want) << c.in;
}

TEST(GroupDigits, ThousandsSeparatedByDots) {
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(2000), "2.000");
  EXPECT_EQ(GroupDigits(1234567), "1.234.567");
  EXPECT_EQ(GroupDigits(-65535), "-65.535");
}

TEST(Field, AbsentAndNullAreNothing) {
  json::object o{{"a", 1}, {"n", nullptr}, {"z", false}};
  EXPECT_EQ(field(o, "missing"), nullptr);
  EXPECT_EQ(field(o, "n"), nullptr);
  ASSERT_NE(field(o, "a"), nullptr);
  EXPECT_EQ(jsNumber(field(o, "a")), 1);
  ASSERT_NE(field(o, "z"), nullptr);
}

}  // namespace
}  // namespace wf
