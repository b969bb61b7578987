/*
 * Decides for each peer id whether a connection may go ahead, by comparing the certificate
 * fingerprint shown with the one stored for that id. Outgoing requests enter through call() and
 * incoming ones through admit(); when there is a fingerprint, both end in check(), which binds,
 * accepts or refuses. Bindings are loaded by the constructor and written back by saveLocked(),
 * while the plain HTTP marks live in memory only and start empty after a restart.
 */
#include "core/peers/peer_links.h"

#include "core/fsutil.h"
#include "core/net/tls.h"
#include "core/values.h"

namespace wf {

PeerLinks::PeerLinks(std::shared_ptr<const net::TlsContext> tls, std::string path, const Clock& clock,
                     std::function<void()> onChange)
    : tls_(std::move(tls)), path_(std::move(path)), clock_(clock), onChange_(std::move(onChange)) {
  auto text = readFile(path_);
  // A file that can't be read or parsed leaves the table empty, so ids then count as never seen
  // and bind again on their next TLS contact.
  if (!text) return;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return;
  const json::value* peers = field(v->as_object(), "peers");
  if (!peers || !peers->is_object()) return;
  for (const auto& kv : peers->as_object()) {
    if (!kv.value().is_object()) continue;
    const json::object& o = kv.value().as_object();
    PeerBinding b;
    b.fp = jsString(field(o, "fp"));
    // An entry whose fingerprint is not 64 characters long is dropped, and its id is treated as
    // unbound.
    if (b.fp.size() != 64) continue;
    b.name = jsString(field(o, "name"));
    b.firstSeenMs = wholeField(o, "firstSeen");
    b.trusted = jsTruthy(field(o, "trusted"));
    b.changedFp = jsString(field(o, "changedFp"));
    bindings_[std::string(kv.key())] = std::move(b);
  }
}

const std::string& PeerLinks::ownFingerprint() const { return tls_->fingerprint(); }

// The caller must hold mu_, because this walks bindings_.
bool PeerLinks::saveLocked() const {
  json::object peers;
  for (const auto& [id, b] : bindings_) {
    json::object o{{"fp", b.fp}, {"name", b.name}, {"firstSeen", b.firstSeenMs}, {"trusted", b.trusted}};
    if (!b.changedFp.empty()) o["changedFp"] = b.changedFp;
    peers[id] = std::move(o);
  }
  return writeFileAtomic(path_, marshal(json::object{{"peers", std::move(peers)}}), 0600).ok();
}

void PeerLinks::changed() {
  if (onChange_) onChange_();
}

Status PeerLinks::check(const std::string& id, const std::string& name, const std::string& fp) {
  bool tell = false, same = true;
  {
    std::lock_guard lock(mu_);
    // Having a fingerprint at all means that TLS worked, so the marks for plain HTTP no longer
    // apply.
    noTls_.erase(id);
    tell = plain_.erase(id) != 0;
    auto it = bindings_.find(id);
    if (it == bindings_.end()) {
      bindings_[id] = PeerBinding{fp, name, clock_.wallMs(), false, ""};
      (void)saveLocked();
      tell = true;
    } else if (it->second.fp != fp) {
      same = false;
      // A peer that keeps showing the same wrong certificate is refused each time but causes one
      // write and one notice. The bound fp stays as it was, and showing it again does not clear
      // changedFp.
      if (it->second.changedFp != fp || it->second.trusted) {
        it->second.changedFp = fp;
        it->second.trusted = false;
        (void)saveLocked();
        tell = true;
      }
    }
  }
  if (tell) changed();
  if (!same) return httpError(403, kChangedIdentity);
  return {};
}

Result<net::ClientResponse> PeerLinks::call(const std::string& id, const std::string& name,
                                            net::ClientRequest req, net::ClientConn* conn) {
  bool bound = false, plain = false;
  {
    std::lock_guard lock(mu_);
    bound = bindings_.count(id) != 0;
    // Only our own failed handshake makes us skip TLS: a plain offer in an
    // id's name says nothing of what the core behind that id speaks.
    auto it = noTls_.find(id);
    // A binding overrides a remembered handshake failure. For an unbound id that failed at 12:00,
    // calls go out in plain until 12:10, when the entry is dropped and TLS is tried again.
    if (it != noTls_.end() && !bound) {
      if (clock_.now() - it->second < kPlainRetry) {
        plain = true;
      } else {
        noTls_.erase(it);
      }
    }
  }
  if (plain) return net::Do(std::move(req), conn);
  // A copy, since req itself may still be needed for the plain retry below.
  net::ClientRequest secure = req;
  secure.tls = tls_;
  secure.checkPeer = [this, &id, &name](const std::string& fp) -> Status {
    if (fp.empty()) return httpError(403, kChangedIdentity);
    return check(id, name, fp);
  };
  auto r = net::Do(std::move(secure), conn);
  // Tests for a prefix. Other failures, such as a refused connection, are returned as they are and
  // never lead to plain HTTP.
  const bool noHandshake = !r && r.error().message.rfind(net::kTlsHandshakeFailed, 0) == 0;
  if (!noHandshake) return r;
  // TLS blocked on the way, or someone else at its address: a bound id is
  // never spoken to in plain.
  if (bound) return httpError(403, kPlainAfterTls);
  // An older core: it speaks plain HTTP only.
  {
    std::lock_guard lock(mu_);
    noTls_[id] = clock_.now();
    plain_.insert(id);
  }
  changed();
  return net::Do(std::move(req), conn);
}

Status PeerLinks::admit(const std::string& id, const std::string& name, const std::string& fp) {
  if (!fp.empty()) return check(id, name, fp);
  {
    std::lock_guard lock(mu_);
    if (bindings_.count(id) != 0) return httpError(403, kPlainAfterTls);
    // Already marked as plain: nothing changed, so nobody is told.
    if (!plain_.insert(id).second) return {};
  }
  changed();
  return {};
}

std::optional<PeerBinding> PeerLinks::binding(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(id);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::string PeerLinks::state(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(id);
  if (it != bindings_.end()) return it->second.changedFp.empty() ? "verified" : "changed";
  return plain_.count(id) != 0 ? "plain" : "";
}

bool PeerLinks::trusted(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(id);
  // check() clears the flag when it records a mismatch, but the constructor takes both fields as
  // stored, so both are tested.
  return it != bindings_.end() && it->second.trusted && it->second.changedFp.empty();
}

bool PeerLinks::setTrusted(const std::string& id, bool on) {
  {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(id);
    // Trust can't be turned on while a changed identity is recorded, though it can still be turned
    // off.
    if (it == bindings_.end() || (on && !it->second.changedFp.empty())) return false;
    it->second.trusted = on;
    if (!saveLocked()) return false;
  }
  changed();
  return true;
}

// Afterwards the id counts as never seen: the next certificate it shows is bound, and plain HTTP
// is possible again.
bool PeerLinks::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (bindings_.erase(id) == 0) return false;
    (void)saveLocked();
  }
  changed();
  return true;
}

}  // namespace wf
