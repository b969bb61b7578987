// What happens once a file is in place: a history entry and its "received"
// event, the notice of the burst (arrival_notices.h), the completion event
// and the log line. Also the host's view of the history.
#include <sys/stat.h>

#include "core/desktop/desktop.h"
#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/intake/history.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/naming.h"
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
  // A file below the save folder came in a sent folder: its top folder.
  const std::string save = saveDir() + "/";
  if (up->Dir.starts_with(save) && up->Dir.size() > save.size())
    e.folder = save + up->Dir.substr(save.size(), up->Dir.find('/', save.size()) - save.size());
  // Saved with the other arrivals of the moment; the upload journal keeps
  // the file until then, so a cut before the save lists it at the next start.
  history_->AddSoon(e, [this, up] { uploads_->listed(up); });
  events_.toHosts("received", e.toJson());
  arrivals_.add(e.from, e.name, e.size, e.folder.empty() ? "" : baseName(e.folder));
  json::object done;
  done["done"] = true;
  done["id"] = up->ID;
  done["saved"] = res->size;
  if (!res->sha256.empty()) done["sha256"] = res->sha256;
  events_.toHosts("incoming", done);
  logLine("  ↓ " + res->name + " (" + FormatBytes(res->size) + ", " + std::to_string(res->size) +
          " byte) từ " + up->From);
}

void Server::flushHistory() { history_->Flush(); }

json::array Server::receivedList(size_t limit) {
  json::array out;
  for (const auto& e : history_->Existing(limit)) out.push_back(e.toJson());
  return out;
}

Status Server::receivedFolder(Call& c) {
  std::optional<Entry> e = history_->Find(c.params.get("id"));
  struct stat st {};
  if (!e || e->folder.empty() || ::lstat(e->folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return httpError(404, "Không tìm thấy thư mục");
  desktop().OpenFolder(e->folder);
  return okAnswer(c.w);
}

Status Server::receivedFile(Call& c) {
  std::optional<Entry> e = history_->Find(c.params.get("id"));
  if (!e || e->isText()) return httpError(404, "Không tìm thấy");
  // Untrusted: a received page or drawing must never run at our origin.
  serveFile(c.w, c.r, e->path, "", c.r.query.has("download"), "", true);
  return {};
}

}  // namespace wf
