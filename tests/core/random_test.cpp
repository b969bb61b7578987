/*
 * Checks the random strings by shape and spread: length and alphabet for hex, dashes, version and
 * variant digits for UUIDs.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>

namespace wf {
namespace {

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(RandomHex, LengthAndAlphabet) {
  for (size_t n : {0u, 8u, 12u, 16u}) {
    std::string h = randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(h)) << h;
  }
  // Twelve bytes give 96 random bits, so a repeat within 100 draws points to a broken source, not
  // to bad luck.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(randomHex(12));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomUUID, VersionAndVariant) {
  // Index 19 follows the third dash; 200 draws make missing one of its four values practically
  // impossible.
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    std::string u = randomUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[dash], '-') << u;
    std::string digits;
    for (char c : u)
      if (c != '-') digits += c;
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(isLowerHex(digits)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    variants.insert(u[19]);
  }
  EXPECT_EQ(variants.size(), 4u);  // the two low variant bits stay random
}

}  // namespace
}  // namespace wf
