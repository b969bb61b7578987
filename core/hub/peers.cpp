// The hub's side of the peer table: device rows and telling others that this
// core's identity may have changed.
#include <algorithm>

#include "core/hub/server.h"
#include "core/net/presence.h"
#include "core/peers/advertiser.h"
#include "core/peers/discovery.h"
#include "core/peers/peer_links.h"

namespace wf {

json::array Server::peerRows() const {
  // Discovery's own lock only.
  std::vector<Peer> peers = discovery_->list();
  std::sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
    std::string la = lowerName(a.Name), lb = lowerName(b.Name);
    return la != lb ? la < lb : a.ID < b.ID;
  });
  json::array rows;
  for (const auto& p : peers) {
    json::object o;
    o["id"] = p.ID;
    o["name"] = p.Name;
    o["os"] = p.OS;
    o["ip"] = p.IP;
    o["port"] = p.Port;
    o["kind"] = "peer";
    o["online"] = true;
    // "verified" (TLS, bound), "changed" (another certificate than the
    // bound one), "plain" (an older core), "" (not spoken to yet).
    o["secure"] = links_->state(p.ID);
    o["trusted"] = links_->trusted(p.ID);
    if (auto b = links_->binding(p.ID)) {
      o["fp"] = b->fp;
      if (!b->changedFp.empty()) o["changedFp"] = b->changedFp;
    }
    rows.push_back(std::move(o));
  }
  return rows;
}

void Server::announceChange() {
  discovery_->announce("announce");
  advertiser_->refresh();
}

}  // namespace wf
