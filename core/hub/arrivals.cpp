// What happens once a file is in place: a history entry and its "received"
// event, the notice of the burst (arrival_notices.h), the completion event
// and the log line. Also the host's view of the history.
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/intake/history.h"
#include "core/intake/naming.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {

void Server::uploadComplete(const UploadPtr& up) {
  std::optional<UploadResult> res = uploads_->result(up);
  if (!res) return;
  if (up->session) offers_.fileDone(up->session, up->index);
  Entry e;
  e.id = randomHex(8);
  e.name = res->name;
  e.path = res->path;
  e.size = res->size;
  e.kind = MediaKind(res->name);
  e.from = up->From;
  e.at = clock_.wallMs();
  e.sha256 = res->sha256;
  history_->Add(e);
  events_.toHosts("received", e.toJson());
  arrivals_.add(e.from, e.name, e.size);
  json::object done;
  done["done"] = true;
  done["id"] = up->ID;
  done["saved"] = res->size;
  if (!res->sha256.empty()) done["sha256"] = res->sha256;
  events_.toHosts("incoming", done);
  logLine("  ↓ " + res->name + " (" + FormatBytes(res->size) + ", " + std::to_string(res->size) +
          " byte) từ " + up->From);
}

json::array Server::receivedList(size_t limit) {
  json::array out;
  for (const auto& e : history_->Existing(limit)) out.push_back(e.toJson());
  return out;
}

Status Server::receivedFile(Call& c) {
  std::optional<Entry> e = history_->Find(c.params.get("id"));
  if (!e) return httpError(404, "Không tìm thấy");
  // Untrusted: a received page or drawing must never run at our origin.
  serveFile(c.w, c.r, e->path, "", c.r.query.has("download"), "", true);
  return {};
}

}  // namespace wf
