#pragma once
// One thread serves every one-shot timer of the process (offers, pairing
// requests, arrival batches). after() returns a handle that can cancel the
// timer until its callback starts.
//
// Threads: after() and cancel() may be called from any thread, callbacks
// included. Callbacks run one at a time on the timer thread, never under the
// service's mutex, in deadline order (equal deadlines in the order they were
// set). A callback should be short: a slow one delays the others.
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

namespace wf {

class TimerHandle {
 public:
  TimerHandle() = default;

  // True when this call stopped the callback from ever running; false when it
  // has started (or finished) already, was cancelled before, or the handle is
  // empty. Does not wait for a running callback.
  bool cancel();

 private:
  friend class TimerService;
  enum : int { kPending, kStarted, kCancelled };
  struct State {
    std::atomic<int> phase{kPending};
  };
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

class TimerService {
 public:
  TimerService();
  // Stops the thread; callbacks that have not started never run.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerHandle after(std::chrono::milliseconds d, std::function<void()> fn);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;
  };
  void run(std::stop_token st);

  std::mutex mu_;  // guards queue_ and seq_
  std::condition_variable_any cv_;
  // Keyed by deadline, then by a sequence number so equal deadlines keep order.
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> queue_;
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: starts after the members above exist, stops first
};

}  // namespace wf
