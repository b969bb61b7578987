#pragma once
// Events to the pages: the host pages' streams and each guest's streams.
//
// Components see only EventSink: they announce, they never hold streams.
// EventHub is its one implementation; the server builds it and attaches the
// streams its event endpoints open.
//
// Threads: every member may be called from any thread. mu_ guards the stream
// sets, and frames are queued under it (queuing never waits), so one
// stream's events keep the order in which they were sent. The device list is
// built by the function given at construction, called outside mu_: it takes
// the guest table's and discovery's locks. Lock order: a caller may hold the
// guest table's lock while it sends (guests, then this), never the reverse.
//
// The device list goes out at most every 500 ms: a change inside that time
// is sent by a timer once it is up, with the list as it is then, so the last
// state always arrives however fast devices come and go.
//
// One periodic timer pings every stream (kSsePing) every pingEvery, so no
// stream's thread keeps a schedule of its own.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/timers.h"

namespace wf {

class SseStream;

class EventHub final : public EventSink {
 public:
  static constexpr std::chrono::milliseconds kDevicesGap{500};

  EventHub(const Clock& clock, TimerService& timers, std::function<json::array()> deviceList,
           std::chrono::milliseconds pingEvery);
  ~EventHub();  // stops the pings, cancels a device list still to be sent
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  void addHostStream(const std::shared_ptr<SseStream>& s);
  void removeHostStream(const std::shared_ptr<SseStream>& s);
  void addGuestStream(const std::string& guestId, const std::shared_ptr<SseStream>& s);
  void removeGuestStream(const std::string& guestId, const std::shared_ptr<SseStream>& s);

  // Closes every guest stream (the access token changed); each leaves the
  // set as its request ends.
  void closeGuestStreams();

  bool hostConnected() const;
  // A guest is online while it holds a stream.
  bool guestOnline(const std::string& guestId) const;

  void toHosts(std::string_view name, const json::value& payload) override;
  void toEveryone(std::string_view name, const json::value& payload) override;
  void toGuest(const std::string& guestId, std::string_view name, const json::value& payload) override;
  void devicesChanged() override;
  json::array deviceList() const { return deviceList_(); }

 private:
  void sendDevices();
  void ping();

  const Clock& clock_;
  TimerService& timers_;
  const std::function<json::array()> deviceList_;
  std::mutex devicesMu_;  // guards the three below; a leaf, never held while sending
  Clock::TimePoint devicesSentAt_{};
  bool devicesDue_ = false;  // a timer will send the list
  TimerHandle devicesTimer_;
  mutable std::mutex mu_;  // guards both stream sets
  std::set<std::shared_ptr<SseStream>> hostStreams_;
  std::map<std::string, std::set<std::shared_ptr<SseStream>>> guestStreams_;
  PeriodicTimer pings_;  // last: stops before the stream sets go
};

}  // namespace wf
