#pragma once
// The composition root: the core's configuration and its components, built
// once for the life of the process, wired through the narrow interfaces each
// component declares (EventSink, Outboxes, the upload store's hooks,
// discovery's callbacks). The tables live in the components, each under its
// own mutex; the endpoints that use them are the root's member functions.
//
// Lock rules, written once:
//  - cfgMu_ guards the changeable configuration fields and every Save after
//    start. No component lock is taken while it is held, and it is never
//    taken inside one.
//  - Component locks nest in one order only: stages, then guests, then the
//    event hub. Every other component lock is a leaf.
//  - The upload store's mutex is never held while a component lock is taken.
//  - Discovery's change callback runs after its mutex is released.
//  - Desktop calls are made with every component lock released (the shell
//    desktop sends events).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/access/pairing_desk.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/events.h"
#include "core/intake/arrival_notices.h"
#include "core/intake/guests.h"
#include "core/json.h"
#include "core/net/http.h"
#include "core/net/server.h"
#include "core/peers/offer_desk.h"
#include "core/peers/stage_table.h"
#include "core/presence.h"
#include "core/result.h"
#include "core/self.h"
#include "core/thread_group.h"
#include "core/timers.h"

namespace wf {

class Desktop;
class SseStream;
struct Peer;
struct Entry;
struct uploadHooks;
class Upload;
class History;
class Uploads;
struct UploadsOptions;
class Discovery;
class Advertiser;
struct DiscoveryOptions;

inline constexpr const char* kVersion = "2.0.0";

// The roles a request can carry once access control has sorted it.
enum class Role { Host, Guest };

using SteadyClock = std::chrono::steady_clock;

struct ServerOptions {
  // Intervals are parameters so tests can run the sweeps quickly.
  std::chrono::milliseconds sweepInterval{60'000};
  std::chrono::milliseconds ssePing{20'000};
  // Files from one sender that arrive within this delay of each other share
  // one desktop notice.
  std::chrono::milliseconds arrivalDelay{2'500};
  // A pairing request waits this long for the host's answer; its outcome
  // stays readable by the device for pairRetention after that.
  std::chrono::milliseconds pairLifetime{60'000};
  std::chrono::milliseconds pairRetention{60'000};
  // Every component's time: expiries, sweeps, timers and shown times.
  const Clock* clock = &systemClock();
  // Adjusts the upload store's clock, intervals and disk-space probe.
  std::function<void(UploadsOptions&)> tuneUploads;
  // Adjusts discovery's port, intervals and clock.
  std::function<void(DiscoveryOptions&)> tuneDiscovery;
  // How long an incoming offer waits for the host's decision.
  std::chrono::milliseconds offerTimeout{60'000};
  // Waits of the sender between failed attempts (2, 4, 8, 16, 30 s, ...);
  // tests shrink them.
  std::function<std::chrono::milliseconds(int failures)> sendBackoff;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(Config cfg, std::string version, ServerOptions opt = {});
  // Members go in reverse order of declaration; nothing is torn down by hand.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string Version;

  // --- identity and configuration -----------------------------------------
  Self self() const;
  std::string saveDir() const;
  std::string Name() const;
  const std::string& token() const { return cfg_.Token; }  // never changes after start
  int64_t port() const { return cfg_.Port; }
  const std::string& stateDir() const { return cfg_.dir; }
  // Runs fn with the configuration under cfgMu_ (fn may change it and Save).
  template <class F>
  auto withConfig(F&& fn) {
    std::lock_guard lock(cfgMu_);
    return fn(cfg_);
  }

  Desktop& desktop() { return *desktop_; }
  // Peers by id for the transfer code; the table's own lock.
  Discovery& discovery() { return *discovery_; }
  void setDesktop(std::unique_ptr<Desktop> d);

  // --- lifecycle ------------------------------------------------------------
  Result<int> Listen();
  // Serves until close() of the HTTP server; no error then.
  Status Serve(int listenFd);
  // Ends the network presence (discovery "bye", advertiser withdrawal).
  void Shutdown();
  // Stops serving (tests; the process normally just exits).
  void Close();

  // --- requests ---------------------------------------------------------------
  Status handle(net::ResponseWriter& w, net::Request& r);

  // --- events (the shell desktop and tests) ---------------------------------
  EventHub& events() { return events_; }
  void toHosts(std::string_view name, const json::value& payload) { events_.toHosts(name, payload); }
  void toEveryone(std::string_view name, const json::value& payload) { events_.toEveryone(name, payload); }
  bool HostConnected() const { return events_.hostConnected(); }
  // Peers, then guests, each sorted by folded name.
  json::array deviceList() const;

  const ServerOptions& options() const { return opt_; }
  TimerService& timers() { return timers_; }
  // One pass of the periodic sweep (idle guests, sessions, stages); the
  // timer service runs it every sweepInterval, tests call it after moving
  // their clock.
  void sweep();

 private:
  Server(Config cfg, std::string version, ServerOptions opt);

  Status route(net::ResponseWriter& w, net::Request& r);
  Status routeHost(net::ResponseWriter& w, net::Request& r);
  Status routeGuest(net::ResponseWriter& w, net::Request& r);
  Status serveStatic(net::ResponseWriter& w, net::Request& r);
  // Device rows of the peers discovery knows, sorted (none until it runs).
  json::array peerRows() const;

  // Host endpoints.
  Status hostState(net::ResponseWriter& w, net::Request& r);
  Status hostSettings(net::ResponseWriter& w, net::Request& r);
  Status hostQR(net::ResponseWriter& w, net::Request& r);
  json::object publicSettings() const;
  json::object themeJson() const;
  Status wallpaperHandler(net::ResponseWriter& w, net::Request& r, bool host);
  void removeWallpaperLocked();
  Status addDevice(net::ResponseWriter& w, net::Request& r);
  Status offerRespond(net::ResponseWriter& w, net::Request& r);
  Status pairRespond(net::ResponseWriter& w, net::Request& r);
  Status sendOffer(net::ResponseWriter& w, net::Request& r);
  Status stageFiles(net::ResponseWriter& w, net::Request& r);
  Status stageRoute(net::ResponseWriter& w, net::Request& r, const std::string& id, bool send);
  Status stageSend(net::ResponseWriter& w, net::Request& r, const std::string& id);
  // Sends the staged files to a peer on the calling thread (one task per send).
  void runStageSend(const std::string& stageId, const Peer& peer, const std::vector<stageFile>& files,
                    int64_t total);
  // "sending" to host pages: payload plus the stage id and the device.
  void sendingEvent(const std::string& stageId, const std::string& devId, const std::string& devName,
                    const std::string& devOS, json::object payload);
  Status relay(net::ResponseWriter& w, net::Request& r);
  Status hostOutboxAdd(net::ResponseWriter& w, net::Request& r, const std::string& guestId);
  Status receivedFile(net::ResponseWriter& w, net::Request& r, const std::string& id);
  json::array receivedList(size_t limit);
  json::array pendingUploadsJson(const std::string& owner);
  // Tells peers and the advertiser that the name may have changed.
  void announceChange();
  // Uploads and arrivals. uploadRoute serves the id paths of one owner
  // ("guest:<id>" or "session:<id>").
  Status createUpload(net::ResponseWriter& w, net::Request& r, const std::string& owner,
                      const std::string& from);
  Status uploadRoute(net::ResponseWriter& w, net::Request& r, const std::string& owner,
                     const std::string& id);
  uploadHooks makeUploadHooks();
  void uploadComplete(const std::shared_ptr<Upload>& up);
  // Guest endpoints.
  Status guestUploads(net::ResponseWriter& w, net::Request& r, const Guest& g);
  Status guestOutbox(net::ResponseWriter& w, net::Request& r, const std::string& guestId,
                     const std::string& itemId);
  Status guestEvents(net::ResponseWriter& w, net::Request& r, const std::string& guestId);
  Status guestState(net::ResponseWriter& w, net::Request& r, const std::string& guestId);

  // Public routes served before roles are decided.
  Status peerOffer(net::ResponseWriter& w, net::Request& r);
  Status peerUpload(net::ResponseWriter& w, net::Request& r);
  Status pairRequestHandler(net::ResponseWriter& w, net::Request& r);
  Status pairStatusHandler(net::ResponseWriter& w, net::Request& r, const std::string& id);

  // The components, in construction order; each line says what it depends
  // on. Members are destroyed in the reverse order, so the request threads
  // stop first and nothing outlives what it uses.
  ServerOptions opt_;                               // nothing
  const Clock& clock_;                              // opt_
  Config cfg_;                                      // nothing; cfgMu_ guards it after start
  mutable std::mutex cfgMu_;                        // nothing
  std::map<std::string, std::string_view> static_;  // the embedded web files
  std::string outboxDir_;                           // cfg_
  std::unique_ptr<Desktop> desktop_;                // cfg_ (replaced once, before serving, in shell mode)
  std::unique_ptr<History> history_;                // cfg_
  TimerService timers_;                             // clock_
  EventHub events_;                                 // guests_ and discovery_ for the device list, at run time
  GuestTable guests_;                               // clock_, events_
  OfferDesk offers_;                                // clock_, timers_, events_
  StageTable stages_;                               // clock_
  PairingDesk pairs_;                               // clock_, timers_, events_
  ArrivalNotices arrivals_;                         // timers_, desktop_
  std::unique_ptr<Discovery> discovery_;            // self(), events_
  std::unique_ptr<Advertiser> advertiser_;          // self()
  std::unique_ptr<Uploads> uploads_;                // its hooks: events_, offers_, history_, arrivals_
  ThreadGroup sends_;                               // stages_, discovery_, events_ (running sends)
  PeriodicTimer sweeper_;                           // timers_, guests_, offers_, stages_ (set by Serve)
  std::unique_ptr<net::HttpServer> httpSrv_;        // everything above (request threads)
  std::once_flag shutdownOnce_;
};

// The access decision, kept apart from the server so it can be tested alone.
bool hostHeaderAllowed(std::string_view host, bool fromLoopback, std::string_view ownHostName);
bool tokenMatches(std::string_view presented, std::string_view configured);
std::string cookieValue(const net::Headers& h, std::string_view name);

// JSON answers: application/json, no-store, marshal's rules. Does nothing once
// the answer has begun.
void writeJSON(net::ResponseWriter& w, int status, const json::value& v);
// Reads a JSON object body (1 MiB limit): an empty or non-object body gives an
// empty object.
Result<json::object> readJSON(net::Request& r);

}  // namespace wf
