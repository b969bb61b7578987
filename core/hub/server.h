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
#include "core/folders.h"
#include "core/hub/config.h"
#include "core/hub/events.h"
#include "core/hub/relay_conns.h"
#include "core/hub/routes.h"
#include "core/intake/arrival_notices.h"
#include "core/intake/content.h"
#include "core/intake/guests.h"
#include "core/json.h"
#include "core/net/conn_group.h"
#include "core/net/http.h"
#include "core/net/server.h"
#include "core/peers/offer_desk.h"
#include "core/peers/stage_table.h"
#include "core/rate_gate.h"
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
class SentHistory;
class Uploads;

// Runs a function when destroyed: a step of the teardown between two
// members.
struct FlushAtExit {
  explicit FlushAtExit(std::function<void()> fn) : run(std::move(fn)) {}
  std::function<void()> run;
  FlushAtExit(const FlushAtExit&) = delete;
  FlushAtExit& operator=(const FlushAtExit&) = delete;
  ~FlushAtExit() {
    if (run) run();
  }
};
struct UploadsOptions;
class Discovery;
class Advertiser;
struct DiscoveryOptions;
class PeerLinks;

inline constexpr const char* kVersion = "2.0.0";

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

// An embedded web file and its version, fixed for the life of the process.
struct ServedStaticFile {
  std::string_view bytes;
  Validators version;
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
  // The access token as it is now: the host may replace it at any time.
  // With generation, also the token's generation, read together with it.
  std::string token(uint64_t* generation = nullptr) const;
  int64_t port() const { return cfg_.Port; }
  const std::string& stateDir() const { return cfg_.dir; }
  // This computer's identity between cores (its certificate's fingerprint
  // is "fp" in /api/info).
  const net::TlsContext& tls() const { return *tls_; }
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
  // Guest requests running now (tests).
  size_t runningGuestRequests() const { return guestConns_.held(); }
  // Whether a desktop notice for a request from ip may be shown now: one per
  // address in a while, and a few from all addresses together.
  bool mayNotify(const std::string& ip) { return notices_.allow(ip) && allNotices_.allow(""); }
  // Peers, then guests, each sorted by folded name.
  json::array deviceList() const;

  const ServerOptions& options() const { return opt_; }
  TimerService& timers() { return timers_; }
  // One pass of the periodic sweep (idle guests, sessions, stages, uploads); the
  // timer service runs it every sweepInterval, tests call it after moving
  // their clock.
  void sweep();

 private:
  Server(Config cfg, std::string version, ServerOptions opt);

  // Dispatch (router.cpp) over the route table (routes.cpp).
  static const std::vector<Route>& routes();
  struct Match {
    const Route* route = nullptr;  // path and method
    const Route* path = nullptr;   // the first route that takes the path
    int otherMethods = 0;
    PathParams params;
  };
  Match findRoute(const net::Request& r, std::initializer_list<Access> accesses);
  Status route(net::ResponseWriter& w, net::Request& r);
  Status run(const Route& rt, Call& c);

  // Endpoints: one or more lines of the route table each.
  Status serveStatic(Call& c);
  Status info(Call& c);
  // Public: other cores and pairing phones.
  Status peerOffer(Call& c);
  Status peerUploadCreate(Call& c);
  Status peerUploadItem(Call& c);
  Status pairRequest(Call& c);
  Status pairStatus(Call& c);
  Status pairCancel(Call& c);
  // The host.
  Status hostEvents(Call& c);
  Status hostState(Call& c);
  Status hostSettings(Call& c);
  Status hostQR(Call& c);
  Status rotateToken(Call& c);
  Status openFolder(Call& c);
  Status showApp(Call& c);
  Status wallpaperFile(Call& c);
  Status wallpaperPut(Call& c);
  Status wallpaperDelete(Call& c);
  Status themeChanged(Call& c);
  Status addDevice(Call& c);
  Status trustDevice(Call& c);
  Status forgetBinding(Call& c);
  Status offerRespond(Call& c);
  Status offerFiles(Call& c);
  Status pairRespond(Call& c);
  Status sendOffer(Call& c);
  Status stageFiles(Call& c);
  Status stageListing(Call& c);
  Status stageSend(Call& c);
  // Any other method on a stage's paths.
  Status stageOther(Call& c);
  Status relay(Call& c);
  Status hostOutboxAdd(Call& c);
  Status receivedFile(Call& c);
  Status hostSendText(Call& c);
  Status hostSendDone(Call& c);
  // Guests.
  Status guestEvents(Call& c);
  Status guestState(Call& c);
  Status guestUploadList(Call& c);
  Status guestUploadCreate(Call& c);
  Status guestUploadItem(Call& c);
  Status guestOutboxFile(Call& c);
  Status guestOutboxFolder(Call& c);
  Status receivedFolder(Call& c);
  Status guestOutboxRemove(Call& c);
  Status guestText(Call& c);
  // A peer's offer of a text (peerOffer hands it over once the sender is known).
  Status peerTextOffer(Call& c, const Sender& sender, std::string_view text);
  // Files and texts of this peer come in without asking the person (the
  // auto-accept choice, and whether the peer is trusted).
  bool acceptsWithoutAsking(const std::string& peerId);
  // Waits for the host's decision on an offer; errDisconnected when the
  // offering core went away (the offer is then cancelled).
  Result<json::object> awaitDecision(net::Request& r, const std::shared_ptr<Offer>& offer);
  // A text that arrived: history, "received" to host pages, notice, log line.
  void receiveText(const std::string& from, const std::string& text);
  json::array sentList() const;

