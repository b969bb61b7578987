#pragma once
// A clock that moves only when a test says so. advance() runs the timers of
// every TimerService built on it that became due, before it returns, on the
// test's thread.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "core/clock.h"

namespace wf::test {

class FakeClock final : public Clock {
 public:
  TimePoint now() const override { return base_ + std::chrono::milliseconds(offsetMs_.load()); }
  int64_t wallMs() const override { return wallBase_ + offsetMs_.load(); }
  bool realTime() const override { return false; }
  void watch(ClockWatcher* w) const override {
    std::lock_guard lock(mu_);
    watchers_.insert(w);
  }
  void unwatch(ClockWatcher* w) const override {
    std::lock_guard lock(mu_);
    watchers_.erase(w);
  }

  void advance(std::chrono::milliseconds d) {
    offsetMs_ += d.count();
    std::lock_guard lock(mu_);
    for (auto* w : watchers_) w->clockMoved();
  }

 private:
  const TimePoint base_ = std::chrono::steady_clock::now();
  // Starts at the real time: wall times meet file times of the real disk.
  const int64_t wallBase_ = systemClock().wallMs();
  std::atomic<int64_t> offsetMs_{0};
  // Recursive: a due timer may build or drop another service on this clock.
  mutable std::recursive_mutex mu_;
  mutable std::set<ClockWatcher*> watchers_;
};

}  // namespace wf::test
