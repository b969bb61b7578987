/*
 * Turns a peer address into a source key and decides by it who gets a slot. admit() checks the
 * source's own share, then the room left, and may pass a waiting connection's slot to the
 * newcomer. perSource_ and others_ count only non-loopback slots and must change together with
 * conns_, so release() and eviction both go through drop().
 */
#include "core/net/conn_slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace wf::net {

std::string SlotSource(const sockaddr_storage& ss, bool& loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  loopback = false;
  auto v4 = [&](const in_addr& a) {
    loopback = (ntohl(a.s_addr) >> 24) == 127;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text);
  };
  if (ss.ss_family == AF_INET) return v4(reinterpret_cast<const sockaddr_in&>(ss).sin_addr);
  if (ss.ss_family != AF_INET6) return {};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    in_addr mapped{};
    std::memcpy(&mapped, a.sin6_addr.s6_addr + 12, sizeof mapped);
    return v4(mapped);
  }
  if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) {
    loopback = true;
    return "::1";
  }
  in6_addr prefix = a.sin6_addr;
  std::memset(prefix.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  std::string s = text;
  // inet_ntop ends a zeroed tail with "::" already; the /64 says what it is.
  return s + "/64";
}

std::string SlotSourceOf(const std::string& ip) {
  sockaddr_storage ss{};
  if (::inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
  } else if (::inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in&>(ss).sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else {
    return ip;
  }
  bool loopback = false;
  return SlotSource(ss, loopback);
}

size_t ConnectionSlots::openFrom(const std::string& source) const {
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

ConnectionSlots::Admission ConnectionSlots::admit(Id id, const std::string& source, bool loopback) {
  Admission a;
  // With the defaults 512 - 64 = 448 slots. The comparison keeps the unsigned subtraction from
  // wrapping when the reserve exceeds the total.
  size_t othersRoom = limits_.total > limits_.loopbackReserve ? limits_.total - limits_.loopbackReserve : 0;
  if (!loopback && openFrom(source) >= limits_.perSource) return a;
  bool full = conns_.size() >= limits_.total || (!loopback && others_ >= othersRoom);
  if (full) {
    a.evict = pickEviction();
    // A source other than loopback takes only what another source holds
    // beyond it: evicting its own kind would just trade places with it.
    if (a.evict != 0 && !loopback) {
      const Slot& victim = conns_.at(a.evict);
      if (victim.source == source) a.evict = 0;
    }
    if (a.evict == 0) return a;
    // Uncounted before the newcomer is added; the caller still has to cut the connection named in
    // evict.
    drop(a.evict);
  }
  Slot s;
  s.source = source;
  s.loopback = loopback;
  s.since = ++seq_;
  conns_[id] = s;
  if (!loopback) {
    ++perSource_[source];
    ++others_;
  }
  a.admitted = true;
  return a;
}

ConnectionSlots::Id ConnectionSlots::pickEviction() const {
  // Loopback connections are never evicted: the reserve is what keeps the
  // host's pages reachable, not eviction.
  Id best = 0;
  size_t bestCount = 0;
  uint64_t bestSince = 0;
  for (const auto& [id, s] : conns_) {
    if (s.loopback || !s.awaitingHead) continue;
    size_t n = openFrom(s.source);
    // The largest holder loses first, then the longest wait: between two sources with 5 slots
    // each, since 12 goes before since 40.
    if (best == 0 || n > bestCount || (n == bestCount && s.since < bestSince)) {
      best = id;
      bestCount = n;
      bestSince = s.since;
    }
  }
  return best;
}

void ConnectionSlots::setAwaitingHead(Id id, bool awaiting) {
  auto it = conns_.find(id);
  // An unchanged state returns early, so a repeated call does not renew since and make the
  // connection look younger to pickEviction().
  if (it == conns_.end() || it->second.awaitingHead == awaiting) return;
  it->second.awaitingHead = awaiting;
  if (awaiting) it->second.since = ++seq_;
}

void ConnectionSlots::release(Id id) { drop(id); }

void ConnectionSlots::drop(Id id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.loopback) {
    --others_;
    auto ps = perSource_.find(it->second.source);
    // Erasing at zero keeps perSource_ from growing with each address ever seen.
    if (ps != perSource_.end() && --ps->second == 0) perSource_.erase(ps);
  }
  conns_.erase(it);
}

}  // namespace wf::net
