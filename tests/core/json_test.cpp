/*
 * Pins the JSON writer and reader against fixed text and against each other. Writer cases build a
 * Boost.JSON value and compare the exact bytes of marshal or marshalIndent, while reader cases
 * feed text to parseJSON and check the value or the error it carries. The closing tests join both
 * halves: what marshal writes must parse again, and writing that result must give the same text.
 * The tests share no state, so each can run alone.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <random>

namespace wf {
namespace {

// The table brackets the switch to exponent form: 1e20 is written out in full but 1e21 is not, and
// 0.000001 stays plain but 1e-7 does not. 5e-324 and 1.7976931348623157e308 are the smallest and
// largest positive finite doubles.
TEST(JsonWrite, NumbersUseTheShortestGoForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},  // shortest digits, zero-padded
      {18446744073709551616.0, "18446744073709552000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {100, "100"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // Both entry points must agree. For 2^64 the shortest digits that read back are
  // 18446744073709552, and three zeros pad them to the full 20 places.
  for (const auto& c : cases) {
    EXPECT_EQ(formatJsonNumber(c.in), c.want) << c.want;
    EXPECT_EQ(marshal(json::value(c.in)), c.want) << c.want;
  }
}

// JSON has no spelling for NaN or infinity, so writing them as such would give text a strict
// reader refuses.
TEST(JsonWrite, NonFiniteDoublesBecomeNull) {
  json::array a{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(marshal(a), "[null,null,null]");
}

// Integers must not pass through a double on the way out: 18446744073709551615 would then appear
// as 18446744073709552000.
TEST(JsonWrite, IntegersAndLiterals) {
  json::array a{json::value(std::numeric_limits<int64_t>::min()),
                json::value(std::numeric_limits<uint64_t>::max()), json::value(true), json::value(false),
                json::value(nullptr)};
  EXPECT_EQ(marshal(a), "[-9223372036854775808,18446744073709551615,true,false,null]");
}

TEST(JsonWrite, StringEscaping) {
  // Some literals are split in two because a hex escape swallows every hex digit after it: "\xffb"
  // would be read as one escape, not as a byte and a letter b.
  struct Case {
    std::string in;
    const char* plain;
    const char* html;
  } cases[] = {
      {"<a>&b", R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6),
       R"("\u0000\u0001\u0008\u000c\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u0008\u000c\u001f)"
       "\x7f\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"Việt 😀", "\"Việt 😀\"", "\"Việt 😀\""},
      // Each byte that does not start a well-formed sequence is one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe0\xa4"
       "b",
       R"("\ufffd\ufffdb")", R"("\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"end\xe2\x82", R"("end\ufffd\ufffd")", R"("end\ufffd\ufffd")"},
  };
  // The bytes f4 90 80 80 would encode U+110000, one past the last code point, so none of the four
  // starts a valid sequence and four replacements are expected.
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(json::value(c.in)), c.plain) << c.plain;
    EXPECT_EQ(marshal(json::value(c.in), JsonEscape::Html), c.html) << c.html;
  }
  // Keys follow the same rules.
  EXPECT_EQ(marshal(json::object{{"<k>", 1}}, JsonEscape::Html), R"({"\u003ck\u003e":1})");
}

// A json::object keeps insertion order and marshal follows it. sortedKeys compares bytes, so B
// (0x42) comes before a (0x61), a before ab, and é (0xc3 first) last.
TEST(JsonWrite, RecordsKeepOrderMapsAreSorted) {
  json::object o;
  o["b"] = 1;
  o["a"] = 2;
  o["\xc3\xa9"] = 3;  // é sorts after ASCII, byte-wise
  o["B"] = 4;
  o["ab"] = json::object{{"z", 1}, {"y", 2}};
  EXPECT_EQ(marshal(o), R"({"b":1,"a":2,"é":3,"B":4,"ab":{"z":1,"y":2}})");
  // Only the top level is sorted.
  EXPECT_EQ(marshal(sortedKeys(o)), R"({"B":4,"a":2,"ab":{"z":1,"y":2},"b":1,"é":3})");
}

// Indentation is two spaces per level, and empty containers stay on one line even when nested. The
// escaped A<B> shows that this form uses the HTML escaping without being asked.
TEST(JsonWrite, IndentedForm) {
  json::object o;
  o["autoAccept"] = false;
  o["manualPeers"] = json::array{json::object{{"ip", "10.0.0.2"}, {"port", 47777}}, json::array{}};
  o["empty"] = json::object{};
  o["list"] = json::array{};
  o["name"] = "A<B>";
  o["wallpaper"] = nullptr;
  const char* want =
      "{\n"
      "  \"autoAccept\": false,\n"
      "  \"manualPeers\": [\n"
      "    {\n"
      "      \"ip\": \"10.0.0.2\",\n"
      "      \"port\": 47777\n"
      "    },\n"
      "    []\n"
      "  ],\n"
      "  \"empty\": {},\n"
      "  \"list\": [],\n"
      "  \"name\": \"A\\u003cB\\u003e\",\n"
      "  \"wallpaper\": null\n"
      "}";
  EXPECT_EQ(marshalIndent(o), want);
  EXPECT_EQ(marshalIndent(json::object{}), "{}");
  EXPECT_EQ(marshalIndent(json::value(3)), "3");
}

TEST(JsonRead, AcceptsOneValueWithSurroundingSpace) {
  auto r = parseJSON(" \t\r\n{\"a\": [1, \"x\", true, false, null, {}]} \n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(marshal(*r), R"({"a":[1,"x",true,false,null,{}]})");
}

// Every rejection carries the same status and message, whatever the mistake. The tab case holds a
// real tab byte inside the quotes, which JSON forbids unescaped.
TEST(JsonRead, RejectsMalformedInput) {
  const char* cases[] = {
      "",
      " ",
      "{} x",
      "{}{}",
      "1 2",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "tru",
      "nul",
      "NaN",
      "Infinity",
      "'a'",
      "[",
      "{\"a\":",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "\"tab\there\"",
      "/* c */ 1",
  };
  for (const char* c : cases) {
    auto r = parseJSON(c);
    // ASSERT, not EXPECT: the next lines read the error, which makes no sense for a successful
    // result.
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "JSON không hợp lệ");
  }
  // The length is given because a C string would stop at the NUL. All five bytes must reach the
  // parser, so that the NUL is what gets refused and not a missing quote.
  EXPECT_FALSE(parseJSON(std::string_view("\"a\0b\"", 5)).ok());
}

