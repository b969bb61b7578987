#pragma once
// What follows an upload chunk's bytes into its partial file: the digest and
// early flushes, on helper threads of the request (see the class comment).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/intake/digest.h"

namespace wf {

// The work that follows a chunk's bytes into the partial file, on two helper
// threads so that the request thread only moves bytes:
// - the digest reads the freshly written pages back from the page cache
//   (with splice the bytes never pass through this process);
// - the file is flushed to the disk every kSyncWindow bytes, one flush at a
//   time, so the flush before the file is announced has little left. This
//   disk pays about a second per 2 GiB for a flush however much writeback
//   already ran, so only a real flush started early takes that off the end.
// Both threads start once a chunk has written kFollowFrom bytes; smaller
// chunks leave the digest behind, and it catches up from the file later.
class ChunkFollower {
 public:
  ChunkFollower(int fd, Sha256& digest, int64_t& hashed, int64_t& flushed, int64_t start)
      : fd_(fd), digest_(digest), hashed_(hashed), flushed_(flushed), start_(start), written_(start) {}
  ~ChunkFollower() { stop(); }

  // Bytes up to end are in the file.
  void advanced(int64_t end);

  // Stops both threads; the digest and the flushed mark keep what they
  // reached.
  void stop();

 private:
  static constexpr int64_t kFollowFrom = 2 << 20;
  static constexpr int64_t kNotifyEvery = 1 << 20;
  static constexpr int64_t kHashPiece = 8 << 20;
  static constexpr int64_t kSyncWindow = 256 << 20;

  void hashLoop();
  void syncLoop();

  const int fd_;
  Sha256& digest_;
  int64_t& hashed_;   // guarded by mu_ while the threads run
  int64_t& flushed_;  // guarded by mu_ while the threads run
  const int64_t start_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_;
  bool stopping_ = false;
  // Request thread only.
  bool started_ = false;
  int64_t notified_ = 0;
  std::thread hasher_;
  std::thread syncer_;
};

}  // namespace wf
