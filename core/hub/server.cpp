#include "core/hub/server.h"

#include <unistd.h>

#include <filesystem>

#include "core/desktop/desktop.h"
#include "core/desktop/platform.h"
#include "core/embedded.h"
#include "core/fsutil.h"
#include "core/intake/history.h"
#include "core/intake/placement.h"
#include "core/intake/sent_history.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/net/tls.h"
#include "core/peers/advertiser.h"
#include "core/peers/discovery.h"
#include "core/peers/peer_links.h"
#include "core/timers.h"

namespace wf {
namespace {

// A desktop notice or window for an offer or a pairing request: at most one
// per address in this time.
constexpr std::chrono::seconds kNoticeGap{5};
// And from all addresses together, at most this many per window.
constexpr std::chrono::seconds kNoticeWindow{10};
constexpr int kNoticesPerWindow = 4;

}  // namespace

json::object Self::toJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["os"] = OS;
  o["port"] = Port;
  return o;
}

Server::Server(Config cfg, std::string version, ServerOptions opt)
    : Version(std::move(version)),
      opt_(std::move(opt)),
      clock_(*opt_.clock),
      cfg_(std::move(cfg)),
      outboxDir_(joinPath(cfg_.dir, "outbox")),
      desktop_(std::make_unique<BrowserDesktop>("http://localhost:" + std::to_string(cfg_.Port) + "/")),
      history_(LoadHistory(cfg_.dir)),
      sent_(LoadSentHistory(cfg_.dir)),
      timers_(clock_),
      events_(
          clock_, timers_, [this] { return deviceList(); }, opt_.ssePing),
      guests_(clock_, events_, [this](const std::string& id) { return events_.guestOnline(id); }),
      offers_(clock_, timers_, events_),
      folderSends_(clock_, [this](const std::string& owner,
                                  const std::string& folder) { return unfinishedUploadInto(owner, folder); }),
      stages_(clock_),
      pairs_(clock_, timers_, events_, opt_.pairLifetime, opt_.pairRetention),
      notices_(clock_, kNoticeGap, 1),
      allNotices_(clock_, kNoticeWindow, kNoticesPerWindow),
      arrivals_(timers_, opt_.arrivalDelay, [this](const std::string& title, const std::string& body) {
        desktop().Notify(title, body);
      }) {
  // Nothing writes the state folder yet: what a stop left of an atomic
  // write (a copy of the configuration with its token among them) goes.
  removeAtomicLeftovers(cfg_.dir);
  // The files change only with the program, so the start of this process is
  // when the ones served were last modified.
  const std::time_t started = static_cast<std::time_t>(clock_.wallMs() / 1000);
  for (const auto& f : embeddedPublic())
    static_[std::string(f.name)] = ServedStaticFile{f.bytes, bytesValidators(f.bytes, started)};
  sent_->onAdd([this](const SentEntry& e) { events_.toHosts("sent", e.toJson()); });
  DiscoveryOptions dopt;
  dopt.clock = &clock_;
  if (opt_.tuneDiscovery) opt_.tuneDiscovery(dopt);
  discovery_ = std::make_unique<Discovery>(
      timers_, [this] { return self(); }, [this] { events_.devicesChanged(); }, std::move(dopt));
  discovery_->setManual(cfg_.ManualPeers);
  advertiser_ = std::make_unique<Advertiser>(timers_, [this] { return self(); });
  offers_.keepSessionsIn(joinPath(cfg_.dir, "sessions.json"));
  folderSends_.keepIn(joinPath(cfg_.dir, "folder-sends.json"));
  UploadsOptions uo;
  uo.clock = &clock_;
  uo.journal = joinPath(cfg_.dir, "uploads.json");
  if (opt_.tuneUploads) opt_.tuneUploads(uo);
  uploads_ = std::make_unique<Uploads>(makeUploadHooks(), std::move(uo));
  // Files a cut left placed but not listed join the history now, unless the
  // cut came after the history was written and before the journal said so.
  uploads_->completeRestored([this](const UploadPtr& up) {
    std::optional<UploadResult> res = uploads_->result(up);
    if (res && !history_->HasPath(res->path)) uploadComplete(up);
    history_->Flush();
  });
  httpSrv_ = std::make_unique<net::HttpServer>(
      [this](net::ResponseWriter& w, net::Request& r) { return handle(w, r); },
      [](const std::string& line) { logLine(line); });
}

// Defined here, where Desktop, Discovery and the other forward-declared classes are complete;
// unique_ptr needs that to delete them.
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Config cfg, std::string version, ServerOptions opt) {
  // The identity between cores: made at the first start, then kept.
  auto tls = net::TlsContext::LoadOrCreate(cfg.dir);
  if (!tls) return tls.takeError();
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(version), std::move(opt)));
  s->tls_ = std::move(*tls);
  s->links_ = std::make_unique<PeerLinks>(s->tls_, joinPath(s->cfg_.dir, "peers.json"), s->clock_,
                                          [raw = s.get()] { raw->events_.devicesChanged(); });
  s->httpSrv_->enableTls(s->tls_);
  return s;
}

// Copies the fields under one lock, so they belong together. cfgMu_ is not recursive: calling this
// inside withConfig would lock it twice.
Self Server::self() const {
  std::lock_guard lock(cfgMu_);
  return Self{cfg_.ID, cfg_.Name, std::string(osTag()), cfg_.Port};
}

std::string Server::saveDir() const {
  std::lock_guard lock(cfgMu_);
  return cfg_.SaveDir;
}

std::string Server::Name() const { return self().Name; }

void Server::setDesktop(std::unique_ptr<Desktop> d) { desktop_ = std::move(d); }

Result<int> Server::Listen() { return net::HttpServer::Listen(static_cast<int>(cfg_.Port)); }

Status Server::Serve(int listenFd) {
  // Restored uploads keep their partial files.
  cleanPartials(saveDir(), uploads_->partialNames());
  std::error_code ec;
  // With the error code a failed delete is ignored rather than thrown, so it can't stop the start.
  std::filesystem::remove_all(outboxDir_, ec);
  sweeper_ = PeriodicTimer(timers_, opt_.sweepInterval, [this] { sweep(); });
  discovery_->start();
  advertiser_->start();
  return httpSrv_->serve(listenFd);
}

void Server::Close() {
  if (httpSrv_) httpSrv_->close();
}

void Server::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // The process exits after this without destroying the store: the
    // history's last saves first, so that their marks join the journal's.
    history_->Flush();
    uploads_->flushAll();
    discovery_->shutdown();
    advertiser_->shutdown();
    // Peers drop this core at once on "bye"; the advertiser needs a moment
    // to withdraw the published service.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
}

void Server::sweep() {
  guests_.sweep();
  offers_.sweep();
  stages_.sweep();
  uploads_->sweep();
}

// The event hub calls this back for its device list. It takes the guest table's lock, which ranks
// before the hub's, so the hub must not hold its own while calling.
json::array Server::deviceList() const {
  json::array out = peerRows();
  for (auto& row : guests_.deviceRows()) out.push_back(std::move(row));
  return out;
}

}  // namespace wf
