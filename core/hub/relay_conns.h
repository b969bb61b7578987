#pragma once
// Connections to peers that the relay keeps open between the requests it
// forwards: a page sends a file as one request after another (each chunk of
// many megabytes), and a fresh connection with its TLS handshake for every
// one of them costs a quarter of the relay's rate.
//
// Threads: any; mu_ guards idle_.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/net/client.h"

namespace wf {

class RelayConns {
 public:
  // Far below the peer's own limit for an idle connection (two minutes), so
  // that a connection taken from here has not just been closed on the
  // other side while a page's body is already on its way.
  static constexpr std::chrono::seconds kIdleLimit{5};
  static constexpr size_t kPerPeer = 4;

  explicit RelayConns(const Clock& clock) : clock_(clock) {}

  // An open connection to key's peer that was idle for less than
  // kIdleLimit, or a new one that opens on first use.
  std::unique_ptr<net::ClientConn> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      Idle last = std::move(it->second.back());
      it->second.pop_back();
      if (clock_.now() - last.since < kIdleLimit) return std::move(last.conn);
    }
    return std::make_unique<net::ClientConn>();
  }
  // A connection whose last answer was read to its end.
  void give(const std::string& key, std::unique_ptr<net::ClientConn> conn) {
    std::lock_guard lock(mu_);
    auto& v = idle_[key];
    if (v.size() >= kPerPeer) v.erase(v.begin());
    v.push_back({std::move(conn), clock_.now()});
  }

 private:
  struct Idle {
    std::unique_ptr<net::ClientConn> conn;
    Clock::TimePoint since;
  };
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

}  // namespace wf
