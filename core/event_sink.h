#pragma once
// How components announce events to the pages without holding streams: the
// event hub (core/hub/events.h) implements it; tests record what is sent.
//
// Threads: every member may be called from any thread, with the caller's own
// component lock held (the hub's lock is a leaf below the guest table's).
#include <string>
#include <string_view>

#include "core/json.h"

namespace wf {

class EventSink {
 public:
  virtual void toHosts(std::string_view name, const json::value& payload) = 0;
  // Host pages and every guest.
  virtual void toEveryone(std::string_view name, const json::value& payload) = 0;
  virtual void toGuest(const std::string& guestId, std::string_view name, const json::value& payload) = 0;
  // The device list changed: host pages get it again.
  virtual void devicesChanged() = 0;

 protected:
  ~EventSink() = default;
};

}  // namespace wf
