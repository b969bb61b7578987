/*
 * Checks that the list of embedded public files holds index.html.
 */
#include <gtest/gtest.h>

#include "core/embedded.h"

TEST(Embedded, HoldsTheIndexPage) {
  bool found = false;
  for (const auto& f : wf::embeddedPublic()) found = found || f.name == "index.html";
  EXPECT_TRUE(found);
}
