/*
 * Tracks connections by a rising key from hold() until the ticket's destructor calls leave(),
 * through weak references that do not keep them alive.
 */
#include "core/net/conn_group.h"

#include <vector>

#include "core/net/server.h"

namespace wf::net {

ConnectionGroup::Ticket ConnectionGroup::hold(const std::shared_ptr<Connection>& conn, uint64_t generation) {
  if (!conn) return {};
  std::lock_guard lock(mu_);
  uint64_t key = ++next_;
  held_[key] = Held{conn, generation};
  return {this, key};
}

void ConnectionGroup::cutBefore(uint64_t generation) {
  std::vector<std::shared_ptr<Connection>> cut;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, h] : held_) {
      if (h.generation >= generation) continue;
      if (auto c = h.conn.lock()) cut.push_back(std::move(c));
    }
  }
  // Runs after mu_ is released, so neither interrupt() nor the destruction of a last reference in
  // cut happens under the lock.
  for (const auto& c : cut) c->interrupt();
}

size_t ConnectionGroup::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void ConnectionGroup::leave(uint64_t key) {
  std::lock_guard lock(mu_);
  held_.erase(key);
}

}  // namespace wf::net
