// Incoming offers and the sessions they become: the token-free endpoints that
// another core (or another computer's host page through its relay) uses to
// send files here.
#include "core/peers/offers.h"

#include <poll.h>

#include <algorithm>
#include <cmath>

#include "core/fsutil.h"
#include "core/intake/naming.h"
#include "core/intake/upload_store.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "core/peers/offer_desk.h"
#include "core/random.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {
json::object FileInfo::toJson() const {
  json::object o;
  o["name"] = Name;
  o["size"] = Size;
  return o;
}

json::object Offer::toPublic() const {
  json::object o;
  o["id"] = id;
  json::object f;
  f["id"] = from.ID;
  f["name"] = from.Name;
  f["os"] = from.OS;
  o["from"] = std::move(f);
  // Over TLS with a bound certificate, or an older core's plain HTTP.
  o["secure"] = from.Fp.empty() ? "plain" : "verified";
  json::array list;
  for (const auto& fi : files) list.push_back(fi.toJson());
  o["files"] = std::move(list);
  o["totalSize"] = totalSize;
  o["at"] = atMs;
  o["expiresAt"] = atMs + timeout.count();
  return o;
}

}  // namespace wf
