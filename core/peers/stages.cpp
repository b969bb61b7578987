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
#include "core/intake/guests.h"
#include "core/log.h"
#include "core/peers/discovery.h"
#include "core/peers/stage_table.h"
#include "core/server.h"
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
    for (const auto& n : names) visit(joinPath(path, n), depth + 1, out);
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
  std::vector<stageFile> files = collectFiles(paths);
  if (files.empty()) return httpError(400, kStageNothing);
  json::object answer = stages_.add(std::move(files));
  const json::value* win = field(*body, "window");
  if (!(win && win->is_bool() && !win->as_bool()))
    desktop().OpenStage(std::string(answer.at("id").as_string()));
  writeJSON(w, 200, answer);
  return {};
}

Status Server::stageRoute(net::ResponseWriter& w, net::Request& r, const std::string& id, bool send) {
  std::optional<json::object> listing = stages_.listing(id);
  if (!listing) return httpError(404, kStageExpired);
  if (r.method == "GET" && !send) {
    writeJSON(w, 200, *listing);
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
  // The body was read before the stage is taken: it may have gone meanwhile.
  Status taken = stages_.take(id, [&](const Stage& st) -> Result<StageTable::Then> {
    total = stageTotal(st);
    std::vector<OutboxItem> items;
    int64_t at = clock_.wallMs();
    // The user's own files: removing an item never deletes its file.
    for (const auto& f : st.files) items.push_back(OutboxItem::of(f.Name, f.Size, f.Path, at, true));
    Outboxes& outboxes = guests_;  // all that staging may do to guests
    if (auto q = outboxes.addToOutbox(deviceId, std::move(items))) {
      devName = q->name;
      devOS = q->os;
      note = q->name + (q->online ? " đang tải về" : " sẽ nhận khi mở Wayfern");
      return StageTable::Then::Remove;
    }
    peer = discovery_->peer(deviceId);
    if (!peer) return httpError(404, kStageDeviceGone);
    files = st.files;
    return StageTable::Then::Busy;
  });
  if (!taken) return taken;

  if (!peer) {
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

  sends_.start([this, id, p = *peer, files = std::move(files), total] { runStageSend(id, p, files, total); });
  return {};
}

void Server::runStageSend(const std::string& stageId, const Peer& peer, const std::vector<stageFile>& files,
                          int64_t total) {
  Self me = self();
  auto current = [this, id = peer.ID]() -> std::optional<Peer> {
    if (sends_.stopping()) return std::nullopt;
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
    stages_.release(stageId);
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
  stages_.remove(stageId);
}

void Server::sendingEvent(const std::string& stageId, const std::string& devId, const std::string& devName,
                          const std::string& devOS, json::object payload) {
  payload["id"] = stageId;
  payload["device"] = deviceJson(devId, devName, devOS);
  events_.toHosts("sending", sortedKeys(payload));
}

}  // namespace wf
