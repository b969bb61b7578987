#include "core/intake/guests.h"

#include <unistd.h>

#include <algorithm>

#include "core/intake/history.h"
#include "core/naming.h"
#include "core/net/presence.h"
#include "core/random.h"
#include "core/text.h"

namespace wf {

json::object OutboxItem::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["size"] = size;
  o["kind"] = kind;
  o["at"] = at;
  if (kind == kKindText) o["text"] = text;
  if (!dir.empty()) o["dir"] = dir;
  return o;
}

OutboxItem OutboxItem::of(std::string name, int64_t size, std::string path, int64_t at, bool keep) {
  OutboxItem item;
  item.id = randomHex(8);
  item.kind = MediaKind(name);
  item.name = std::move(name);
  item.size = size;
  item.at = at;
  item.path = std::move(path);
  item.keep = keep;
  return item;
}

OutboxItem OutboxItem::ofText(std::string text, int64_t at) {
  OutboxItem item;
  item.id = randomHex(8);
  item.kind = kKindText;
  item.size = static_cast<int64_t>(text.size());
  item.at = at;
  item.keep = true;  // nothing on disk to delete
  item.text = std::move(text);
  return item;
}

json::array Guest::outboxJson() const {
  json::array a;
  for (const auto& it : outbox) a.push_back(it.toJson());
  return a;
}

GuestTable::GuestTable(const Clock& clock, EventSink& events, std::function<bool(const std::string&)> online)
    : clock_(clock), events_(events), online_(std::move(online)) {}

bool GuestTable::makeRoomLocked() {
  if (guests_.size() < kMaxGuests) return true;
  auto oldest = guests_.end();
  for (auto it = guests_.begin(); it != guests_.end(); ++it) {
    const Guest& g = it->second;
    if (!g.outbox.empty() || online_(g.id)) continue;
    if (oldest == guests_.end() || g.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  if (oldest == guests_.end()) return false;
  guests_.erase(oldest);
  return true;
}

std::optional<Guest> GuestTable::ensure(const net::Request& r, uint64_t generation, bool* full) {
  std::string id = guestIdOf(r);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (generation < generation_) return std::nullopt;
  if (!guests_.contains(id) && !makeRoomLocked()) {
    if (full) *full = true;
    return std::nullopt;
  }
  auto [it, fresh] = guests_.try_emplace(id);
  Guest& g = it->second;
  if (fresh) g.id = id;
  std::string name = r.query.get("name");
  if (!name.empty()) {
    g.name = cutRunes(cleanDisplayName(name), 40);
    std::string os = r.query.get("os");
    g.os = isKnownOS(os) ? os : guestOS(g.name, r.header("User-Agent"));
  }
  g.ip = remoteIP(r.remoteAddr);
  g.lastSeen = clock_.now();
  return g;
}

bool GuestTable::known(const std::string& id) const {
  std::lock_guard lock(mu_);
  return guests_.contains(id);
}

bool GuestTable::streamOpened(const std::string& id, uint64_t generation,
                              const std::function<void(const json::array& outbox)>& attach) {
  {
    std::lock_guard lock(mu_);
    if (generation < generation_) return false;
    auto [it, fresh] = guests_.try_emplace(id);
    if (fresh) it->second.id = id;  // swept between the request and the stream: back it comes
    attach(it->second.outboxJson());
  }
  events_.devicesChanged();
  return true;
}

void GuestTable::streamClosed(const std::string& id, const std::function<void()>& detach) {
  {
    std::lock_guard lock(mu_);
    detach();
    if (auto it = guests_.find(id); it != guests_.end()) it->second.lastSeen = clock_.now();
  }
  events_.devicesChanged();
}

void GuestTable::forgetAll(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    generation_ = std::max(generation_, generation);
    for (const auto& [id, g] : guests_) {
      for (const auto& item : g.outbox)
        if (!item.keep) ::unlink(item.path.c_str());
    }
    guests_.clear();
  }
  events_.devicesChanged();
}

json::array GuestTable::outboxJson(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = guests_.find(id);
  return it == guests_.end() ? json::array{} : it->second.outboxJson();
}

std::optional<OutboxItem> GuestTable::item(const std::string& id, const std::string& itemId) const {
  std::lock_guard lock(mu_);
  auto it = guests_.find(id);
  if (it == guests_.end()) return std::nullopt;
  std::optional<OutboxItem> found;
  for (const auto& i : it->second.outbox)
    if (i.id == itemId) found = i;
  return found;
}

std::vector<OutboxItem> GuestTable::folderItems(const std::string& id, const std::string& top) const {
  std::lock_guard lock(mu_);
  std::vector<OutboxItem> out;
  auto it = guests_.find(id);
  if (it == guests_.end() || top.empty()) return out;
  for (const auto& i : it->second.outbox)
    if (i.dir == top || i.dir.starts_with(top + "/")) out.push_back(i);
  return out;
}

void GuestTable::removeItem(const std::string& id, const std::string& itemId) {
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(id);
    if (it != guests_.end()) {
      auto& list = it->second.outbox;
      auto pos = std::find_if(list.begin(), list.end(), [&](const OutboxItem& i) { return i.id == itemId; });
      if (pos != list.end()) {
        if (!pos->keep) ::unlink(pos->path.c_str());
        list.erase(pos);
      }
      events_.toGuest(id, "outbox", it->second.outboxJson());
    }
  }
  events_.devicesChanged();
}

std::optional<Outboxes::Queued> GuestTable::addToOutbox(const std::string& guestId,
                                                        std::vector<OutboxItem> items) {
  Queued q;
  {
    std::lock_guard lock(mu_);
    auto it = guests_.find(guestId);
    if (it == guests_.end()) return std::nullopt;
    Guest& g = it->second;
    for (auto& item : items) g.outbox.push_back(std::move(item));
    events_.toGuest(guestId, "outbox", g.outboxJson());
    q.name = g.name;
    q.os = g.os;
    q.online = online_(guestId);
  }
  events_.devicesChanged();
  return q;
}

json::array GuestTable::deviceRows() const {
  std::vector<const Guest*> gs;
  std::lock_guard lock(mu_);
  for (const auto& [id, g] : guests_) gs.push_back(&g);
  std::sort(gs.begin(), gs.end(), [](const Guest* a, const Guest* b) {
    std::string la = lowerName(a->name), lb = lowerName(b->name);
    return la != lb ? la < lb : a->id < b->id;
  });
  json::array out;
  for (const Guest* g : gs) {
    json::object o;
    o["id"] = g->id;
    o["name"] = g->name;
    o["os"] = g->os;
    o["ip"] = g->ip;
    o["kind"] = "guest";
    o["online"] = online_(g->id);
    o["waiting"] = static_cast<int64_t>(g->outbox.size());
    out.push_back(std::move(o));
  }
  return out;
}

void GuestTable::sweep() {
  bool removed = false;
  auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    for (auto it = guests_.begin(); it != guests_.end();) {
      const Guest& g = it->second;
      if (!online_(g.id) && now - g.lastSeen > std::chrono::hours(1)) {
        for (const auto& item : g.outbox)
          if (!item.keep) ::unlink(item.path.c_str());
        it = guests_.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) events_.devicesChanged();
}

}  // namespace wf
