/*
 * Keeps recent arrivals in two parts: fresh_, which additions append to under mu_, and entries_, a
 * shared list that is replaced whole and not edited once published. A save merges the first into
 * the second, trims it and rewrites the file; saving_ lets one thread at a time do this, either
 * the writer or a caller in Flush. The counters added_ and savedUpTo_ tell a waiter when its own
 * entry is through. Lookups take the shared pointer under the lock and search that list after
 * releasing it.
 */
#include "core/intake/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/fsutil.h"
#include "core/values.h"

namespace wf {
namespace {

// How long the writer lets arrivals gather before a save that no one waits
// for: a burst of small files shares one rewrite.
constexpr std::chrono::milliseconds kGather{100};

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
  e.size = wholeField(o, "size");
  e.from = textField(o, "from");
  e.at = wholeField(o, "at");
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
    // A known folder gives back its row; a new one, or a loose entry, gets the next number.
    // Folders A, none, A, B give rows 0, 1, 0, 2 with sizes 2, 1, 1.
    if (!folder.empty()) row = folderRow.try_emplace(folder, row).first->second;
    if (row == rowSize.size()) rowSize.push_back(0);
    ++rowSize[row];
    rowOf[i] = row;
  }
  size_t rows = 0;
  size_t kept = 0;
  // Stops at the first row that does not fit, without trying smaller ones behind it: sizes 6000,
  // 5000 and 10 keep only the first, as 11000 passes the bound of 10000.
  while (rows < rowSize.size() && rows < kHistoryMax && kept + rowSize[rows] <= kHistoryMaxEntries)
    kept += rowSize[rows++];
  // Matters when the newest row alone is too big: of 12000 files in one folder the first 10000
  // stay.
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
  std::vector<Entry> entries;
  for (const auto& item : ReadListFile(h->path_)) {
    if (entries.size() >= kHistoryMaxEntries) break;
    if (auto e = entryFromJson(item)) entries.push_back(std::move(*e));
  }
  TrimHistory(entries);
  h->entries_ = std::make_shared<const std::vector<Entry>>(std::move(entries));
  return h;
}

History::History(std::string path)
    : path_(std::move(path)), entries_(std::make_shared<const std::vector<Entry>>()) {}

// mu_ must be free during the join, because the writer needs it to wake and leave. Flush comes
// last and saves on this thread what the writer left.
History::~History() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  Flush();
}

void History::Add(Entry e) {
  {
    std::lock_guard lock(mu_);
    fresh_.push_back(std::move(e));
    ++added_;
  }
  Flush();
}

void History::AddSoon(Entry e, std::function<void()> saved) {
  {
    std::lock_guard lock(mu_);
    fresh_.push_back(std::move(e));
    ++added_;
    if (saved) saved_.push_back(std::move(saved));
    if (!writer_.joinable() && !stopping_) {
      try {
        writer_ = std::thread([this] { writerLoop(); });
      } catch (const std::system_error&) {
        // No thread to be had: this caller saves.
      }
    }
    if (writer_.joinable()) {
      cv_.notify_all();
      return;
    }
  }
  Flush();
}

void History::Flush() {
  std::unique_lock lock(mu_);
  // Later arrivals do not lengthen the wait: with added_ at 7, it ends once savedUpTo_ reaches 7.
  // A save already running may have started before entry 7, hence the loop.
  const uint64_t n = added_;
  ++waiters_;
  cv_.notify_all();
  while (savedUpTo_ < n) {
    if (saving_) {
      cv_.wait(lock);
    } else {
      saveAsSaver(lock);
    }
  }
  --waiters_;
}

void History::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (added_ > savedUpTo_ && !saving_); });
    if (stopping_) return;  // the destructor saves the rest
    if (waiters_ == 0) cv_.wait_for(lock, kGather, [&] { return stopping_ || waiters_ > 0; });
    // Checked again because the gathering wait releases mu_, and a Flush may have saved everything
    // meanwhile.
    if (added_ > savedUpTo_ && !saving_) saveAsSaver(lock);
  }
}

void History::saveAsSaver(std::unique_lock<std::mutex>& lock) {
  saving_ = true;
  const uint64_t upTo = added_;
  const size_t taken = fresh_.size();
  // Copied, not moved: fresh_ must go on answering Find and HasPath until the merged list is
  // published.
  std::vector<Entry> fresh = fresh_;
  std::vector<std::function<void()>> callbacks = std::move(saved_);
  saved_.clear();
  std::shared_ptr<const std::vector<Entry>> old = entries_;
  lock.unlock();

  auto next = std::make_shared<std::vector<Entry>>();
  next->reserve(fresh.size() + old->size());
  // Reversed to newest first: fresh a, b before old c gives b, a, c.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) next->push_back(std::move(*it));
  next->insert(next->end(), old->begin(), old->end());
  TrimHistory(*next);
  {
    // Readers see each entry either among the fresh ones or in the list.
    std::lock_guard swap(mu_);
    // Entries added while mu_ was free sit behind the first taken ones and wait for the next save.
    fresh_.erase(fresh_.begin(), fresh_.begin() + static_cast<std::ptrdiff_t>(taken));
    entries_ = next;
  }
  // Written without mu_, so readers and additions go on during the disk work; saving_ keeps a
  // second write out.
  SaveListFile(path_, *next);
  // A callback must not call Add or Flush: it would wait for a save that cannot end before the
  // callback returns.
  for (auto& cb : callbacks) cb();

  lock.lock();
  // Raised only after the callbacks, so a returning Flush finds them done.
  savedUpTo_ = std::max(savedUpTo_, upTo);
  saving_ = false;
  cv_.notify_all();
}

std::optional<Entry> History::Find(const std::string& id) const {
  std::shared_ptr<const std::vector<Entry>> list;
  {
    std::lock_guard lock(mu_);
    for (auto it = fresh_.rbegin(); it != fresh_.rend(); ++it)
      if (it->id == id) return *it;
    // Taken in the same hold of mu_ as the fresh search; otherwise an entry merged in between
    // could be missed in both.
    list = entries_;
  }
  for (const auto& e : *list)
    if (e.id == id) return e;
  return std::nullopt;
}

bool History::HasPath(const std::string& path) const {
  std::shared_ptr<const std::vector<Entry>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : fresh_)
      if (e.path == path) return true;
    list = entries_;
  }
  return std::any_of(list->begin(), list->end(), [&](const Entry& e) { return e.path == path; });
}

std::vector<Entry> History::All() const {
  std::vector<Entry> out;
  std::shared_ptr<const std::vector<Entry>> list;
  {
    std::lock_guard lock(mu_);
    out.assign(fresh_.rbegin(), fresh_.rend());
    list = entries_;
  }
  if (out.empty()) return *list;
  out.insert(out.end(), list->begin(), list->end());
  TrimHistory(out);
  return out;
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
    // Goes on rather than stopping: with limit 1 and files from F, loose, F, the second F still
    // joins its row. Coming before stat, it also spares the disk lookup for skipped entries.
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
