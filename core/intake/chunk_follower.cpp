#include "core/intake/chunk_follower.h"

#include <algorithm>

#include "core/fsutil.h"

namespace wf {

void ChunkFollower::advanced(int64_t end) {
  {
    std::lock_guard lock(mu_);
    written_ = end;
  }
  if (!started_ && end - start_ >= kFollowFrom) {
    started_ = true;
    hasher_ = std::thread([this] { hashLoop(); });
    syncer_ = std::thread([this] { syncLoop(); });
  }
  if (started_ && end - notified_ >= kNotifyEvery) {
    notified_ = end;
    cv_.notify_all();
  }
}

void ChunkFollower::stop() {
  if (!started_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  hasher_.join();
  syncer_.join();
  started_ = false;
}

void ChunkFollower::hashLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || written_ > hashed_; });
    if (stopping_) return;
    const int64_t from = hashed_;
    const int64_t to = std::min(written_, from + kHashPiece);
    lock.unlock();
    Status fed = digest_.updateFromFile(fd_, from, to);
    lock.lock();
    if (!fed) {
      // Fed in part: start over, the next catch-up reads from 0.
      digest_.reset();
      hashed_ = 0;
      return;
    }
    hashed_ = to;
  }
}

void ChunkFollower::syncLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= kSyncWindow; });
    if (stopping_) return;
    const int64_t to = written_;
    lock.unlock();
    // Its data and size; a failure shows in the flush before the file is
    // announced.
    (void)syncData(fd_);
    lock.lock();
    flushed_ = to;
  }
}

}  // namespace wf
