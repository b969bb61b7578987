// The stage endpoints, and sending a stage to a guest's outbox or to another
// core.
#include <atomic>
#include <memory>

#include "core/desktop/desktop.h"
#include "core/hub/server.h"
#include "core/intake/guests.h"
#include "core/intake/sent_history.h"
#include "core/log.h"
#include "core/peers/discovery.h"
#include "core/peers/sender.h"
#include "core/peers/stage_table.h"
#include "core/peers/stages.h"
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

std::vector<std::string> namesOf(const std::vector<stageFile>& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  // A file of a sent folder counts with its folder: the record names the folder.
  for (const auto& f : files) names.push_back(f.Dir.empty() ? f.Name : f.Dir + "/" + f.Name);
  return names;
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
  if (!(win && win->is_bool() && !win->as_bool())) {
    // Where no window can open, the caller learns it and picks the device
    // itself instead of waiting for a window that never comes.
    bool shown = desktop().CanShowWindows();
    if (shown) desktop().OpenStage(std::string(answer.at("id").as_string()));
    answer["window"] = shown;
  }
  writeJSON(c.w, 200, answer);
  return {};
}

Status Server::stageListing(Call& c) {
  std::optional<json::object> listing = stages_.listing(c.params.get("id"));
  if (!listing) return httpError(404, kStageExpired);
  writeJSON(c.w, 200, *listing);
  return {};
}

// A page that kept a stage's address past its hour gets the same advice
// whatever it asks; a live stage asked something it does not do is a plain
// miss.
Status Server::stageOther(Call& c) {
  if (!stages_.listing(c.params.get("id"))) return httpError(404, kStageExpired);
  return httpError(404, "Không tìm thấy");
}

Status Server::stageSend(Call& c) {
  const std::string& id = c.params.get("id");
  const std::string deviceId = jsString(field(c.body, "deviceId"));

  std::string devName, devOS, note;
  int64_t total = 0;
  std::optional<Peer> peer;
  std::vector<stageFile> files;
  SentEntry queued;  // a send to a guest, for the sent history
  // The body was read before the stage is taken: it may have gone meanwhile.
  Status taken = stages_.take(id, [&](const Stage& st) -> Result<StageTable::Then> {
    total = stageTotal(st);
    std::vector<OutboxItem> items;
    int64_t at = clock_.wallMs();
    // The user's own files: removing an item never deletes its file.
    for (const auto& f : st.files) {
      items.push_back(OutboxItem::of(f.Name, f.Size, f.Path, at, true));
      items.back().dir = f.Dir;
    }
    Outboxes& outboxes = guests_;  // all that staging may do to guests
    if (auto q = outboxes.addToOutbox(deviceId, std::move(items))) {
      DescribeFiles(queued, namesOf(st.files), total);
      queued.to = q->name;
      queued.toId = deviceId;
      queued.toKind = "guest";
      queued.at = at;
      queued.outcome = kSentOk;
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
  // Written once the stage's lock is released.
  if (!queued.outcome.empty()) sent_->Add(std::move(queued));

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
  sendingEvent(id, peer->ID, peer->Name, peer->OS, std::move(ev));

  sends_.start([this, id, p = *peer, files = std::move(files), total] { runStageSend(id, p, files, total); });
  return {};
}

void Server::runStageSend(const std::string& stageId, const Peer& peer, const std::vector<stageFile>& files,
                          int64_t total) {
  Self me = self();
  const int64_t started = clock_.wallMs();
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
  std::optional<Clock::TimePoint> last;
  auto progress = [&](int64_t bytes) {
    {
      std::lock_guard lock(progressMu);
      auto now = clock_.now();
      if (last && now - *last < kStageProgressSpacing && bytes < total) return;
      last = now;
    }
    json::object ev;
    ev["done"] = bytes;
    ev["total"] = total;
    sendingEvent(stageId, peer.ID, peer.Name, peer.OS, std::move(ev));
  };
  // A receiver that takes files on its own answers the offer at once; only
  // one still silent after a moment is asking its user, and only then do
  // the pages and the terminal say that they wait for it.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  TimerHandle asking = timers_.after(kAskingAfter, [this, answered, stageId, peer, total] {
    if (answered->load()) return;
    json::object ev;
    ev["done"] = 0;
    ev["total"] = total;
    ev["note"] = "Đang chờ " + peer.Name + " bấm Nhận…";
    sendingEvent(stageId, peer.ID, peer.Name, peer.OS, std::move(ev));
  });
  SendOptions so;
  so.backoff = opt_.sendBackoff;
  so.offerAnswered = [&] {
    answered->store(true);
    asking.cancelAndWait();
  };
  so.links = links_.get();
  std::optional<SendError> err = sendToPeer(current, me, progress, files, so);
  asking.cancelAndWait();
  SentEntry sent;
  DescribeFiles(sent, namesOf(files), total);
  sent.to = peer.Name;
  sent.toId = peer.ID;
  sent.toKind = "peer";
  sent.at = started;
  sent.outcome = !err                ? kSentOk
                 : sends_.stopping() ? kSentCancelled
                 : err->declined     ? kSentDeclined
                                     : kSentFailed;
  if (err && !err->declined) sent.error = err->text();
  sent_->Add(std::move(sent));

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

// Takes payload by value to add the keys common to all "sending" events; an id or device already
// in it is overwritten.
void Server::sendingEvent(const std::string& stageId, const std::string& devId, const std::string& devName,
                          const std::string& devOS, json::object payload) {
  payload["id"] = stageId;
  payload["device"] = deviceJson(devId, devName, devOS);
  events_.toHosts("sending", sortedKeys(payload));
}

}  // namespace wf
