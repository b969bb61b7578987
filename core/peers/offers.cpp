// Incoming offers and the sessions they become: the token-free endpoints that
// another core (or another computer's host page through its relay) uses to
// send files here.
#include "core/peers/offers.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/values.h"

namespace wf {
json::object FileInfo::toJson() const {
  json::object o;
  o["name"] = Name;
  o["size"] = Size;
  if (!Dir.empty()) o["dir"] = Dir;
  return o;
}

// The count and the total cover the whole list, and only the copied entries are capped: 120 files
// give a count of 120 and 50 entries. The min keeps the end iterator inside a shorter or empty
// list.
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

std::string offerSummaryText(const std::vector<FileInfo>& files) {
  std::string count = GroupDigits(static_cast<int64_t>(files.size())) + " tệp";
  json::array folders = folderSummary(files);
  if (folders.size() != 1) return count;
  const json::object& f = folders[0].as_object();
  // folderSummary skips loose files, so one folder alone doesn't prove that it holds everything:
  // three files in "Trip" plus a loose one give a folder count of 3 against 4, and the text stays
  // "4 tệp".
  if (f.at("count").as_int64() != static_cast<int64_t>(files.size())) return count;
  return std::string(f.at("name").as_string()) + " — " + count + ", " +
         FormatBytes(WholeBytes(f.at("size").to_number<double>()));
}

std::string offerNoticeText(const std::vector<FileInfo>& files) {
  std::string text = offerSummaryText(files);
  // Only the one-folder form contains this dash, and it already ends with the size.
  if (text.find(" — ") != std::string::npos) return text;
  double total = 0;
  for (const auto& f : files) total += f.Size;
  return text + ", " + FormatBytes(WholeBytes(total));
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
  summary().addTo(o);
  // Must come after addTo, which has set "totalSize" to the sum over files; a text offer has none,
  // so that sum is 0 and the offer's own total replaces it.
  if (!text.empty()) {
    o["text"] = text;
    o["totalSize"] = totalSize;
  }
  if (json::array folders = folderSummary(files); !folders.empty()) o["folders"] = std::move(folders);
  o["at"] = atMs;
  // Both terms are milliseconds: arrival at 1,000,000 with the default timeout expires at
  // 1,060,000.
  o["expiresAt"] = atMs + timeout.count();
  return o;
}

}  // namespace wf