TEST(JsonRead, LastRepeatedKeyWins) {
  auto r = parseJSON(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(r.ok());
  const auto& o = r->as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(marshal(o.at("a")), R"({"x":3})");
}

TEST(JsonRead, StringsAreRepairedAndUnescaped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe0\xa4\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\u00e9\u0000\/\b\f\n\r\t\"\\")", std::string("\xc3\xa9\0/\b\f\n\r\t\"\\", 11)},
      {"\"Vi\xe1\xbb\x87t\"", "Vi\xe1\xbb\x87t"},
  };
  for (const auto& c : cases) {
    auto r = parseJSON(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(std::string(r->as_string()), c.want) << c.in;
  }
  // Keys are repaired as well, so a lookup has to use the repaired spelling.
  auto k = parseJSON("{\"k\xff\":1}");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->as_object().contains("k\xef\xbf\xbd"));
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one below.
// 1e-400 quietly becomes zero, whereas a number too large is an error.
TEST(JsonRead, NumbersAreDoublesByDefault) {
  auto r = parseJSON(R"([1,-0,1.5,1e2,9007199254740993,1e-400,18446744073709551616])");
  ASSERT_TRUE(r.ok());
  const auto& a = r->as_array();
  for (const auto& v : a) EXPECT_TRUE(v.is_double()) << marshal(v);
  EXPECT_EQ(a[0].as_double(), 1);
  // -0 equals 0 in a comparison, so only the sign bit shows that the sign survived.
  EXPECT_TRUE(std::signbit(a[1].as_double()));
  EXPECT_EQ(a[4].as_double(), 9007199254740992.0);  // correctly rounded
  EXPECT_EQ(a[5].as_double(), 0);
  EXPECT_EQ(a[6].as_double(), 18446744073709551616.0);
}

