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

OfferSummary SummarizeFiles(const std::vector<FileInfo>& files) {
  OfferSummary s;
  s.count = files.size();
  for (const auto& f : files) s.totalSize += f.Size;
  s.first.assign(files.begin(),
                 files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), kOfferSummaryFiles)));
  return s;
}

void OfferSummary::addTo(json::object& o) const {
  json::array list;
  for (const auto& fi : first) list.push_back(fi.toJson());
  o["files"] = std::move(list);
  o["count"] = count;
  o["totalSize"] = totalSize;
}

json::object Offer::toPublic() const {
  json::object o;
  o["id"] = id;
  json::object f;
  f["name"] = from.Name;
  f["os"] = from.OS;
  o["from"] = std::move(f);
  summary().addTo(o);
  if (!text.empty()) {
    o["text"] = text;
    o["totalSize"] = totalSize;
  }
  o["at"] = atMs;
  o["expiresAt"] = atMs + timeout.count();
  return o;
}

}  // namespace wf
