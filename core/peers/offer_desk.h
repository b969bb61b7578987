#pragma once
// The offer desk: incoming offers waiting for the person at this computer,
// and the sessions that accepted offers become.
//
// Who calls it: the peer endpoints (add an offer, find a session's file),
// the host's answer (decide), the timer (an offer's timeout), the upload
// hooks (a session's file is done) and the periodic sweep.
//
// Threads: any. saveMu_ serialises rewrites of the sessions' file and is
// taken before mu_. mu_ guards both tables and every session's done and touched
// fields. An Offer's answer slot has a mutex of its own so that the decider
// never waits for the request thread that reads it. Events are sent and
// timers set with mu_ released.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/peers/offers.h"
#include "core/rate_gate.h"
#include "core/timers.h"

namespace wf {

class OfferDesk {
 public:
  // Slots are shared: one pending offer per source (an IPv4 address or an
  // IPv6 /64), so holding them all takes this many sources.
  static constexpr size_t kMaxPending = 32;
  // A source whose offer was cancelled waits this long before its next one:
  // closing an offer frees its slot at once, and each one shows on the pages.
  static constexpr std::chrono::seconds kCancelBackoff{10};
  // Offers from all sources together, per window (pending or auto-accepted).
  static constexpr int kOffersPerWindow = 10;
  static constexpr std::chrono::seconds kOfferWindow{10};

  OfferDesk(const Clock& clock, TimerService& timers, EventSink& events);
  // Pending offers are declined by no one: their timers are cancelled.
  ~OfferDesk();
  OfferDesk(const OfferDesk&) = delete;
  OfferDesk& operator=(const OfferDesk&) = delete;

  // Whether a new offer from ip may be looked at now: its source has none
  // pending and is not backing off after a cancel, and the offers of all
  // sources stay within their rate (counted here).
  bool admit(const std::string& ip);
  // Keeps the offer until it is decided; after its timeout it is declined
  // with "timeout". False (and not kept) when its source already has one
  // pending or kMaxPending are pending.
  bool add(const std::shared_ptr<Offer>& offer);
  // Decides a pending offer once: the answer goes to its waiting sender and
  // "offer-closed" to the host pages. False when it was no longer pending.
  bool decide(const std::string& id, bool accept, const std::string& reason);
  // Pending offers in order of arrival, as host pages see them.
  json::array list() const;
  // Every file of a pending offer; nullopt when it is not pending.
  std::optional<json::array> files(const std::string& id) const;

  // Keeps the sessions in path (rewritten whole when one starts, ends or
  // makes a folder), after taking back those it holds: a send that was cut by
  // a restart continues into the same folders. Called once, before serving.
  void keepSessionsIn(const std::string& path);
  // Rewrites the sessions' file; nothing without keepSessionsIn.
  void save();

  std::string createSession(const Sender& from, std::vector<FileInfo> files);
  // The session and its file at index; null when the
  // session is unknown or the index is not one of its files.
  SessionPtr sessionFile(const std::string& sessionId, double index, FileInfo* file);
  void touch(const SessionPtr& s);
  // The session's folders under saveDir, made on first use.
  std::shared_ptr<FolderTree> folders(const SessionPtr& s, const std::string& saveDir);
  // Counts a finished file; a session whose files are all done is forgotten.
  void fileDone(const SessionPtr& s, int index);
  // Whether the file at index has been received whole already (it is never
  // received twice).
  bool fileComplete(const SessionPtr& s, int index) const;
  // Forgets sessions idle for kSessionIdle.
  void sweep();

 private:
  const Clock& clock_;
  TimerService& timers_;
  EventSink& events_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Offer>> offers_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, Clock::TimePoint> backoff_;  // source -> no offers before
  RateGate rate_;                                    // all sources together
  std::mutex saveMu_;                                // serialises rewrites of the file; taken before mu_
  std::string path_;                                 // set once before serving
  // A session's save folder, for its folders' restoring; guarded by mu_.
  std::map<std::string, std::string> saveDirs_;
};

}  // namespace wf
