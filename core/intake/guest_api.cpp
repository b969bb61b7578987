// What the core answers to a guest, apart from the upload protocol: its
// event stream, its start-up state and its outbox.
#include <unistd.h>

#include <boost/regex.hpp>

#include "core/fsutil.h"
#include "core/intake/content.h"
#include "core/intake/guests.h"
#include "core/intake/placement.h"
#include "core/presence.h"
#include "core/server.h"
#include "core/sse.h"

namespace wf {

Status Server::routeGuest(net::ResponseWriter& w, net::Request& r) {
  static const boost::regex itemPath(R"(^/api/outbox/(\w+)$)");
  std::optional<Guest> g = guests_.ensure(r);
  if (!g) {
    writeJSON(w, 400, json::object{{"error", "Thiếu mã thiết bị"}});
    return {};
  }
  const std::string& id = g->id;
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "GET" && p == "/api/events") return guestEvents(w, r, id);
  if (m == "GET" && p == "/api/state") return guestState(w, r, id);
  if (m == "GET" && p == "/api/theme/wallpaper") return wallpaperHandler(w, r, false);
  if (p == "/api/uploads" || p.starts_with("/api/uploads/")) return guestUploads(w, r, *g);
  boost::smatch sm;
  if (boost::regex_search(p, sm, itemPath)) return guestOutbox(w, r, id, sm[1].str());
  writeJSON(w, 404, json::object{{"error", "Không tìm thấy"}});
  return {};
}

Status Server::guestEvents(net::ResponseWriter& w, net::Request& r, const std::string& guestId) {
  json::object theme = themeJson();
  return serveSSE(
      w, r,
      [&](const std::shared_ptr<SseStream>& s) {
        guests_.streamOpened(guestId, [&](const json::array& outbox) {
          events_.addGuestStream(guestId, s);
          s->send("outbox", outbox);
          s->send("theme", theme);
        });
      },
      [&](const std::shared_ptr<SseStream>& s) {
        guests_.streamClosed(guestId, [&] { events_.removeGuestStream(guestId, s); });
      },
      opt_.ssePing);
}

Status Server::guestState(net::ResponseWriter& w, net::Request& r, const std::string& guestId) {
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
  writeJSON(w, 200, sortedKeys(o));
  return {};
}

Status Server::guestOutbox(net::ResponseWriter& w, net::Request& r, const std::string& guestId,
                           const std::string& itemId) {
  std::optional<OutboxItem> item = guests_.item(guestId, itemId);
  if (!item) {
    writeJSON(w, 404, json::object{{"error", "Tệp không còn"}});
    return {};
  }
  if (r.method == "GET") {
    serveFile(w, r, item->path, item->name, r.query.has("download"), "", true);
    return {};
  }
  if (r.method != "DELETE") {
    writeJSON(w, 404, json::object{{"error", "Không tìm thấy"}});
    return {};
  }
  guests_.removeItem(guestId, itemId);
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

Status Server::hostOutboxAdd(net::ResponseWriter& w, net::Request& r, const std::string& guestId) {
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
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

}  // namespace wf
