#pragma once
// The files that arrived recently, newest first, kept in "received.json" in
// the state folder so the host page can list and open them after a restart.
// At most kHistoryMax rows, as the host view shows them: the files of one
// received folder are one row, every other file or text is a row of its own.
// The oldest rows fall off whole as new ones arrive. The entries behind the
// rows are bounded too (kHistoryMaxEntries), so that a few huge folders
// cannot make the file, rewritten on every arrival, grow without end.
//
// Threads: every method may be called from any thread. mu_ guards entries_;
// Add holds it while the file is written, so two arrivals never interleave
// their writes and the file always holds a whole list. Existing looks at the
// disk without the lock, on a copy. The lock is a leaf: nothing else is
// taken while it is held.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace wf {

inline constexpr size_t kHistoryMax = 300;
inline constexpr size_t kHistoryMaxEntries = 10000;
inline constexpr const char* kKindText = "text";

// One received file or text. Never changed after creation. A text (kind
// "text") has no name or path: its content is in text, its byte count in
// size.
struct Entry {
  std::string id;      // 16 hex digits
  std::string name;    // final name in the save folder
  std::string path;    // full path of the stored file
  int64_t size = 0;    // size on disk
  std::string kind;    // "image", "video", "file" or "text"
  std::string from;    // sender's display name at arrival
  int64_t at = 0;      // ms since the epoch
  std::string sha256;  // 64 lower-case hex digits; empty in entries older than digests
  std::string text;    // the received text (kind "text")

  bool isText() const { return kind == kKindText; }
  // The top folder of the sent folder the file came in (full path), or ""
  // for a loose file: the host view shows such files as one row.
  std::string folder{};

  json::object toJson() const;
};

class History {
 public:
  explicit History(std::string path);
  // Saves what is still unsaved.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Puts the entry first, keeps the newest rows and rewrites the file,
  // returning once the entry is on the disk. A failure to write is ignored:
  // the list in memory is what the page sees.
  void Add(Entry e);
  // The same without waiting: the writer saves the entry with whatever else
  // arrives meanwhile, then runs saved (on its thread, no lock held).
  void AddSoon(Entry e, std::function<void()> saved = {});
  // Returns once every entry added so far is saved and its callback ran.
  void Flush();
  // The newest entry with that id.
  std::optional<Entry> Find(const std::string& id) const;
  // The entries of up to limit rows, newest first: texts, and files still
  // on disk. A received folder is one row, with all its files still on disk.
  std::vector<Entry> Existing(size_t limit) const;
  // Whether an entry names that file.
  bool HasPath(const std::string& path) const;
  // Every entry, newest first.
  std::vector<Entry> All() const;

  const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<History> LoadHistory(const std::string& stateDir);

  // Merges what arrived into the list, trims and writes it; mu_ held on
  // entry and on return, released in between.
  void saveAsSaver(std::unique_lock<std::mutex>& lock);
  void writerLoop();

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // work for the writer, a save done, a waiter
  // The merged list, newest first, replaced whole by each save.
  std::shared_ptr<const std::vector<Entry>> entries_;
  std::vector<Entry> fresh_;  // added since the last merge, oldest first
  std::vector<std::function<void()>> saved_;
  uint64_t added_ = 0;
  uint64_t savedUpTo_ = 0;  // every entry up to this one is saved
  bool saving_ = false;     // a saver is at work
  int waiters_ = 0;         // threads waiting for a save: no gathering then
  bool stopping_ = false;
  std::thread writer_;  // started by the first AddSoon
};

// The list files of the state folder ("received.json", "sent.json"): one
// JSON array, newest first. Reading gives the first kHistoryMax items parse
// makes something of (a missing or damaged file gives none); writing
// replaces the file whole and atomically, HTML-safe, so it stays inert
// wherever it is pasted. A failure to write is ignored.
json::array ReadListFile(const std::string& path);
void WriteListFile(const std::string& path, const json::array& list);
template <class T, class Parse>
void LoadListFile(const std::string& path, std::vector<T>& into, Parse parse) {
  for (const auto& item : ReadListFile(path)) {
    if (into.size() >= kHistoryMax) break;
    if (auto e = parse(item)) into.push_back(std::move(*e));
  }
}
template <class T>
void SaveListFile(const std::string& path, const std::vector<T>& items) {
  json::array list;
  list.reserve(items.size());
  for (const auto& x : items) list.push_back(x.toJson());
  WriteListFile(path, list);
}

// Drops the oldest rows of a newest-first list until at most kHistoryMax rows
// and kHistoryMaxEntries entries are left; when the newest row alone is over
// the entry bound, its newest entries are kept. A row's age is that of its
// newest entry.
void TrimHistory(std::vector<Entry>& entries);

// Reads "received.json" from the state folder. Never fails: a missing or
// damaged file gives an empty history (the next arrival rewrites it).
std::unique_ptr<History> LoadHistory(const std::string& stateDir);

}  // namespace wf
