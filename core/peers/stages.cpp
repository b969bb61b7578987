// Staged files: collecting them, the stage endpoints, and sending a stage to
// a guest's outbox or to another core.
#include "core/peers/stages.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/intake/names.h"
#include "core/log.h"
#include "core/peers/discovery.h"
#include "core/presence.h"
#include "core/random.h"
#include "core/server.h"
#include "core/sse.h"
#include "core/values.h"

namespace wf {
namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Absolute and lexically clean ("a/../b" → "b", no trailing slash), so the
// last component is the file's own name.
std::optional<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return std::nullopt;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinName(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

void visit(const std::string& path, int depth, std::vector<stageFile>& out) {
  if (out.size() >= kStageFileLimit) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (depth > kStageMaxDepth) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n[0] == '.') continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) visit(joinName(path, n), depth + 1, out);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  out.push_back(stageFile{path, baseName(path), static_cast<int64_t>(st.st_size), mtime});
}

json::object deviceJson(const std::string& id, const std::string& name, const std::string& os) {
  json::object d;
  d["id"] = id;
  d["name"] = name;
  d["os"] = os;
  return d;
}

}  // namespace

std::vector<stageFile> collectFiles(const std::vector<std::string>& paths) {
  std::vector<stageFile> out;
  size_t n = std::min(paths.size(), kStagePathLimit);
  for (size_t i = 0; i < n; ++i) {
    // Only the emptiness test trims: a name may really begin or end with a space.
    if (blank(paths[i])) continue;
    auto abs = absolutePath(paths[i]);
    if (!abs) continue;
    visit(*abs, 0, out);
  }
  return out;
}

int64_t stageTotal(const Stage& s) {
  int64_t total = 0;
  for (const auto& f : s.files) total += f.Size;
  return total;
}

json::object StagePublic(const Stage& s) {
  json::array files;
  for (size_t i = 0; i < s.files.size() && i < kStageListed; ++i)
    files.push_back(json::object{{"name", s.files[i].Name}, {"size", s.files[i].Size}});
  json::object o;
  o["id"] = s.id;
  o["files"] = std::move(files);
  o["count"] = static_cast<int64_t>(s.files.size());
  o["totalSize"] = stageTotal(s);
  return o;
}

Status Server::stageFiles(net::ResponseWriter& w, net::Request& r) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  std::vector<std::string> paths;
  if (const json::value* pv = field(*body, "paths"); pv && pv->is_array()) {
    for (const auto& el : pv->as_array()) {
      if (paths.size() >= kStagePathLimit) break;
      if (el.is_string()) paths.emplace_back(el.as_string());
    }
  }
  auto st = std::make_shared<Stage>();
  st->files = collectFiles(paths);
  if (st->files.empty()) return httpError(400, kStageNothing);
  st->id = randomHex(8);
  st->at = opt_.now();
  json::object answer = StagePublic(*st);
  {
    std::lock_guard lock(mu_);
    stages_[st->id] = st;
  }
  const json::value* win = field(*body, "window");
  if (!(win && win->is_bool() && !win->as_bool())) desktop().OpenStage(st->id);
  writeJSON(w, 200, answer);
  return {};
}

Status Server::stageRoute(net::ResponseWriter& w, net::Request& r, const std::string& id, bool send) {
  std::shared_ptr<Stage> st;
  json::object listing;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(id);
    if (it != stages_.end()) {
      st = it->second;
      listing = StagePublic(*st);
    }
  }
  if (!st) return httpError(404, kStageExpired);
  if (r.method == "GET" && !send) {
    writeJSON(w, 200, listing);
    return {};
  }
  if (r.method == "POST" && send) return stageSend(w, r, id);
  writeJSON(w, 404, json::object{{"error", "Không tìm thấy"}});
  return {};
}

