#pragma once
// What follows an upload's bytes into its partial file: the digest and early
// flushes, on helper threads that outlive single chunk requests (see the
// class comment).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/digest.h"

namespace wf {

// The work that follows an upload's bytes into its partial file, on two
// helper threads so that the request thread only moves bytes:
// - the digest reads the freshly written pages back from the page cache
//   (with splice the bytes never pass through this process);
// - the file is flushed to the disk every kSyncWindow bytes, one flush at a
//   time, so the flush before the file is announced has little left. This
//   disk pays about a second per 2 GiB for a flush however much writeback
//   already ran, so only a real flush started early takes that off the end.
//   Between flushes the syncer starts the writeback of every kWritebackStep
//   new bytes without waiting, so the disk works while the bytes arrive even
//   when an upload (one of several at once) never fills a window.
// The threads belong to the upload, not to a chunk request: the end of a
// chunk never waits for a flush or for the digest, and the next chunk finds
// them running. Each starts once enough bytes wait for it and ends after
// kLinger without new bytes, at stop() or at finish().
//
// Threads: every call comes from the upload's permit holder. The digest and
// the hashed and flushed marks belong to the helpers while they run, and to
// the permit holder again once stop() or finish() has returned.
class WriteFollower {
 public:
  WriteFollower(std::string path, Sha256& digest, int64_t& hashed, int64_t& flushed)
      : path_(std::move(path)), digest_(digest), hashed_(hashed), flushed_(flushed) {}
  ~WriteFollower() { stop(); }
  WriteFollower(const WriteFollower&) = delete;
  WriteFollower& operator=(const WriteFollower&) = delete;

  // Bytes up to end are in the file.
  void advanced(int64_t end);

  // The file now ends at end (a chunk starts there; a rewind cut it back).
  // Whatever the helpers did beyond it is undone: a digest that went past
  // it starts over, the flushed mark comes back to it.
  void truncated(int64_t end);

  // The last bytes are in, up to end: the digest catches up and the file is
  // flushed whatever the window, both at once, and the helpers end. Small
  // remainders, and what they could not do (no thread, a read or flush
  // error), are left to the caller: the hashed and flushed marks say.
  void finish(int64_t end);

  // Ends both helpers; the digest and the marks keep what they reached.
  void stop();

  // Sets the flush window (bytes between two flushes) and what runs, on the
  // syncer's thread with no lock held, after each flush with the bytes now
  // known on disk. Set before the first byte arrives.
  void configure(int64_t window, std::function<void(int64_t)> flushed);

 private:
  static constexpr int64_t kFollowFrom = 2 << 20;
  static constexpr int64_t kNotifyEvery = 1 << 20;
  static constexpr int64_t kHashPiece = 8 << 20;
  // How far the writer may run ahead of the digest before it waits.
  static constexpr int64_t kHashAhead = 32 << 20;
  static constexpr int64_t kSyncWindow = 256 << 20;
  // Between flushes, the disk is handed every this many new bytes.
  static constexpr int64_t kWritebackStep = 8 << 20;
  static constexpr std::chrono::seconds kLinger{10};

  // Starts the helpers that have work and are not running; mu_ held.
  void startNeeded();
  // Wakes both helpers and waits for them to end; the caller has set the
  // flag that ends them.
  void joinHelpers();
  void hashLoop();
  void syncLoop();

  const std::string path_;
  int64_t window_ = kSyncWindow;
  std::function<void(int64_t)> flushedHook_;
  Sha256& digest_;
  int64_t& hashed_;   // guarded by mu_ while a helper runs
  int64_t& flushed_;  // guarded by mu_ while a helper runs
  std::mutex mu_;
  std::condition_variable cv_;        // work for the helpers, or their end
  std::condition_variable caughtUp_;  // the digest moved on, or its helper ended
  int64_t written_ = 0;
  bool finishing_ = false;
  bool stopping_ = false;
  bool hashing_ = false;  // the hasher runs
  bool syncing_ = false;  // the syncer runs
  int64_t notified_ = 0;
  int64_t handed_ = 0;  // bytes whose writeback the syncer has started
  std::thread hasher_;
  std::thread syncer_;
};

}  // namespace wf
