#include "core/intake/history.h"

#include <sys/stat.h>

#include "core/fsutil.h"
#include "core/values.h"

namespace wf {
namespace {

int64_t intField(const json::object& o, std::string_view key) {
  double d = jsNumber(field(o, key));
  return isSafeInteger(d) ? static_cast<int64_t>(d) : 0;
}

// A damaged entry is dropped rather than the whole list: the rest still
// names real files.
std::optional<Entry> entryFromJson(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  Entry e;
  e.id = textField(o, "id");
  e.name = textField(o, "name");
  e.path = textField(o, "path");
  if (e.id.empty() || e.path.empty()) return std::nullopt;
  e.size = intField(o, "size");
  e.kind = textField(o, "kind");
  e.from = textField(o, "from");
  e.at = intField(o, "at");
  e.sha256 = textField(o, "sha256");
  return e;
}

}  // namespace

json::object Entry::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["path"] = path;
  o["size"] = size;
  o["kind"] = kind;
  o["from"] = from;
  o["at"] = at;
  if (!sha256.empty()) o["sha256"] = sha256;
  return o;
}

std::unique_ptr<History> LoadHistory(const std::string& stateDir) {
  auto h = std::make_unique<History>(joinPath(stateDir, "received.json"));
  auto text = readFile(h->path_);
  if (!text) return h;
  auto v = parseJSON(*text);
  if (!v || !v->is_array()) return h;
  for (const auto& item : v->as_array()) {
    if (h->entries_.size() >= kHistoryMax) break;
    if (auto e = entryFromJson(item)) h->entries_.push_back(std::move(*e));
  }
  return h;
}

void History::Add(Entry e) {
  std::lock_guard lock(mu_);
  entries_.insert(entries_.begin(), std::move(e));
  if (entries_.size() > kHistoryMax) entries_.resize(kHistoryMax);
  json::array list;
  list.reserve(entries_.size());
  for (const auto& x : entries_) list.push_back(x.toJson());
  // The file may be opened by other tools; the HTML-safe escapes keep it inert
  // wherever it is pasted.
  (void)writeFileAtomic(path_, marshal(list, JsonEscape::Html), 0600);
}

std::optional<Entry> History::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.id == id) return e;
  return std::nullopt;
}

std::vector<Entry> History::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<Entry> History::Existing(size_t limit) const {
  std::vector<Entry> copy = All();
  std::vector<Entry> out;
  for (auto& e : copy) {
    if (out.size() >= limit) break;
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace wf
