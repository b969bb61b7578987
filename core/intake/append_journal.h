#pragma once
// A journal file that costs the same per record however long it grows: its
// first line is a snapshot (a JSON array), every further line one record (a
// JSON object) appended since. Appends are grouped: whoever needs its
// records on the disk writes and flushes everything appended so far, and
// the others that waited meanwhile find theirs flushed with it. Once the
// records outgrow the snapshot, the file is compacted: a fresh snapshot
// replaces the whole file atomically (temporary file, flush, rename).
//
// Reading: a line that does not parse (the unflushed end of the file after
// a power cut may hold anything) is skipped; a file that is one JSON array
// over several lines (an older whole-file journal) is read as a snapshot.
//
// Threads: append and waitDurable may be called from any thread, holding no
// lock that a journal user needs (waitDurable may flush and compact).
// mu_ guards the pending text and the marks; it is never held during file
// I/O. One thread at a time, the flusher, writes and flushes.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace wf {

class AppendJournal {
 public:
  // snapshot gives the current state as a whole, for a compaction; it is
  // called on the flusher's thread and may take its owner's lock.
  AppendJournal(std::string path, std::function<json::array()> snapshot);
  ~AppendJournal();
  AppendJournal(const AppendJournal&) = delete;
  AppendJournal& operator=(const AppendJournal&) = delete;

  struct Contents {
    json::array snapshot;
    std::vector<json::object> records;
  };
  // Reads the file. An absent file is empty; a file whose first line is no
  // snapshot is an error (the caller keeps it aside).
  static Result<Contents> read(const std::string& path);

  // Replaces the file with this snapshot (and nothing appended yet), then
  // appends to it. The start and every compaction go through here.
  Status reset(const json::array& snapshot);

  // Queues one record; returns its number for waitDurable. No I/O.
  uint64_t append(const json::object& record);
  // Returns once record n (and everything queued before it) is flushed to
  // the disk, or could not be.
  void waitDurable(uint64_t n);
  // Returns once everything queued so far is flushed.
  void flush();

  const std::string& path() const { return path_; }

 private:
  // Writes and flushes what is pending as the flusher; compacts when due.
  void flushAsFlusher(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  std::function<json::array()> snapshot_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;    // records queued and not yet written
  uint64_t queued_ = 0;    // number of the last record queued
  uint64_t durable_ = 0;   // every record up to this one is flushed (or failed)
  bool flushing_ = false;  // a flusher is at work
  int fd_ = -1;            // the file, open for appending; owned by the flusher
  int64_t snapshotBytes_ = 0;
  int64_t appendedBytes_ = 0;  // records written since the snapshot
};

}  // namespace wf
