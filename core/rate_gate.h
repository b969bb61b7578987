#pragma once
// At most a given number of events per key in each window of time: notices
// per sender address, discovery replies per source. Keys whose window has
// passed are forgotten once the table holds more than maxKeys of them, so a
// flood of new keys costs a bounded table.
//
// Threads: any; mu_ guards the table.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace wf {

class RateGate {
 public:
  RateGate(const Clock& clock, std::chrono::milliseconds window, int perWindow, size_t maxKeys = 1024);
  // Counts one event for the key; false when the key had its share of the
  // current window already (the event is then not counted).
  bool allow(const std::string& key);

 private:
  struct Slot {
    Clock::TimePoint start;
    int count = 0;
  };
  const Clock& clock_;
  const std::chrono::milliseconds window_;
  const int perWindow_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

}  // namespace wf
