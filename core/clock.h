#pragma once
// The one source of time for the core's components. Everything that expires,
// sweeps or waits for a deadline asks a Clock, so tests drive time by hand
// (tests/support/fake_clock.h) instead of sleeping.
//
// Threads: now() and wallMs() may be called from any thread.
#include <chrono>
#include <cstdint>

namespace wf {

class ClockWatcher;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and ages.
  virtual TimePoint now() const = 0;
  // Milliseconds since the Unix epoch, for times shown to people.
  virtual int64_t wallMs() const = 0;
  // False for a clock that moves only when told (tests): waiters then rely on
  // watch() instead of waiting for a real deadline.
  virtual bool realTime() const { return true; }
  // A clock moved by hand tells its watchers after each move, on the thread
  // that moved it; a real clock has nothing to tell.
  virtual void watch(ClockWatcher*) const {}
  virtual void unwatch(ClockWatcher*) const {}
};

class ClockWatcher {
 public:
  virtual void clockMoved() = 0;

 protected:
  ~ClockWatcher() = default;
};

// The process clock: steady_clock and system_clock.
const Clock& systemClock();

}  // namespace wf