TEST(JsonRead, NumbersOutOfRangeFail) {
  for (const char* c : {"1e400", "-1e400", "[1.8e308]", "{\"a\":1e999999999999}"})
    EXPECT_FALSE(parseJSON(c).ok()) << c;
}

// With numbersAsDouble off, an integer becomes int64 if it fits, else uint64, else a double. A
// fraction makes 1.0 a double, and -0 is one because no integer can hold its sign.
TEST(JsonRead, IntegersCanBeKept) {
  auto r = parseJSON(R"([1,-9223372036854775808,18446744073709551615,18446744073709551616,1.0,-0])",
                     ParseOptions{.numbersAsDouble = false});
  ASSERT_TRUE(r.ok());
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_int64(), 1);
  EXPECT_EQ(a[1].as_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a[2].as_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double() && std::signbit(a[5].as_double()));
  EXPECT_EQ(marshal(*r), "[1,-9223372036854775808,18446744073709551615,18446744073709552000,1,-0]");
}

// The limit is inclusive: exactly kMaxJsonDepth levels parse and one more fails, with objects
// counting like arrays.
TEST(JsonRead, NestingIsBounded) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parseJSON(nested(kMaxJsonDepth, '[', ']')).ok());
  EXPECT_FALSE(parseJSON(nested(kMaxJsonDepth + 1, '[', ']')).ok());
  std::string objs;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objs += "{\"a\":";
  objs += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(parseJSON(objs).ok());
  // Hostile depth fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parseJSON(std::string(1'000'000, '[')).ok());
  // This text is balanced, so depth alone can be the reason to refuse it.
  EXPECT_FALSE(parseJSON(nested(200'000, '[', ']')).ok());
}

// Texts are compared, not values: the integer 1 comes back as a double, yet both print as 1.
TEST(JsonRead, WrittenOutputReadsBack) {
  json::object o{{"s", "a\u2028<\x01"}, {"n", 1e21}, {"m", 1e-7}, {"l", json::array{1, 2.5, "x"}}};
  auto r = parseJSON(marshal(o, JsonEscape::Html));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(marshal(*r), marshal(o));
}

// Mangled documents must fail cleanly or parse into something the writer
// turns back into a document that reads back the same.
TEST(JsonRead, MutatedInputNeverBreaksTheReader) {
  const std::string seed =
      R"({"a":[1,-2.5e3,"x\u00e9\ud83d\ude00",true,null,{"b":{}}],"c":"<&>","d":1e-7,"e":[[[]]]})";
  const char alphabet[] = "{}[]\",:-+.eE0123456789tfnu\\ \xff\xc3\xe2\xa9\x80";
  // A fixed seed makes a failing document come up again on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seed;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      // The position may equal doc.size(), which is valid for an insert but not for overwriting or
      // erasing, hence the checks below.
      size_t at = rng() % (doc.size() + 1);
      // The minus one leaves out the terminating NUL of the alphabet.
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          doc.insert(doc.begin() + at, c);
          break;
        case 1:
          if (at < doc.size()) doc[at] = c;
          break;
        default:
          if (at < doc.size()) doc.erase(at, 1);
      }
    }
    auto r = parseJSON(doc);
    if (!r.ok()) continue;
    // The first write may normalise spacing, numbers and bad bytes, so it is not compared with
    // doc. From then on the text must stay the same.
    std::string once = marshal(*r);
    auto again = parseJSON(once);
    ASSERT_TRUE(again.ok()) << doc;
    EXPECT_EQ(marshal(*again), once) << doc;
  }
}

}  // namespace
}  // namespace wf
