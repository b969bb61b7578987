#pragma once
// The pairing desk: pairing requests from devices without the token, kept
// while they wait for the host's answer and for a while after, so that the
// device's next poll reads the outcome.
//
// Who calls it: the pairing endpoints, the host's answer and the timers
// (expiry, then forgetting).
//
// Threads: any. mu_ guards the table and every request's state and timer.
// Timers are set under mu_ (setting one never waits on a callback); events
// are sent with mu_ released.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/access/pairing.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "core/timers.h"

namespace wf {

class PairingDesk {
 public:
  // Requests waiting for the host at once. Each source (an IPv4 address or an
  // IPv6 /64) has at most one, so it takes this many to hold them all; a
  // device that asks again gets its own request back instead of adding one.
  static constexpr size_t kMaxPending = 16;

  // lifetime: how long a request waits for the answer; retention: how long
  // its outcome stays readable after that.
  PairingDesk(const Clock& clock, TimerService& timers, EventSink& events, std::chrono::milliseconds lifetime,
              std::chrono::milliseconds retention);
  ~PairingDesk();  // cancels the timers
  PairingDesk(const PairingDesk&) = delete;
  PairingDesk& operator=(const PairingDesk&) = delete;

  // A new pending request, or the client's own pending one when it asks
  // again before that expires (*again is then set: nothing new to tell). 429
  // when its address already has one waiting, too many devices are waiting,
  // or the table is full of outcomes still readable.
  Result<PairPublic> request(const std::string& client, const std::string& name, const std::string& os,
                             const std::string& ip, bool* again = nullptr);
  // The state of a request, for its own client (or a poll that names none);
  // nothing when unknown to that poller.
  std::optional<std::string> state(const std::string& id, const std::string& client) const;
  // The requesting device's name, empty when unknown.
  std::string nameOf(const std::string& id) const;
  // Ends a pending request with a final state and tells the host pages;
  // false when it is unknown or no longer pending. Answer and expiry may
  // race: exactly one of them closes it.
  bool close(const std::string& id, const std::string& state);
  // Forgets every accepted outcome not yet read: its answer is the token of
  // the moment it is read, which a device accepted under an older token
  // must not learn.
  void forgetAccepted();
  // Pending requests in order of arrival.
  json::array list() const;

 private:
  // With mu_ held: sets the final state and schedules forgetting it.
  void finishLocked(const std::shared_ptr<PairRequest>& p, const std::string& state);

  const Clock& clock_;
  TimerService& timers_;
  EventSink& events_;
  const std::chrono::milliseconds lifetime_;
  const std::chrono::milliseconds retention_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PairRequest>> pairs_;
  uint64_t seq_ = 0;
  bool stopping_ = false;  // creation order, for requests made in the same millisecond
};

}  // namespace wf
