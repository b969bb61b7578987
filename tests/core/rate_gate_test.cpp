// Events per key and window: notices per sender address, replies per source.
#include "core/rate_gate.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace wf {
namespace {

using namespace std::chrono_literals;

TEST(RateGate, ShareOfEachWindowPerKey) {
  test::FakeClock clock;
  RateGate gate(clock, 1s, 2);
  EXPECT_TRUE(gate.allow("a"));
  EXPECT_TRUE(gate.allow("a"));
  EXPECT_FALSE(gate.allow("a"));  // refused events do not count
  EXPECT_TRUE(gate.allow("b"));   // keys are counted apart
  clock.advance(999ms);
  EXPECT_FALSE(gate.allow("a"));
  clock.advance(1ms);  // the window is over: a new one starts
  EXPECT_TRUE(gate.allow("a"));
  EXPECT_TRUE(gate.allow("a"));
  EXPECT_FALSE(gate.allow("a"));
}

// A flood of new keys: the table stays at its cap; keys whose window passed
// make room, keys inside their window are never forgotten early.
TEST(RateGate, NewKeysBeyondTheCapWaitForAWindowToPass) {
  test::FakeClock clock;
  RateGate gate(clock, 5s, 1, 3);
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(gate.allow(k));
  EXPECT_FALSE(gate.allow("d"));
  EXPECT_FALSE(gate.allow("a"));
  clock.advance(5s);
  EXPECT_TRUE(gate.allow("d"));
  EXPECT_TRUE(gate.allow("a"));
  EXPECT_FALSE(gate.allow("a"));
}

}  // namespace
}  // namespace wf
