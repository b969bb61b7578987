#pragma once
// One thread serves every one-shot timer of the process (offers, pairing
// requests, arrival batches). after() returns a handle that can cancel the
// timer until its callback starts.
//
// Threads: after() and cancel() may be called from any thread, callbacks
// included. Callbacks run one at a time on the timer thread, never under the
// service's mutex, in deadline order (equal deadlines in the order they were
// set). A callback should be short: a slow one delays the others.
//
// Time comes from the Clock given at construction. With a clock moved by
// hand (tests) there is no timer thread: each move of the clock runs the
// timers that became due, at once, on the thread that moved it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"

namespace wf {

class TimerHandle {
 public:
  TimerHandle() = default;

  // True when this call stopped the callback from ever running; false when it
  // has started (or finished) already, was cancelled before, or the handle is
  // empty. Does not wait for a running callback.
  bool cancel();
  // Like cancel, and when the callback is running on another thread, waits
  // for it to return: after this the callback no longer runs anywhere.
  void cancelAndWait();

 private:
  friend class TimerService;
  enum : int { kPending, kStarted, kDone, kCancelled };
  struct State {
    std::atomic<int> phase{kPending};
    std::thread::id runner;  // written before phase becomes kStarted
  };
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

class TimerService;

// Runs fn every interval on the timer service until stop() or destruction,
// which wait for a running fn. The next run is counted from the end of the
// previous one.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  PeriodicTimer(TimerService& timers, std::chrono::milliseconds interval, std::function<void()> fn);
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  PeriodicTimer(PeriodicTimer&& o) noexcept : s_(std::move(o.s_)) {}
  PeriodicTimer& operator=(PeriodicTimer&& o) noexcept {
    stop();
    s_ = std::move(o.s_);
    return *this;
  }
  void stop();

 private:
  struct Shared;
  static void arm(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> s_;
};

class TimerService final : private ClockWatcher {
 public:
  explicit TimerService(const Clock& clock = systemClock());
  // Stops the thread; callbacks that have not started never run.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerHandle after(std::chrono::milliseconds d, std::function<void()> fn);

  // Runs the timers that are due now on the calling thread; what the timer
  // thread does for a real clock.
  void runDue();

 private:
  struct Entry {
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;
  };
  void run(std::stop_token st);
  void fireDue(std::stop_token st);
  void clockMoved() override { runDue(); }

  const Clock& clock_;
  std::mutex mu_;  // guards queue_ and seq_
  std::condition_variable_any cv_;
  // Keyed by deadline, then by a sequence number so equal deadlines keep order.
  std::map<std::pair<Clock::TimePoint, uint64_t>, Entry> queue_;
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: starts after the members above exist, stops first; none for a hand clock
};

}  // namespace wf
