#pragma once
// What this computer sent: every file batch, folder and text that went to a
// peer or into a guest's outbox, with how it ended, newest first, kept in
// "sent.json" in the state folder with the same cap as the received history.
//
// A send that takes time (an offer waiting for the other side, a page that
// uploads through the relay) is begun first and finished with its outcome;
// only finished sends are listed and written. Begun ones live in memory, at
// most kSentPendingMax of them (the oldest is forgotten).
//
// Threads: every method may be called from any thread. mu_ guards both lists
// and is held while the file is written; it is a leaf.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace wf {

inline constexpr size_t kSentPendingMax = 64;
inline constexpr const char* kSentOk = "sent";
inline constexpr const char* kSentDeclined = "declined";
inline constexpr const char* kSentFailed = "failed";
inline constexpr const char* kSentCancelled = "cancelled";

struct SentEntry {
  std::string id;       // 16 hex digits
  std::string kind;     // "file", "folder" or "text"
  std::string name;     // the first file's or the folder's name, or the text's first characters
  int64_t count = 0;    // files (1 for a text)
  int64_t size = 0;     // bytes
  std::string to;       // the device's name when it was sent
  std::string toId;     // its id
  std::string toKind;   // "peer" or "guest"
  int64_t at = 0;       // ms since the epoch, when the send began
  std::string outcome;  // "sent", "declined", "failed" or "cancelled"
  std::string error;    // why it failed, as the user was told
  std::string text;     // a text's content

  json::object toJson() const;
};

// Fills kind, name, count and size for a batch of files by their offered
// names: files that all lie under one top folder ("Ảnh/a.jpg") are that
// folder; otherwise the first file's name stands for the batch.
void DescribeFiles(SentEntry& e, const std::vector<std::string>& names, int64_t total);

class SentHistory {
 public:
  explicit SentHistory(std::string path) : path_(std::move(path)) {}

  // Called with every finished send, after the lock is released. Set once,
  // before anyone sends.
  void onAdd(std::function<void(const SentEntry&)> fn) { onAdd_ = std::move(fn); }
  // A finished send: put first, the newest kHistoryMax kept, the file
  // rewritten (a failure to write is ignored, as for the received history).
  void Add(SentEntry e);
  // Keeps a send whose outcome comes later; its id is returned.
  std::string Begin(SentEntry e);
  // Ends a begun send with its outcome; false when the id is not pending.
  bool Finish(const std::string& id, const std::string& outcome, const std::string& error = "");
  // Finished sends, newest first.
  std::vector<SentEntry> All() const;

 private:
  friend std::unique_ptr<SentHistory> LoadSentHistory(const std::string& stateDir);

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<SentEntry> entries_;
  std::map<std::string, SentEntry> pending_;
  std::vector<std::string> pendingOrder_;  // oldest first
  std::function<void(const SentEntry&)> onAdd_;
};

// Reads "sent.json"; a missing or damaged file gives an empty list.
std::unique_ptr<SentHistory> LoadSentHistory(const std::string& stateDir);

}  // namespace wf
