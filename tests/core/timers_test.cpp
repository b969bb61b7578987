#include "core/timers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace wf {
namespace {

using namespace std::chrono_literals;

// Collects what callbacks report, and lets the test wait for a number of them.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;

  void add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> waitFor(size_t n, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return items.size() >= n; });
    return items;
  }
};

TEST(Timers, FireInDeadlineOrderThenSetOrder) {
  Log log;
  TimerService timers;
  timers.after(60ms, [&] { log.add("c"); });
  timers.after(20ms, [&] { log.add("a"); });
  timers.after(40ms, [&] { log.add("b1"); });
  timers.after(40ms, [&] { log.add("b2"); });
  timers.after(0ms, [&] { log.add("now"); });
  EXPECT_EQ(log.waitFor(5), (std::vector<std::string>{"now", "a", "b1", "b2", "c"}));
}

TEST(Timers, CancelBeforeFireStopsTheCallback) {
  Log log;
  TimerService timers;
  auto h = timers.after(30ms, [&] { log.add("cancelled one ran"); });
  timers.after(60ms, [&] { log.add("later"); });
  EXPECT_TRUE(h.cancel());
  EXPECT_FALSE(h.cancel());
  EXPECT_EQ(log.waitFor(1), (std::vector<std::string>{"later"}));
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(Timers, CancelAfterStartReturnsFalse) {
  Log log;
  std::mutex gate;  // outlives the service, whose thread unlocks it last
  std::unique_lock hold(gate);
  TimerService timers;
  auto running = timers.after(0ms, [&] {
    log.add("started");
    std::lock_guard wait(gate);  // blocks until the test has tried to cancel
    log.add("finished");
  });
  log.waitFor(1);
  EXPECT_FALSE(running.cancel());
  hold.unlock();
  EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"started", "finished"}));
  EXPECT_FALSE(running.cancel());
}

TEST(Timers, CallbacksMaySetAndCancelTimers) {
  Log log;
  TimerService timers;
  TimerHandle victim = timers.after(50ms, [&] { log.add("victim"); });
  timers.after(10ms, [&] {
    log.add(victim.cancel() ? "cancelled" : "missed");
    timers.after(10ms, [&] { log.add("chained"); });
  });
  EXPECT_EQ(log.waitFor(2), (std::vector<std::string>{"cancelled", "chained"}));
  EXPECT_EQ(log.waitFor(3, 100ms).size(), 2u);
}

TEST(Timers, DestructionDropsPendingTimersPromptly) {
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  {
    TimerService timers;
    timers.after(10s, [&] { ran = true; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wf
