#include "core/intake/write_follower.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/fsutil.h"

namespace wf {
namespace {

// The hasher's read buffer: small enough to stay in the processor's cache
// between the read and the digest.
constexpr size_t kReadBuffer = 64 << 10;

// Each helper reads or flushes through a descriptor of its own, so a chunk
// request closing its own never matters.
int openForFollowing(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

void WriteFollower::advanced(int64_t end) {
  std::unique_lock lock(mu_);
  written_ = end;
  startNeeded();
  if (end - notified_ >= kNotifyEvery) {
    notified_ = end;
    cv_.notify_all();
  }
  // The digest must not fall far behind. On two cores the receive would
  // take the processor, and what the digest lacks at the last byte would be
  // hashed alone while the other core idles; waiting here hands the time
  // to the hasher instead, and the sender waits in its TCP window.
  if (hashing_ && end - hashed_ > kHashAhead) {
    caughtUp_.wait(lock, [&] { return !hashing_ || end - hashed_ <= kHashAhead / 2; });
  }
}

void WriteFollower::configure(int64_t window, std::function<void(int64_t)> flushed) {
  window_ = std::max<int64_t>(window, 1);
  flushedHook_ = std::move(flushed);
}

void WriteFollower::startNeeded() {
  // A helper that lingered out has cleared its flag under mu_ and touches
  // nothing shared after that, so joining it here is immediate.
  try {
    if (!hashing_ && written_ - hashed_ >= kFollowFrom) {
      if (hasher_.joinable()) hasher_.join();
      hasher_ = std::thread([this] { hashLoop(); });
      hashing_ = true;
    }
    if (!syncing_ && written_ - flushed_ >= (finishing_ ? kFollowFrom : std::min(kWritebackStep, window_))) {
      if (syncer_.joinable()) syncer_.join();
      syncer_ = std::thread([this] { syncLoop(); });
      syncing_ = true;
    }
  } catch (const std::system_error&) {
    // No thread to be had: the work waits for the permit holder, which
    // catches the digest up and flushes before the file is placed.
  }
}

void WriteFollower::truncated(int64_t end) {
  {
    std::lock_guard lock(mu_);
    if (end >= written_ && end >= hashed_ && end >= flushed_) return;
  }
  stop();
  // The helpers are gone: the digest and the marks are the caller's.
  if (end < hashed_) {
    digest_.reset();
    hashed_ = 0;
  }
  flushed_ = std::min(flushed_, end);
  handed_ = std::min(handed_, end);
  std::lock_guard lock(mu_);
  written_ = end;
  notified_ = std::min(notified_, end);
}

void WriteFollower::finish(int64_t end) {
  {
    std::lock_guard lock(mu_);
    written_ = end;
    finishing_ = true;
    startNeeded();
  }
  joinHelpers();
  std::lock_guard lock(mu_);
  finishing_ = false;
}

void WriteFollower::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  joinHelpers();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

void WriteFollower::joinHelpers() {
  cv_.notify_all();
  if (hasher_.joinable()) hasher_.join();
  if (syncer_.joinable()) syncer_.join();
}

void WriteFollower::hashLoop() {
  const int fd = openForFollowing(path_);
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  std::unique_lock lock(mu_);
  while (fd >= 0) {
    // Idle for kLinger: the sender paused or went away; a new chunk starts
    // a new helper.
    if (!cv_.wait_for(lock, kLinger, [&] { return stopping_ || finishing_ || written_ > hashed_; })) break;
    if (stopping_ || written_ <= hashed_) break;
    const int64_t from = hashed_;
    const int64_t to = std::min(written_, from + kHashPiece);
    lock.unlock();
    Status fed = digest_.updateFromFile(fd, from, to, buf.get(), kReadBuffer);
    lock.lock();
    if (!fed) {
      // Fed in part: start over, the permit holder reads from 0.
      digest_.reset();
      hashed_ = 0;
      break;
    }
    hashed_ = to;
    caughtUp_.notify_all();
  }
  hashing_ = false;
  caughtUp_.notify_all();
  lock.unlock();
  if (fd >= 0) ::close(fd);
}

void WriteFollower::syncLoop() {
  const int fd = openForFollowing(path_);
  std::unique_lock lock(mu_);
  while (fd >= 0) {
    if (!cv_.wait_for(lock, kLinger, [&] {
          return stopping_ || finishing_ || written_ - flushed_ >= window_ ||
                 written_ - std::max(handed_, flushed_) >= kWritebackStep;
        }))
      break;
    if (stopping_ || written_ <= flushed_) break;
    const int64_t to = written_;
    if (!finishing_ && to - flushed_ < window_) {
      // Not yet a flush: start the new pages' writeback, so the disk works
      // while the rest arrives instead of all at the flush.
      const int64_t from = std::max(handed_, flushed_);
      lock.unlock();
      startWriteback(fd, from, to - from);
      lock.lock();
      handed_ = std::max(handed_, to);
      continue;
    }
    lock.unlock();
    // Its data and size. A failure leaves the mark where it was: the flush
    // before the file is placed then tries again and reports it.
    const bool synced = syncData(fd) == 0;
    if (synced && flushedHook_) flushedHook_(to);
    lock.lock();
    if (!synced) break;
    flushed_ = std::max(flushed_, to);
  }
  syncing_ = false;
  lock.unlock();
  if (fd >= 0) ::close(fd);
}

}  // namespace wf
