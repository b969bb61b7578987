#include "core/intake/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
  e.kind = textField(o, "kind");
  e.text = textField(o, "text");
  if (e.id.empty() || (e.isText() ? e.text.empty() : e.path.empty())) return std::nullopt;
  e.size = intField(o, "size");
  e.from = textField(o, "from");
  e.at = intField(o, "at");
  e.sha256 = textField(o, "sha256");
  e.folder = textField(o, "folder");
  return e;
}

}  // namespace

json::object Entry::toJson() const {
  json::object o;
  o["id"] = id;
  if (isText()) {
    o["kind"] = kind;
    o["text"] = text;
    o["size"] = size;
    o["from"] = from;
    o["at"] = at;
    return o;
  }
  o["name"] = name;
  o["path"] = path;
  o["size"] = size;
  o["kind"] = kind;
  o["from"] = from;
  o["at"] = at;
  if (!sha256.empty()) o["sha256"] = sha256;
  if (!folder.empty()) o["folder"] = folder;
  return o;
}

json::array ReadListFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto v = parseJSON(*text);
  if (!v || !v->is_array()) return {};
  return std::move(v->as_array());
}

void WriteListFile(const std::string& path, const json::array& list) {
  (void)writeFileAtomic(path, marshal(list, JsonEscape::Html), 0600);
}

void TrimHistory(std::vector<Entry>& entries) {
  // Each entry's row, numbered newest first; a folder's row is numbered at
  // its newest file.
  std::unordered_map<std::string_view, size_t> folderRow;
  std::vector<size_t> rowOf(entries.size());
  std::vector<size_t> rowSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& folder = entries[i].folder;
    size_t row = rowSize.size();
    if (!folder.empty()) row = folderRow.try_emplace(folder, row).first->second;
    if (row == rowSize.size()) rowSize.push_back(0);
    ++rowSize[row];
    rowOf[i] = row;
  }
  size_t rows = 0;
  size_t kept = 0;
  while (rows < rowSize.size() && rows < kHistoryMax && kept + rowSize[rows] <= kHistoryMaxEntries)
    kept += rowSize[rows++];
  size_t firstRowRoom = rows == 0 ? kHistoryMaxEntries : 0;
  std::vector<Entry> out;
  out.reserve(rows == 0 ? std::min(entries.size(), kHistoryMaxEntries) : kept);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (rowOf[i] < rows) {
      out.push_back(std::move(entries[i]));
    } else if (rowOf[i] == 0 && firstRowRoom > 0) {
      out.push_back(std::move(entries[i]));
      --firstRowRoom;
    }
  }
  entries = std::move(out);
}

std::unique_ptr<History> LoadHistory(const std::string& stateDir) {
  auto h = std::make_unique<History>(joinPath(stateDir, "received.json"));
  for (const auto& item : ReadListFile(h->path_)) {
    if (h->entries_.size() >= kHistoryMaxEntries) break;
    if (auto e = entryFromJson(item)) h->entries_.push_back(std::move(*e));
  }
  TrimHistory(h->entries_);
  return h;
}

void History::Add(Entry e) {
  std::lock_guard lock(mu_);
  entries_.insert(entries_.begin(), std::move(e));
  TrimHistory(entries_);
  SaveListFile(path_, entries_);
}

std::optional<Entry> History::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.id == id) return e;
  return std::nullopt;
}

bool History::HasPath(const std::string& path) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.path == path) return true;
  return false;
}

std::vector<Entry> History::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<Entry> History::Existing(size_t limit) const {
  std::vector<Entry> copy = All();
  std::vector<Entry> out;
  // Rows as the host view shows them: a folder's row is counted at its
  // newest file still on disk, and its older files join it wherever they
  // are in the list, also once the limit is reached.
  std::unordered_set<std::string> folders;
  size_t rows = 0;
  for (auto& e : copy) {
    const bool listedFolder = !e.folder.empty() && folders.contains(e.folder);
    if (rows >= limit && !listedFolder) continue;
    struct stat st {};
    if (!e.isText() && ::stat(e.path.c_str(), &st) != 0) continue;
    if (!listedFolder) {
      ++rows;
      if (!e.folder.empty()) folders.insert(e.folder);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace wf
