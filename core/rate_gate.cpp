#include "core/rate_gate.h"

namespace wf {

RateGate::RateGate(const Clock& clock, std::chrono::milliseconds window, int perWindow, size_t maxKeys)
    : clock_(clock), window_(window), perWindow_(perWindow), maxKeys_(maxKeys) {}

bool RateGate::allow(const std::string& key) {
  const Clock::TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end() && now - it->second.start < window_) {
    if (it->second.count >= perWindow_) return false;
    ++it->second.count;
    return true;
  }
  if (it == slots_.end() && slots_.size() >= maxKeys_) {
    std::erase_if(slots_, [&](const auto& kv) { return now - kv.second.start >= window_; });
    // Every key is inside its window: a flood of sources; refuse new ones
    // until some window passes.
    if (slots_.size() >= maxKeys_) return false;
  }
  slots_[key] = Slot{now, 1};
  return true;
}

}  // namespace wf
