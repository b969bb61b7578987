// What the core answers to a guest, apart from the upload protocol: its
// event stream, its start-up state and its outbox.
#include <unistd.h>

#include "core/fsutil.h"
#include "core/hub/server.h"
#include "core/intake/content.h"
#include "core/intake/guests.h"
#include "core/intake/placement.h"
#include "core/net/sse.h"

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
  Self me = self();
  json::object host;
  host["id"] = me.ID;
  host["name"] = me.Name;
  host["os"] = me.OS;
  o["host"] = std::move(host);
  o["outbox"] = guests_.outboxJson(guestId);
  o["uploads"] = pendingUploadsJson("guest:" + guestId);
  o["theme"] = themeJson();
  writeJSON(c.w, 200, sortedKeys(o));
  return {};
}

Status Server::guestOutboxFile(Call& c) {
  std::optional<OutboxItem> item = guests_.item(c.guest->id, c.params.get("id"));
  if (!item) return httpError(404, "Tệp không còn");
  serveFile(c.w, c.r, item->path, item->name, c.r.query.has("download"), "", true);
  return {};
}

Status Server::guestOutboxRemove(Call& c) {
  const std::string& itemId = c.params.get("id");
  if (!guests_.item(c.guest->id, itemId)) return httpError(404, "Tệp không còn");
  guests_.removeItem(c.guest->id, itemId);
  return okAnswer(c.w);
}

Status Server::hostOutboxAdd(Call& c) {
  net::Request& r = c.r;
  const std::string& guestId = c.params.get("id");
  if (!guests_.known(guestId)) return httpError(404, "Thiết bị đã ngắt kết nối");
  auto hdr = uploadHeaders(r);
  auto saved = receiveToDir(r, joinPath(outboxDir_, guestId), hdr.name, hdr.declaredLen, hdr.lastModMs);
  if (!saved) return saved.takeError();
  OutboxItem item = OutboxItem::of(hdr.name, saved->size, saved->path, clock_.wallMs(), false);
  if (!guests_.addToOutbox(guestId, {std::move(item)})) {
    // The guest was forgotten while the file was copied.
    ::unlink(saved->path.c_str());
    return httpError(404, "Thiết bị đã ngắt kết nối");
  }
  return okAnswer(c.w);
}

}  // namespace wf
