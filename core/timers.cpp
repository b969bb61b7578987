#include "core/timers.h"

namespace wf {

bool TimerHandle::cancel() {
  if (!state_) return false;
  int expected = kPending;
  return state_->phase.compare_exchange_strong(expected, kCancelled);
}

void TimerHandle::cancelAndWait() {
  if (!state_ || cancel()) return;
  if (state_->phase.load() == kStarted && state_->runner != std::this_thread::get_id())
    state_->phase.wait(kStarted);
}

struct PeriodicTimer::Shared {
  TimerService* timers;
  std::chrono::milliseconds interval;
  std::function<void()> fn;
  std::mutex mu;  // guards next and stopped
  TimerHandle next;
  bool stopped = false;
};

PeriodicTimer::PeriodicTimer(TimerService& timers, std::chrono::milliseconds interval,
                             std::function<void()> fn)
    : s_(std::make_shared<Shared>()) {
  s_->timers = &timers;
  s_->interval = interval;
  s_->fn = std::move(fn);
  arm(s_);
}

void PeriodicTimer::arm(const std::shared_ptr<Shared>& s) {
  std::lock_guard lock(s->mu);
  if (s->stopped) return;
  // A raw pointer: stop() outlives every run, so the callback never sees s gone.
  Shared* raw = s.get();
  s->next = s->timers->after(s->interval, [raw, keep = std::weak_ptr<Shared>(s)] {
    raw->fn();
    if (auto again = keep.lock()) arm(again);
  });
}

void PeriodicTimer::stop() {
  if (!s_) return;
  TimerHandle h;
  {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    h = s_->next;
  }
  h.cancelAndWait();
  s_.reset();
}

TimerService::TimerService(const Clock& clock) : clock_(clock) {
  if (clock_.realTime()) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  } else {
    clock_.watch(this);
  }
}

TimerService::~TimerService() {
  if (!clock_.realTime()) clock_.unwatch(this);
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

TimerHandle TimerService::after(std::chrono::milliseconds d, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  {
    std::lock_guard lock(mu_);
    queue_.emplace(std::make_pair(clock_.now() + d, seq_++), Entry{state, std::move(fn)});
  }
  cv_.notify_all();
  return TimerHandle(state);
}

void TimerService::runDue() { fireDue({}); }

void TimerService::fireDue(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !queue_.empty() && queue_.begin()->first.first <= clock_.now()) {
    Entry e = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lock.unlock();
    int expected = TimerHandle::kPending;
    e.state->runner = std::this_thread::get_id();
    if (e.state->phase.compare_exchange_strong(expected, TimerHandle::kStarted)) {
      e.fn();
      e.state->phase.store(TimerHandle::kDone);
      e.state->phase.notify_all();
    }
    e = Entry{};  // captures are released outside the lock too, even for a cancelled timer
    lock.lock();
  }
}

void TimerService::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    auto due = queue_.begin()->first.first;
    if (clock_.now() < due) {
      // Woken early by a new, possibly earlier timer or by stop; re-check.
      cv_.wait_until(lock, st, due, [&] { return queue_.begin()->first.first < due; });
      continue;
    }
    lock.unlock();
    fireDue(st);
    lock.lock();
  }
}

}  // namespace wf
