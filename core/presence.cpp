#include "core/presence.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <boost/regex.hpp>

#include "core/desktop/desktop.h"
#include "core/lan_addresses.h"
#include "core/server.h"
#include "core/sse.h"
#include "core/text.h"

namespace wf {

json::object OutboxItem::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["size"] = size;
  o["kind"] = kind;
  o["at"] = at;
  return o;
}

json::array Guest::outboxJson() const {
  json::array a;
  for (const auto& it : outbox) a.push_back(it.toJson());
  return a;
}

// Names are compared in lower case letter by letter, not just ASCII: a
// Vietnamese "Đức" must sort among the other names starting with "đ".
// Bytes that are not UTF-8 count as U+FFFD.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    i += r.len;
  }
  return out;
}

bool validClientId(std::string_view id) {
  static const boost::regex re(R"(^[\w-]{8,64}$)");
  return boost::regex_match(id.begin(), id.end(), re);
}

std::string guestIdOf(const net::Request& r) {
  std::string id = r.query.get("client");
  if (id.empty()) id = r.header("X-Client-Id");
  if (runeCount(id) > 64) id = cutRunes(id, 64);
  return validClientId(id) ? id : std::string();
}

std::string guestOS(std::string_view name, std::string_view ua) {
  if (containsFold(name, "iphone") || ua.find("iPhone") != std::string_view::npos) return "iphone";
  if (containsFold(name, "ipad") || ua.find("iPad") != std::string_view::npos) return "ipad";
  if (containsFold(ua, "android")) return "android";
  if (containsFold(ua, "mac")) return "mac";
  if (containsFold(ua, "windows")) return "windows";
  return "other";
}

void Server::toHosts(std::string_view name, const json::value& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard lock(mu_);
  for (const auto& s : hostStreams_) s->sendFrame(frame);
}

void Server::toEveryone(std::string_view name, const json::value& payload) {
  std::string frame = sseFrame(name, payload);
  std::lock_guard lock(mu_);
  for (const auto& s : hostStreams_) s->sendFrame(frame);
  for (const auto& [id, g] : guests_)
    for (const auto& s : g->streams) s->sendFrame(frame);
}

bool Server::HostConnected() {
  std::lock_guard lock(mu_);
  return !hostStreams_.empty();
}

json::array Server::deviceList() {
  json::array out;
  for (auto& row : peerRows()) out.push_back(std::move(row));
  std::vector<std::shared_ptr<Guest>> gs;
  std::lock_guard lock(mu_);
  for (const auto& [id, g] : guests_) gs.push_back(g);
  std::sort(gs.begin(), gs.end(), [](const auto& a, const auto& b) {
    std::string la = lowerName(a->name), lb = lowerName(b->name);
    return la != lb ? la < lb : a->id < b->id;
  });
  for (const auto& g : gs) {
    json::object o;
    o["id"] = g->id;
    o["name"] = g->name;
    o["os"] = g->os;
    o["ip"] = g->ip;
    o["kind"] = "guest";
    o["online"] = !g->streams.empty();
    o["waiting"] = static_cast<int64_t>(g->outbox.size());
    out.push_back(std::move(o));
  }
  return out;
}

void Server::broadcastDevices() { toHosts("devices", deviceList()); }

std::shared_ptr<Guest> Server::ensureGuest(const net::Request& r) {
  std::string id = guestIdOf(r);
  if (id.empty()) return nullptr;
  auto& g = guests_[id];
  if (!g) {
    g = std::make_shared<Guest>();
    g->id = id;
    g->lastSeen = opt_.now();
  }
  std::string name = r.query.get("name");
  if (!name.empty()) {
    g->name = cutRunes(name, 40);
    std::string os = r.query.get("os");
    static const char* const kOS[] = {"iphone", "ipad", "android", "mac", "windows", "other"};
    bool known = std::any_of(std::begin(kOS), std::end(kOS), [&](const char* k) { return os == k; });
    g->os = known ? os : guestOS(g->name, r.header("User-Agent"));
  }
  g->ip = remoteIP(r.remoteAddr);
  g->lastSeen = opt_.now();
  return g;
}

void Server::sweepOnce() {
  bool removed = false;
  auto now = opt_.now();
  {
    std::lock_guard lock(mu_);
    for (auto it = guests_.begin(); it != guests_.end();) {
      const auto& g = it->second;
      if (g->streams.empty() && now - g->lastSeen > std::chrono::hours(1)) {
        for (const auto& item : g->outbox)
          if (!item.keep) ::unlink(item.path.c_str());
        it = guests_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    sweepTablesLocked(now);
  }
  if (removed) broadcastDevices();
}

}  // namespace wf
