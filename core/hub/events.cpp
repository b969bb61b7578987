/*
 * Serializes each event into one SSE frame and queues that same text on the streams it is meant
 * for, host pages or guests. Streams enter and leave the sets as requests open and end; an event
 * sent while a set is empty is dropped, not kept for later. Device list changes take a slower
 * path: the first goes out at once on the caller's thread, and those that follow closely are
 * merged into one timed send.
 */
#include "core/hub/events.h"

#include "core/net/sse.h"

namespace wf {

EventHub::EventHub(const Clock& clock, TimerService& timers, std::function<json::array()> deviceList,
                   std::chrono::milliseconds pingEvery)
    : clock_(clock),
      timers_(timers),
      deviceList_(std::move(deviceList)),
      pings_(timers, pingEvery, [this] { ping(); }) {}

EventHub::~EventHub() {
  pings_.stop();
  // The handle is copied out so that the wait happens without devicesMu_: a sendDevices already
  // running needs that mutex to finish, and waiting while holding it would deadlock.
  TimerHandle t;
  {
    std::lock_guard lock(devicesMu_);
    t = devicesTimer_;
  }
  t.cancelAndWait();
}

void EventHub::addHostStream(const std::shared_ptr<SseStream>& s) {
  std::lock_guard lock(mu_);
  hostStreams_.insert(s);
}

void EventHub::removeHostStream(const std::shared_ptr<SseStream>& s) {
  std::lock_guard lock(mu_);
  hostStreams_.erase(s);
}

void EventHub::addGuestStream(const std::string& guestId, const std::shared_ptr<SseStream>& s) {
  std::lock_guard lock(mu_);
  guestStreams_[guestId].insert(s);
}

void EventHub::removeGuestStream(const std::string& guestId, const std::shared_ptr<SseStream>& s) {
  std::lock_guard lock(mu_);
  auto it = guestStreams_.find(guestId);
  if (it == guestStreams_.end()) return;
  it->second.erase(s);
  // guestOnline only looks for the key, so an empty set left behind would keep the guest online.
  if (it->second.empty()) guestStreams_.erase(it);
}

void EventHub::closeGuestStreams() {
  std::lock_guard lock(mu_);
  for (const auto& [id, streams] : guestStreams_)
    for (const auto& s : streams) s->close();
}

bool EventHub::hostConnected() const {
  std::lock_guard lock(mu_);
  return !hostStreams_.empty();
}

bool EventHub::guestOnline(const std::string& guestId) const {
  std::lock_guard lock(mu_);
  return guestStreams_.contains(guestId);
}

void EventHub::toHosts(std::string_view name, const json::value& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard lock(mu_);
  for (const auto& s : hostStreams_) s->sendFrame(frame);
}

void EventHub::toEveryone(std::string_view name, const json::value& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard lock(mu_);
  for (const auto& s : hostStreams_) s->sendFrame(frame);
  for (const auto& [id, streams] : guestStreams_)
    for (const auto& s : streams) s->sendFrame(frame);
}

void EventHub::toGuest(const std::string& guestId, std::string_view name, const json::value& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard lock(mu_);
  auto it = guestStreams_.find(guestId);
  if (it == guestStreams_.end()) return;
  for (const auto& s : it->second) s->sendFrame(frame);
}

void EventHub::ping() {
  std::lock_guard lock(mu_);
  for (const auto& s : hostStreams_) s->sendFrame(kSsePing);
  for (const auto& [id, streams] : guestStreams_)
    for (const auto& s : streams) s->sendFrame(kSsePing);
}

void EventHub::devicesChanged() {
  {
    std::lock_guard lock(devicesMu_);
    // The pending timer builds its list when it fires, so it covers this change too.
    if (devicesDue_) return;
    const Clock::TimePoint now = clock_.now();
    if (devicesSentAt_ != Clock::TimePoint{} && now - devicesSentAt_ < kDevicesGap) {
      devicesDue_ = true;
      // Rounded up so the timer is not set short of the gap: sent at 1000 ms, changed at 1200.4
      // ms, 299.6 ms remain and the wait is 300.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(devicesSentAt_ + kDevicesGap - now);
      devicesTimer_ = timers_.after(wait, [this] { sendDevices(); });
      return;
    }
    devicesSentAt_ = now;
  }
  toHosts("devices", deviceList_());
}

void EventHub::sendDevices() {
  {
    std::lock_guard lock(devicesMu_);
    // Cleared before the list is built, so a change during the build schedules another send
    // instead of being lost.
    devicesDue_ = false;
    devicesSentAt_ = clock_.now();
  }
  toHosts("devices", deviceList_());
}

}  // namespace wf
