#include "core/timers.h"

namespace wf {

bool TimerHandle::cancel() {
  if (!state_) return false;
  int expected = kPending;
  return state_->phase.compare_exchange_strong(expected, kCancelled);
}

TimerService::TimerService() : thread_([this](std::stop_token st) { run(st); }) {}

TimerService::~TimerService() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

TimerHandle TimerService::after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  {
    std::lock_guard lock(mu_);
    queue_.emplace(std::make_pair(Clock::now() + d, seq_++), Entry{state, std::move(fn)});
  }
  cv_.notify_all();
  return TimerHandle(state);
}

void TimerService::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    auto due = first->first.first;
    if (Clock::now() < due) {
      // Woken early by a new, possibly earlier timer or by stop; re-check.
      cv_.wait_until(lock, st, due, [&] { return queue_.begin()->first.first < due; });
      continue;
    }
    Entry e = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    int expected = TimerHandle::kPending;
    if (e.state->phase.compare_exchange_strong(expected, TimerHandle::kStarted)) e.fn();
    e = Entry{};  // captures are released outside the lock too, even for a cancelled timer
    lock.lock();
  }
}

}  // namespace wf
