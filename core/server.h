#pragma once
// The hub: the one object that holds the core's live state for the life of
// the process.
//
// Lock rules, written once:
//  - mu_ guards the tables below it and every field of every guest record.
//    Sending an event never waits (each stream has a bounded queue), so
//    events may be sent while mu_ is held.
//  - cfgMu_ guards the changeable configuration fields and every Save after
//    start. mu_ and cfgMu_ are never held together: code that needs values
//    under both takes them one after the other.
//  - The upload store's mutex is never taken inside mu_.
//  - mu_ may be held while the discovery mutex is taken, never the reverse;
//    discovery's change callback runs after its mutex is released.
//  - Desktop calls are made with mu_ released (the shell desktop sends
//    events, which takes mu_).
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

#include "core/config.h"
#include "core/json.h"
#include "core/net/http.h"
#include "core/net/server.h"
#include "core/result.h"
#include "core/self.h"

namespace wf {

class Desktop;
class SseStream;
class TimerService;
struct Guest;
struct Offer;
struct Session;
struct Sender;
struct FileInfo;
struct Stage;
struct stageFile;
struct Peer;
struct Arrival;
struct Entry;
struct uploadHooks;
class Upload;
struct PairRequest;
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
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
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
  // Members in construction order.
  const std::string Version;

 private:
  std::unique_ptr<Desktop> desktop_;  // replaced once, before serving, in shell mode
  Config cfg_;
  mutable std::mutex cfgMu_;
  std::unique_ptr<History> history_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<Advertiser> advertiser_;
  std::unique_ptr<Uploads> uploads_;

 public:
  static Result<std::unique_ptr<Server>> New(Config cfg, std::string version, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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
  // Peers by id for the transfer code; the table's own lock, never mu_.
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

  // --- events -----------------------------------------------------------------
  void toHosts(std::string_view name, const json::value& payload);
  void toEveryone(std::string_view name, const json::value& payload);
  bool HostConnected();
  void broadcastDevices();
  json::array deviceList();

  const ServerOptions& options() const { return opt_; }
  TimerService& timers() { return *timers_; }

 private:
  Server(Config cfg, std::string version, ServerOptions opt);

  Status route(net::ResponseWriter& w, net::Request& r);
  Status routeHost(net::ResponseWriter& w, net::Request& r);
  Status routeGuest(net::ResponseWriter& w, net::Request& r);
  Status serveStatic(net::ResponseWriter& w, net::Request& r);
  void sweepLoop(std::stop_token st);
  void sweepOnce();
  // Sessions and stages expire with the sweep; called with mu_ held.
  void sweepTablesLocked(SteadyClock::time_point now);
  // Device rows of the peers discovery knows, sorted (none until it runs).
  json::array peerRows();
  // With mu_ held: the guest this request names (created on first sight),
  // or null when its id is missing or malformed.
  std::shared_ptr<Guest> ensureGuest(const net::Request& r);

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
  // With mu_ held: forgets idle stages an hour after they were made.
  void sweepStagesLocked(SteadyClock::time_point now);
  // Waits for the running sends (destruction only).
  void stopSendTasks();
  Status relay(net::ResponseWriter& w, net::Request& r);
  Status hostOutboxAdd(net::ResponseWriter& w, net::Request& r, const std::string& guestId);
  Status receivedFile(net::ResponseWriter& w, net::Request& r, const std::string& id);
  json::array receivedList(size_t limit);
  json::array pendingUploadsJson(const std::string& owner);
  json::array offerList();
  json::array pairList();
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
  Entry recordReceived(const std::string& path, const std::string& name, int64_t size,
                       const std::string& from);
  void announceArrival(const Entry& e);
  void arrivalDue(const std::string& from, const std::weak_ptr<Arrival>& batch);
  // Guest endpoints.
  Status guestUploads(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Guest>& g);
  Status guestOutbox(net::ResponseWriter& w, net::Request& r, const std::string& guestId,
                     const std::string& itemId);
  Status guestEvents(net::ResponseWriter& w, net::Request& r, const std::string& guestId);
  Status guestState(net::ResponseWriter& w, net::Request& r, const std::string& guestId);

  // Public routes served before roles are decided.
  Status peerOffer(net::ResponseWriter& w, net::Request& r);
  Status peerUpload(net::ResponseWriter& w, net::Request& r);
  // Decides a pending offer once; false when it was no longer pending.
  bool decide(const std::string& id, bool accept, const std::string& reason);
  std::string createSession(const Sender& from, std::vector<FileInfo> files);
  // Counts a finished upload toward its peer session.
  void sessionFileDone(const std::shared_ptr<Upload>& up);
  // With mu_ held: forgets sessions idle for hours.
  void sweepSessionsLocked(SteadyClock::time_point now);
  Status pairRequestHandler(net::ResponseWriter& w, net::Request& r);
  Status pairStatusHandler(net::ResponseWriter& w, net::Request& r, const std::string& id);
  // Ends a pending pairing request with a final state; false when it is
  // unknown or no longer pending.
  bool closePair(const std::string& id, const std::string& state);
  // With mu_ held: sets the final state and schedules forgetting it.
  void finishPairLocked(const std::shared_ptr<PairRequest>& p, const std::string& state);

  ServerOptions opt_;
  std::unique_ptr<TimerService> timers_;
  std::map<std::string, std::string_view> static_;  // embedded web files
  std::string outboxDir_;
  std::unique_ptr<net::HttpServer> httpSrv_;

  std::mutex mu_;
  std::set<std::shared_ptr<SseStream>> hostStreams_;
  std::map<std::string, std::shared_ptr<Guest>> guests_;
  std::map<std::string, std::shared_ptr<Offer>> offers_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Stage>> stages_;
  std::map<std::string, std::shared_ptr<Arrival>> arrivals_;
  std::map<std::string, std::shared_ptr<PairRequest>> pairs_;

  // Background sends of staged files. They use the tables above, discovery
  // and the desktop, so the destructor waits for them before any of those
  // go; closing_ makes a running send find its peer gone and end early.
  struct SendTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::vector<SendTask> sendTasks_;
  std::atomic<bool> closing_{false};

  std::jthread sweeper_;
  std::once_flag shutdownOnce_;
};

// The access decision, kept apart from the server so it can be tested alone.
bool hostHeaderAllowed(std::string_view host, bool fromLoopback, std::string_view ownHostName);
bool isLoopbackIP(std::string_view ip);
std::string remoteIP(std::string_view remoteAddr);
bool tokenMatches(std::string_view presented, std::string_view configured);
std::string cookieValue(const net::Headers& h, std::string_view name);

// JSON answers: application/json, no-store, marshal's rules. Does nothing once
// the answer has begun.
void writeJSON(net::ResponseWriter& w, int status, const json::value& v);
// Reads a JSON object body (1 MiB limit): an empty or non-object body gives an
// empty object.
Result<json::object> readJSON(net::Request& r);

}  // namespace wf
