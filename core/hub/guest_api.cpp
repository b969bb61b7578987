// What the core answers to a guest, apart from the upload protocol: its
// event stream, its start-up state and its outbox.
#include <unistd.h>

#include <set>

#include "core/folders.h"
#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/intake/guests.h"
#include "core/intake/history.h"
#include "core/intake/placement.h"
#include "core/intake/sent_history.h"
#include "core/intake/zip.h"
#include "core/naming.h"
#include "core/net/sse.h"
#include "core/values.h"

namespace wf {

Status Server::guestEvents(Call& c) {
  const std::string& guestId = c.guest->id;
  json::object theme = themeJson();
  return serveSSE(
      c.w, c.r,
      [&](const std::shared_ptr<SseStream>& s) {
        bool opened = guests_.streamOpened(guestId, c.generation, [&](const json::array& outbox) {
          events_.addGuestStream(guestId, s);
          s->send("outbox", outbox);
          s->send("theme", theme);
        });
        if (!opened) s->close();  // the token changed while the stream opened
      },
      [&](const std::shared_ptr<SseStream>& s) {
        guests_.streamClosed(guestId, [&] { events_.removeGuestStream(guestId, s); });
      });
}

Status Server::guestState(Call& c) {
  const std::string& guestId = c.guest->id;
  json::object o;
  o["role"] = "guest";
  // Taken once, so id, name and system come from the same reading.
  Self me = self();
  json::object host;
  host["id"] = me.ID;
  host["name"] = me.Name;
  host["os"] = me.OS;
  o["host"] = std::move(host);
  o["outbox"] = guests_.outboxJson(guestId);
  // Uploads are looked up by owner, with a prefix before the guest's id: "ab12" becomes
  // "guest:ab12".
  o["uploads"] = pendingUploadsJson("guest:" + guestId);
  o["theme"] = themeJson();
  writeJSON(c.w, 200, sortedKeys(o));
  return {};
}

Status Server::guestOutboxFile(Call& c) {
  std::optional<OutboxItem> item = guests_.item(c.guest->id, c.params.get("id"));
  if (!item || item->kind == kKindText) return httpError(404, "Tệp không còn");
  serveFile(c.w, c.r, item->path, item->name, c.r.query.has("download"), "", true);
  return {};
}

// The guest's queued files of one sent folder as a ZIP archive, with their
// folders, streamed from the files (zip.h).
Status Server::guestOutboxFolder(Call& c) {
  const std::string& top = c.params.get("name");
  std::vector<OutboxItem> items = guests_.folderItems(c.guest->id, top);
  if (items.empty()) return httpError(404, "Thư mục không còn");
  std::vector<ZipSource> sources;
  std::set<std::string> used;
  for (const auto& it : items) {
    // The same name twice in one folder (the folder sent again) keeps both.
    std::string ext = Extname(it.name);
    std::string base = it.name.substr(0, it.name.size() - ext.size());
    std::string name = it.dir + "/" + it.name;
    for (int n = 1; used.contains(name); ++n)
      name = it.dir + "/" + base + " (" + std::to_string(n) + ")" + ext;
    used.insert(name);
    sources.push_back(ZipSource{name, it.path});
  }
  Result<ZipPlan> plan = ZipPlan::make(sources);
  if (!plan) return httpError(404, "Tệp không còn");
  ContentSource src;
  src.writer = [&plan](net::ResponseWriter& w, int64_t start, int64_t length) {
    return plan->write(w, start, length);
  };
  serveContent(c.w, c.r, top + ".zip", plan->size(), src, true, "private, no-store", true);
  return {};
}

Status Server::guestOutboxRemove(Call& c) {
  const std::string& itemId = c.params.get("id");
  // Checked first so that an unknown item gets a 404 and not an "ok".
  if (!guests_.item(c.guest->id, itemId)) return httpError(404, "Tệp không còn");
  guests_.removeItem(c.guest->id, itemId);
  return okAnswer(c.w);
}

Status Server::hostOutboxAdd(Call& c) {
  net::Request& r = c.r;
  const std::string& guestId = c.params.get("id");
  if (!guests_.known(guestId)) return httpError(404, "Thiết bị đã ngắt kết nối");
  auto hdr = uploadHeaders(r);
  // A file of a sent folder: the guest can take the folder as one archive.
  std::optional<std::string> rawDir = decodeURIComponent(r.header("X-File-Dir"));
  Result<std::vector<std::string>> dir = ParseDir(rawDir ? *rawDir : "");
  if (!dir) return dir.takeError();
  auto saved = receiveToDir(r, joinPath(outboxDir_, guestId), hdr.name, hdr.declaredLen, hdr.lastModMs);
  if (!saved) return saved.takeError();
  OutboxItem item = OutboxItem::of(hdr.name, saved->size, saved->path, clock_.wallMs(), false);
  item.dir = JoinDir(*dir);
  SentEntry sent;
  DescribeFiles(sent, {item.dir.empty() ? item.name : item.dir + "/" + item.name}, item.size);
  sent.toId = guestId;
  sent.toKind = "guest";
  sent.at = item.at;
  sent.outcome = kSentOk;
  auto q = guests_.addToOutbox(guestId, {std::move(item)});
  if (!q) {
    // The guest was forgotten while the file was copied.
    ::unlink(saved->path.c_str());
    return httpError(404, "Thiết bị đã ngắt kết nối");
  }
  sent.to = q->name;
  sent_->Add(std::move(sent));
  return okAnswer(c.w);
}

}  // namespace wf
