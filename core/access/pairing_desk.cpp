#include "core/access/pairing_desk.h"

#include <algorithm>
#include <vector>

#include "core/net/conn_slots.h"
#include "core/random.h"

namespace wf {
namespace {

// Requests kept in all, finished ones included (their outcome stays readable
// for a while); the oldest finished one makes room for a new one.
constexpr size_t kMaxRemembered = 64;

}  // namespace

PairingDesk::PairingDesk(const Clock& clock, TimerService& timers, EventSink& events,
                         std::chrono::milliseconds lifetime, std::chrono::milliseconds retention)
    : clock_(clock), timers_(timers), events_(events), lifetime_(lifetime), retention_(retention) {}

PairingDesk::~PairingDesk() {
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // a running expiry sets no further timer
    for (auto& [id, p] : pairs_) timers.push_back(p->timer);
  }
  for (auto& t : timers) t.cancelAndWait();
}

void PairingDesk::finishLocked(const std::shared_ptr<PairRequest>& p, const std::string& state) {
  p->state = state;
  p->timer.cancel();
  if (stopping_) return;
  std::weak_ptr<PairRequest> weak = p;
  p->timer = timers_.after(retention_, [this, id = p->pub.id, weak] {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it != pairs_.end() && it->second == weak.lock()) pairs_.erase(it);
  });
}

Result<PairPublic> PairingDesk::request(const std::string& client, const std::string& name,
                                        const std::string& os, const std::string& ip, bool* again) {
  std::shared_ptr<PairRequest> created;
  {
    std::lock_guard lock(mu_);
    size_t pending = 0;
    bool addressBusy = false;
    const std::string source = net::SlotSourceOf(ip);
    for (const auto& [id, p] : pairs_) {
      if (p->state != "pending") continue;
      if (p->client == client) {
        if (again) *again = true;
        return p->pub;
      }
      ++pending;
      addressBusy = addressBusy || net::SlotSourceOf(p->pub.ip) == source;
    }
    if (!addressBusy && pending < kMaxPending) {
      if (pairs_.size() >= kMaxRemembered) {
        auto oldest = pairs_.end();
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
          if (it->second->state != "pending" &&
              (oldest == pairs_.end() || it->second->seq < oldest->second->seq))
            oldest = it;
        }
        if (oldest != pairs_.end()) {
          oldest->second->timer.cancel();
          pairs_.erase(oldest);
        }
      }
      if (pairs_.size() < kMaxRemembered) {
        created = std::make_shared<PairRequest>();
        PairPublic& pub = created->pub;
        pub.id = randomHex(16);
        pub.name = name;
        pub.os = os;
        pub.ip = ip;
        pub.code = pairCode();
        pub.at = clock_.wallMs();
        pub.expiresAt = pub.at + lifetime_.count();
        created->client = client;
        created->seq = seq_++;
        created->timer = timers_.after(lifetime_, [this, id = pub.id] { close(id, "expired"); });
        pairs_[pub.id] = created;
      }
    }
  }
  if (!created) return httpError(429, "Máy tính đang có nhiều yêu cầu ghép đôi. Hãy thử lại sau ít phút.");
  events_.toHosts("pair", created->pub.toJson());
  return created->pub;
}

std::optional<std::string> PairingDesk::state(const std::string& id, const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = pairs_.find(id);
  if (it == pairs_.end() || (!client.empty() && client != it->second->client)) return std::nullopt;
  return it->second->state;
}

std::string PairingDesk::nameOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = pairs_.find(id);
  return it == pairs_.end() ? std::string() : it->second->pub.name;
}

bool PairingDesk::close(const std::string& id, const std::string& state) {
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(id);
    if (it == pairs_.end() || it->second->state != "pending") return false;
    finishLocked(it->second, state);
  }
  events_.toHosts("pair-closed", json::object{{"id", id}});
  return true;
}

void PairingDesk::forgetAccepted() {
  std::lock_guard lock(mu_);
  std::erase_if(pairs_, [](const auto& kv) {
    if (kv.second->state != "accepted") return false;
    kv.second->timer.cancel();
    return true;
  });
}

json::array PairingDesk::list() const {
  std::lock_guard lock(mu_);
  std::vector<const PairRequest*> pending;
  for (const auto& [id, p] : pairs_)
    if (p->state == "pending") pending.push_back(p.get());
  std::sort(pending.begin(), pending.end(), [](const PairRequest* a, const PairRequest* b) {
    return a->pub.at != b->pub.at ? a->pub.at < b->pub.at : a->seq < b->seq;
  });
  json::array out;
  for (const auto* p : pending) out.push_back(p->pub.toJson());
  return out;
}

}  // namespace wf
