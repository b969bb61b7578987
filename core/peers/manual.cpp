// Computers added by address: probed over HTTP at once and then every poll,
// remembered in memory from the first try and in the configuration once a
// core answered.
#include "core/peers/manual.h"

#include <cmath>

#include "core/net/client.h"
#include "core/peers/discovery.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {

namespace {

// The port is part of the key, so two ports on one host are two entries.
std::string manualKey(const std::string& ip, int64_t port) { return ip + ":" + std::to_string(port); }

// Checks the shape, not the value of each group. The inner loop stops at a fourth digit, which
// then fails the length test; "1.2.3." fails on its empty last group and "1.2.3.4.5" on the dot
// after the fourth.
bool dottedQuad(std::string_view s) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) ++i, ++digits;
    if (digits < 1 || digits > 3) return false;
    ++groups;
    if (i == s.size()) return groups == 4;
    if (s[i] != '.' || groups == 4) return false;
    ++i;
  }
}

}  // namespace

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text) {
  std::string t = trimSpace(text);
  std::string host = t, portPart;
  if (auto c = t.find(':'); c != std::string::npos) {
    host = t.substr(0, c);
    portPart = t.substr(c + 1);
  }
  if (!dottedQuad(host)) return std::nullopt;
  json::value pv(portPart);
  double d = jsNumber(&pv);
  // Zero is tested before truncation: 0 means the default port, but 0.5 truncates to 0 and is
  // refused below.
  int64_t port = (std::isnan(d) || d == 0) ? kDefaultPeerPort : TruncatePort(d);
  // Refused here rather than remembered and polled for ever.
  if (port < 1 || port > 65535) return std::nullopt;
  return DeviceAddress{host, port};
}

void Discovery::setManual(const std::vector<ManualPeer>& peers) {
  // Adds to what is already remembered; entries absent from the list stay.
  std::lock_guard lock(mu_);
  for (const auto& m : peers) manual_[manualKey(m.IP, m.Port)] = m;
}

std::vector<ManualPeer> Discovery::manual() const {
  std::lock_guard lock(mu_);
  std::vector<ManualPeer> out;
  for (const auto& [k, m] : manual_) out.push_back(m);
  return out;
}

Result<Peer> Discovery::addManual(const std::string& ip, int64_t port) {
  {
    std::lock_guard lock(mu_);
    manual_[manualKey(ip, port)] = ManualPeer{ip, port};
  }
  // Runs on the caller's thread, which waits for the answer or the timeout. mu_ must be free by
  // now because upsert locks it again.
  return probe(ip, port);
}

std::optional<Peer> Discovery::claim(Peer p) {
  p = NormalizePeer(std::move(p));
  if (p.ID == self_().ID) return std::nullopt;
  bool moves = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(p.ID);
    moves = it != peers_.end() && (it->second.IP != p.IP || it->second.Port != p.Port);
    if (moves && (moving_.size() >= kMaxMoveProbes || !moving_.insert(p.ID).second)) return std::nullopt;
  }
  if (!moves) return upsert(std::move(p));
  // probe stores whoever answers there, under the id it gives.
  probes_.start([this, p] {
    (void)probe(p.IP, p.Port);
    std::lock_guard lock(mu_);
    moving_.erase(p.ID);
  });
  return std::nullopt;
}

void Discovery::pollManual() {
  // Works on a copy, so mu_ is not held while probes start. Each address gets its own probe, and a
  // dead one does not delay the rest.
  std::vector<ManualPeer> entries = manual();
  for (const auto& m : entries) probes_.start([this, m] { (void)probe(m.IP, m.Port); });
}

bool Discovery::stillAnswersElsewhere(const std::string& id, const std::string& ip, int64_t port) {
  std::optional<Peer> known = peer(id);
  if (!known || (known->IP == ip && known->Port == port)) return false;
  auto there = ask(known->IP, known->Port);
  return there && there->ID == id;
}

Result<Peer> Discovery::probe(const std::string& ip, int64_t port) {
  auto found = ask(ip, port);
  if (!found) return found;
  // An id is the peer's own: another address that answers with it while the
  // peer still answers where it is known does not take it over.
  if (stillAnswersElsewhere(found->ID, ip, port)) return internalError("thiết bị đang ở địa chỉ khác");
  auto stored = upsert(std::move(*found));
  if (!stored) return internalError("too many devices");
  return *stored;
}

Result<Peer> Discovery::ask(const std::string& ip, int64_t port) {
  std::string authority = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(port)
                                                            : ip + ":" + std::to_string(port);
  if (port < 1 || port > 65535) return internalError("dial tcp " + authority + ": invalid port");
  net::ClientRequest req;
  req.method = "GET";
  req.host = ip;
  req.port = static_cast<int>(port);
  req.target = "/api/info";
  req.headers.set("Host", authority);
  req.connectTimeout = opt_.probeTimeout;
  req.idleTimeout = opt_.probeTimeout;
  req.overallTimeout = opt_.probeTimeout;
  auto resp = net::Do(std::move(req));
  if (!resp) return resp.takeError();
  // The status is not looked at: what counts is who answers.
  auto body = resp->readAll(kDatagramLimit);
  if (!body) return body.takeError();
  auto p = DecodePacket(*body);
  if (!p || p->app != "wayfern" || p->id.empty()) return internalError("not a Wayfern device");
  if (p->id == self_().ID) return internalError("đây là chính máy này");
  Peer peer = PeerFromPacket(*p, ip);
  if (PortTooLarge(peer.Port)) return internalError("invalid port " + std::to_string(peer.Port));
  return peer;
}

}  // namespace wf
