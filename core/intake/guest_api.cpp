// What the core answers to a guest, apart from the upload protocol: its
// event stream, its start-up state and its outbox.
#include <boost/regex.hpp>

#include "core/fsutil.h"
#include "core/intake/content.h"
#include "core/intake/names.h"
#include "core/presence.h"
#include "core/random.h"
#include "core/server.h"
#include "core/sse.h"

namespace wf {

Status Server::routeGuest(net::ResponseWriter& w, net::Request& r) {
  static const boost::regex itemPath(R"(^/api/outbox/(\w+)$)");
  std::shared_ptr<Guest> g;
  std::string id;
  {
    std::lock_guard lock(mu_);
    g = ensureGuest(r);
    if (g) id = g->id;
  }
  if (!g) {
    writeJSON(w, 400, json::object{{"error", "Thiếu mã thiết bị"}});
    return {};
  }
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "GET" && p == "/api/events") return guestEvents(w, r, id);
  if (m == "GET" && p == "/api/state") return guestState(w, r, id);
  if (m == "GET" && p == "/api/theme/wallpaper") return wallpaperHandler(w, r, false);
  if (p == "/api/uploads" || p.starts_with("/api/uploads/")) return guestUploads(w, r, g);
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
        {
          std::lock_guard lock(mu_);
          auto it = guests_.find(guestId);
          if (it == guests_.end()) {
            // Swept between the request and the stream: bring it back.
            auto g = std::make_shared<Guest>();
            g->id = guestId;
            it = guests_.emplace(guestId, g).first;
          }
          it->second->streams.insert(s);
          s->send("outbox", it->second->outboxJson());
          s->send("theme", theme);
        }
        broadcastDevices();
      },
      [&](const std::shared_ptr<SseStream>& s) {
        {
          std::lock_guard lock(mu_);
          if (auto it = guests_.find(guestId); it != guests_.end()) {
            it->second->streams.erase(s);
            it->second->lastSeen = opt_.now();
          }
        }
        broadcastDevices();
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
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(guestId);
    o["outbox"] = it == guests_.end() ? json::array{} : it->second->outboxJson();
  }
  o["uploads"] = pendingUploadsJson("guest:" + guestId);
  o["theme"] = themeJson();
  writeJSON(w, 200, sortedKeys(o));
  return {};
}

Status Server::guestOutbox(net::ResponseWriter& w, net::Request& r, const std::string& guestId,
                           const std::string& itemId) {
  std::optional<OutboxItem> item;
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(guestId);
    if (it != guests_.end()) {
      for (const auto& i : it->second->outbox)
        if (i.id == itemId) item = i;
    }
  }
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
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(guestId);
    if (it != guests_.end()) {
      auto& list = it->second->outbox;
      auto pos = std::find_if(list.begin(), list.end(), [&](const OutboxItem& i) { return i.id == itemId; });
      if (pos != list.end()) {
        if (!pos->keep) ::unlink(pos->path.c_str());
        list.erase(pos);
      }
      json::array now = it->second->outboxJson();
      for (const auto& s : it->second->streams) s->send("outbox", now);
    }
  }
  broadcastDevices();
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

Status Server::hostOutboxAdd(net::ResponseWriter& w, net::Request& r, const std::string& guestId) {
  {
    std::lock_guard lock(mu_);
    if (guests_.find(guestId) == guests_.end()) return httpError(404, "Thiết bị đã ngắt kết nối");
  }
  auto hdr = uploadHeaders(r);
  auto saved = receiveToDir(r, joinPath(outboxDir_, guestId), hdr.name, hdr.declaredLen, hdr.lastModMs);
  if (!saved) return saved.takeError();
  OutboxItem item;
  item.id = randomHex(8);
  item.name = hdr.name;
  item.size = saved->size;
  item.kind = MediaKind(hdr.name);
  item.at = nowMillis();
  item.path = saved->path;
  item.keep = false;
  bool added = false;
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(guestId);
    if (it != guests_.end()) {
      it->second->outbox.push_back(item);
      json::array now = it->second->outboxJson();
      for (const auto& s : it->second->streams) s->send("outbox", now);
      added = true;
    }
  }
  if (!added) {
    // The guest was forgotten while the file was copied.
    ::unlink(saved->path.c_str());
    return httpError(404, "Thiết bị đã ngắt kết nối");
  }
  broadcastDevices();
  writeJSON(w, 200, json::object{{"ok", true}});
  return {};
}

}  // namespace wf
