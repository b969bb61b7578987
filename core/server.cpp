#include "core/server.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "core/desktop/desktop.h"
#include "core/desktop/platform.h"
#include "core/embedded.h"
#include "core/fsutil.h"
#include "core/intake/history.h"
#include "core/intake/names.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/peers/advertiser.h"
#include "core/peers/discovery.h"
#include "core/timers.h"

namespace wf {

json::object Self::toJson() const {
  json::object o;
  o["id"] = ID;
  o["name"] = Name;
  o["os"] = OS;
  o["port"] = Port;
  return o;
}

Server::Server(Config cfg, std::string version, ServerOptions opt)
    : Version(std::move(version)), cfg_(std::move(cfg)), opt_(std::move(opt)) {}

Server::~Server() {
  sweeper_ = {};
  // Waits for the request threads, which use everything below.
  httpSrv_.reset();
  // Sends of staged files ask discovery for their peer and send events.
  stopSendTasks();
  // Discovery's threads call broadcastDevices, which uses the tables.
  discovery_.reset();
  advertiser_.reset();
  // The store's sweeper and the arrival timers call back into the tables
  // declared after them; stop both before those go.
  uploads_.reset();
  timers_.reset();
}

Result<std::unique_ptr<Server>> Server::New(Config cfg, std::string version, ServerOptions opt) {
  std::unique_ptr<History> history = LoadHistory(cfg.dir);
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(version), std::move(opt)));
  s->history_ = std::move(history);
  s->outboxDir_ = joinPath(s->cfg_.dir, "outbox");
  for (const auto& f : embeddedPublic()) s->static_[std::string(f.name)] = f.bytes;
  s->desktop_ = std::make_unique<BrowserDesktop>("http://localhost:" + std::to_string(s->cfg_.Port) + "/");
  s->timers_ = std::make_unique<TimerService>();
  DiscoveryOptions dopt;
  if (s->opt_.tuneDiscovery) s->opt_.tuneDiscovery(dopt);
  Server* srv = s.get();
  s->discovery_ = std::make_unique<Discovery>([srv] { return srv->self(); },
                                              [srv] { srv->broadcastDevices(); }, std::move(dopt));
  s->discovery_->setManual(s->cfg_.ManualPeers);
  s->advertiser_ = std::make_unique<Advertiser>([srv] { return srv->self(); });
  UploadsOptions uo;
  uo.journal = joinPath(s->cfg_.dir, "uploads.json");
  if (s->opt_.tuneUploads) s->opt_.tuneUploads(uo);
  s->uploads_ = std::make_unique<Uploads>(s->makeUploadHooks(), std::move(uo));
  s->httpSrv_ = std::make_unique<net::HttpServer>(
      [srv = s.get()](net::ResponseWriter& w, net::Request& r) { return srv->handle(w, r); },
      [](const std::string& line) { logLine(line); });
  return s;
}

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
  std::filesystem::remove_all(outboxDir_, ec);
  sweeper_ = std::jthread([this](std::stop_token st) { sweepLoop(st); });
  discovery_->start();
  advertiser_->start();
  return httpSrv_->serve(listenFd);
}

void Server::Close() {
  if (httpSrv_) httpSrv_->close();
}

void Server::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    discovery_->shutdown();
    advertiser_->shutdown();
    // Peers drop this core at once on "bye"; the advertiser needs a moment
    // to withdraw the published service.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
}

void Server::sweepLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, st, opt_.sweepInterval, [] { return false; })) return;
    if (st.stop_requested()) return;
    lock.unlock();
    sweepOnce();
  }
}

}  // namespace wf

namespace wf {

void Server::sweepTablesLocked(SteadyClock::time_point now) {
  sweepSessionsLocked(now);
  sweepStagesLocked(now);
}

}  // namespace wf