  // Device rows of the peers discovery knows, sorted (none until it runs).
  json::array peerRows() const;
  json::object publicSettings() const;
  json::object themeJson() const;
  void removeWallpaperLocked();
  // Sends the staged files to a peer on the calling thread (one task per send).
  void runStageSend(const std::string& stageId, const Peer& peer, const std::vector<stageFile>& files,
                    int64_t total);
  // "sending" to host pages: payload plus the stage id and the device.
  void sendingEvent(const std::string& stageId, const std::string& devId, const std::string& devName,
                    const std::string& devOS, json::object payload);
  json::array receivedList(size_t limit);
  json::array pendingUploadsJson(const std::string& owner);
  // Tells peers and the advertiser that the name may have changed.
  void announceChange();
  // Uploads and arrivals: creating one for an owner ("guest:<id>" or
  // "session:<id>") and serving one by id.
  Status createUpload(Call& c, const std::string& owner, const std::string& from);
  // Whether owner has an upload not yet finished into folder or below it.
  bool unfinishedUploadInto(const std::string& owner, const std::string& folder);
  // A session's uploads come with the certificate its offer came with.
  Status sameSender(const Call& c, const SessionPtr& session) const;
  Status uploadItem(Call& c, const std::string& owner, const std::string& id);
  uploadHooks makeUploadHooks();
  void uploadComplete(const std::shared_ptr<Upload>& up);
  void flushHistory();

  // The components, in construction order; each line says what it depends
  // on. Members are destroyed in the reverse order, so the request threads
  // stop first and nothing outlives what it uses.
  ServerOptions opt_;         // nothing
  const Clock& clock_;        // opt_
  Config cfg_;                // nothing; cfgMu_ guards it after start
  mutable std::mutex cfgMu_;  // nothing
  // Counts the access tokens since start, raised with the token under
  // cfgMu_. A guest request carries the count it was admitted under, so one
  // admitted just before a new token cannot bring its guest back.
  std::atomic<uint64_t> tokenGeneration_{0};        // nothing
  std::map<std::string, ServedStaticFile> static_;  // the embedded web files
  std::string outboxDir_;                           // cfg_
  std::unique_ptr<Desktop> desktop_;                // cfg_ (replaced once, before serving, in shell mode)
  std::unique_ptr<History> history_;                // cfg_
  std::unique_ptr<SentHistory> sent_;               // cfg_
  TimerService timers_;                             // clock_
  EventHub events_;                                 // guests_ and discovery_ for the device list, at run time
  GuestTable guests_;                               // clock_, events_
  OfferDesk offers_;                                // clock_, timers_, events_
  FolderSends folderSends_;                         // clock_, uploads_ at run time (guests' folders)
  StageTable stages_;                               // clock_
  PairingDesk pairs_;                               // clock_, timers_, events_
  RateGate notices_;                                // clock_ (offer and pairing notices, per address)
  RateGate allNotices_;                             // clock_ (the same, from all addresses)
  net::ConnectionGroup guestConns_;                 // nothing (guest requests running, by generation)
  ArrivalNotices arrivals_;                         // timers_, desktop_
  std::unique_ptr<Discovery> discovery_;            // self(), events_
  std::unique_ptr<Advertiser> advertiser_;          // self()
  std::unique_ptr<Uploads> uploads_;                // its hooks: events_, offers_, history_, arrivals_
  // Saves the history while the store still takes the marks its saves send.
  FlushAtExit historySaved_{[this] { flushHistory(); }};  // history_, uploads_
  ThreadGroup sends_;                                     // stages_, discovery_, events_ (running sends)
  PeriodicTimer sweeper_;                       // timers_, guests_, offers_, stages_, uploads_ (set by Serve)
  std::shared_ptr<const net::TlsContext> tls_;  // cfg_ (set by New, before serving)
  std::unique_ptr<PeerLinks> links_;            // tls_, clock_, events_ (set by New)
  RelayConns relayConns_{clock_};               // clock_
  std::unique_ptr<net::HttpServer> httpSrv_;    // everything above (request threads)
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
// {"ok":true} with 200.
Status okAnswer(net::ResponseWriter& w);

}  // namespace wf
