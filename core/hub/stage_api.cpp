// The stage endpoints, and sending a stage to a guest's outbox or to another
// core.
#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/intake/guests.h"
#include "core/intake/naming.h"
#include "core/log.h"
#include "core/peers/discovery.h"
#include "core/peers/sender.h"
#include "core/peers/stage_table.h"
#include "core/peers/stages.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {
namespace {

json::object deviceJson(const std::string& id, const std::string& name, const std::string& os) {
  json::object d;
  d["id"] = id;
  d["name"] = name;
  d["os"] = os;
  return d;
}

}  // namespace

Status Server::stageFiles(Call& c) {
  std::vector<std::string> paths;
  if (const json::value* pv = field(c.body, "paths"); pv && pv->is_array()) {
    for (const auto& el : pv->as_array()) {
      if (paths.size() >= kStagePathLimit) break;
      if (el.is_string()) paths.emplace_back(el.as_string());
    }
  }
  std::vector<stageFile> files = collectFiles(paths);
  if (files.empty()) return httpError(400, kStageNothing);
  json::object answer = stages_.add(std::move(files));
  const json::value* win = field(c.body, "window");
  if (!(win && win->is_bool() && !win->as_bool()))
    desktop().OpenStage(std::string(answer.at("id").as_string()));
  writeJSON(c.w, 200, answer);
  return {};
}

Status Server::stageListing(Call& c) {
  std::optional<json::object> listing = stages_.listing(c.params.get("id"));
  if (!listing) return httpError(404, kStageExpired);
  writeJSON(c.w, 200, *listing);
  return {};
}

Status Server::stageSend(Call& c) {
  const std::string& id = c.params.get("id");
  const std::string deviceId = jsString(field(c.body, "deviceId"));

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
    writeJSON(c.w, 200, sortedKeys(answer));
    return {};
  }

  writeJSON(c.w, 200, json::object{{"ok", true}});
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
  // The address and port are those the send started with: whoever claims
  // the id later does not get the rest of the files.
  auto current = [this, fixed = peer]() -> std::optional<Peer> {
    if (sends_.stopping()) return std::nullopt;
    std::optional<Peer> p = discovery_->peer(fixed.ID);
    if (p) {
      p->IP = fixed.IP;
      p->Port = fixed.Port;
    }
    return p;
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
  so.links = links_.get();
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
