// What happens once a file is in place: a history entry and its "received"
// event, one desktop notice per burst of files from a sender, the completion
// event and the log line. Also the host's view of the history.
#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/intake/content.h"
#include "core/intake/history.h"
#include "core/intake/names.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/random.h"
#include "core/server.h"
#include "core/timers.h"
#include "core/values.h"

namespace wf {

// Files of one sender waiting for their notice. Guarded by the server mutex.
struct Arrival {
  int64_t count = 0;
  int64_t bytes = 0;
  std::vector<std::string> names;  // the first three of the batch
  TimerHandle timer;
};

namespace {
constexpr size_t kNamedInNotice = 3;

// Title and body of the notice for a batch.
std::pair<std::string, std::string> arrivalNotice(const std::string& from, int64_t count, int64_t bytes,
                                                  const std::vector<std::string>& names) {
  std::string title;
  std::string body;
  if (count == 1 && !names.empty()) {
    title = "Đã nhận \"" + names.front() + "\" từ " + from;
  } else {
    title = "Đã nhận " + std::to_string(count) + " tệp từ " + from;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) body += ", ";
      body += names[i];
    }
    if (count > static_cast<int64_t>(names.size())) body += ", …";
    body += " · ";
  }
  body += FormatBytes(bytes) + " · bấm để xem";
  return {title, body};
}
// A new history entry, stamped now.
Entry receivedEntry(const std::string& path, const std::string& name, int64_t size, const std::string& from) {
  Entry e;
  e.id = randomHex(8);
  e.name = name;
  e.path = path;
  e.size = size;
  e.kind = MediaKind(name);
  e.from = from;
  e.at = nowMillis();
  return e;
}
}  // namespace

void Server::uploadComplete(const UploadPtr& up) {
  std::optional<UploadResult> res = uploads_->result(up);
  if (!res) return;
  sessionFileDone(up);
  Entry e = receivedEntry(res->path, res->name, res->size, up->From);
  e.sha256 = res->sha256;
  history_->Add(e);
  toHosts("received", e.toJson());
  announceArrival(e);
  json::object done;
  done["done"] = true;
  done["id"] = up->ID;
  done["saved"] = res->size;
  if (!res->sha256.empty()) done["sha256"] = res->sha256;
  toHosts("incoming", done);
  logLine("  ↓ " + res->name + " (" + FormatBytes(res->size) + ", " + std::to_string(res->size) +
          " byte) từ " + up->From);
}

Entry Server::recordReceived(const std::string& path, const std::string& name, int64_t size,
                             const std::string& from) {
  Entry e = receivedEntry(path, name, size, from);
  history_->Add(e);
  toHosts("received", e.toJson());
  return e;
}

void Server::announceArrival(const Entry& e) {
  std::lock_guard lock(mu_);
  auto& batch = arrivals_[e.from];
  if (!batch) batch = std::make_shared<Arrival>();
  batch->count++;
  batch->bytes += e.size;
  if (batch->names.size() < kNamedInNotice) batch->names.push_back(e.name);
  // Every new file pushes the notice back, so a burst gives one notice.
  batch->timer.cancel();
  std::weak_ptr<Arrival> weak = batch;
  batch->timer = timers().after(opt_.arrivalDelay, [this, from = e.from, weak] { arrivalDue(from, weak); });
}

void Server::arrivalDue(const std::string& from, const std::weak_ptr<Arrival>& batch) {
  int64_t count = 0;
  int64_t bytes = 0;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    auto it = arrivals_.find(from);
    // A timer that lost the race to a newer file finds its batch announced.
    if (it == arrivals_.end() || it->second != batch.lock()) return;
    count = it->second->count;
    bytes = it->second->bytes;
    names = std::move(it->second->names);
    arrivals_.erase(it);
  }
  auto [title, body] = arrivalNotice(from, count, bytes, names);
  desktop().Notify(title, body);
}

json::array Server::receivedList(size_t limit) {
  json::array out;
  for (const auto& e : history_->Existing(limit)) out.push_back(e.toJson());
  return out;
}

Status Server::receivedFile(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  std::optional<Entry> e = history_->Find(id);
  if (!e) return httpError(404, "Không tìm thấy");
  // Untrusted: a received page or drawing must never run at our origin.
  serveFile(w, r, e->path, "", r.query.has("download"), "", true);
  return {};
}

}  // namespace wf