Status Server::stageSend(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto body = readJSON(r);
  if (!body) return body.takeError();
  const std::string deviceId = jsString(field(*body, "deviceId"));

  std::string devName, devOS, note;
  int64_t total = 0;
  std::optional<Peer> peer;
  std::vector<stageFile> files;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(id);
    // The body was read without the lock: the stage may have gone meanwhile.
    if (it == stages_.end()) return httpError(404, kStageExpired);
    std::shared_ptr<Stage> st = it->second;
    if (st->busy) return httpError(409, kStageBusy);
    total = stageTotal(*st);
    if (auto g = guests_.find(deviceId); g != guests_.end()) {
      Guest& guest = *g->second;
      int64_t at = nowMillis();
      for (const auto& f : st->files) {
        OutboxItem item;
        item.id = randomHex(8);
        item.name = f.Name;
        item.size = f.Size;
        item.kind = MediaKind(f.Name);
        item.at = at;
        item.path = f.Path;
        item.keep = true;  // the user's own file: removing the item never deletes it
        guest.outbox.push_back(std::move(item));
      }
      json::array now = guest.outboxJson();
      for (const auto& s : guest.streams) s->send("outbox", now);
      stages_.erase(it);
      devName = guest.name;
      devOS = guest.os;
      note = guest.name + (guest.streams.empty() ? " sẽ nhận khi mở Wayfern" : " đang tải về");
    } else {
      peer = discovery_->peer(deviceId);
      if (!peer) return httpError(404, kStageDeviceGone);
      st->busy = true;
      files = st->files;
    }
  }

  if (!peer) {
    broadcastDevices();
    json::object ev;
    ev["done"] = total;
    ev["total"] = total;
    ev["finished"] = true;
    ev["note"] = note;
    sendingEvent(id, deviceId, devName, devOS, std::move(ev));
    json::object answer;
    answer["ok"] = true;
    answer["queued"] = true;
    answer["note"] = note;
    writeJSON(w, 200, sortedKeys(answer));
    return {};
  }

  writeJSON(w, 200, json::object{{"ok", true}});
  json::object ev;
  ev["done"] = 0;
  ev["total"] = total;
  ev["note"] = "Đang chờ " + peer->Name + " bấm Nhận…";
  sendingEvent(id, peer->ID, peer->Name, peer->OS, std::move(ev));

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Forget the sends that have ended since the last one started.
  std::erase_if(sendTasks_, [](const SendTask& t) { return t.done->load(); });
  sendTasks_.push_back(
      SendTask{done, std::jthread([this, id, p = *peer, files = std::move(files), total, done] {
                 runStageSend(id, p, files, total);
                 done->store(true);
               })});
  return {};
}

void Server::runStageSend(const std::string& stageId, const Peer& peer, const std::vector<stageFile>& files,
                          int64_t total) {
  Self me = self();
  auto current = [this, id = peer.ID]() -> std::optional<Peer> {
    if (closing_) return std::nullopt;
    return discovery_->peer(id);
  };
  std::mutex progressMu;
  std::optional<SteadyClock::time_point> last;
  auto progress = [&](int64_t bytes) {
    {
      std::lock_guard lock(progressMu);
      auto now = SteadyClock::now();
      if (last && now - *last < kStageProgressSpacing && bytes < total) return;
      last = now;
    }
    json::object ev;
    ev["done"] = bytes;
    ev["total"] = total;
    sendingEvent(stageId, peer.ID, peer.Name, peer.OS, std::move(ev));
  };
  SendOptions so;
  so.backoff = opt_.sendBackoff;
  std::optional<SendError> err = sendToPeer(current, me, progress, files, so);

  if (err) {
    {
      std::lock_guard lock(mu_);
      if (auto it = stages_.find(stageId); it != stages_.end()) it->second->busy = false;
    }
    json::object ev;
    ev["done"] = 0;
    ev["total"] = total;
    ev["error"] = err->text();
    sendingEvent(stageId, peer.ID, peer.Name, peer.OS, std::move(ev));
    return;
  }
  json::object ev;
  ev["done"] = total;
  ev["total"] = total;
  ev["finished"] = true;
  ev["note"] = peer.Name + " đã nhận đủ " + std::to_string(files.size()) + " tệp";
  sendingEvent(stageId, peer.ID, peer.Name, peer.OS, std::move(ev));
  logLine("  ↑ " + std::to_string(files.size()) + " tệp (" + FormatBytes(total) + ") tới " + peer.Name);
  std::lock_guard lock(mu_);
  stages_.erase(stageId);
}

void Server::sendingEvent(const std::string& stageId, const std::string& devId, const std::string& devName,
                          const std::string& devOS, json::object payload) {
  payload["id"] = stageId;
  payload["device"] = deviceJson(devId, devName, devOS);
  toHosts("sending", sortedKeys(payload));
}

void Server::sweepStagesLocked(SteadyClock::time_point now) {
  std::erase_if(stages_,
                [&](const auto& kv) { return !kv.second->busy && now - kv.second->at > kStageLifetime; });
}

void Server::stopSendTasks() {
  closing_ = true;
  std::vector<SendTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(sendTasks_);
  }
  tasks.clear();  // joins
}

}  // namespace wf
