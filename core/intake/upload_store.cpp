#include "core/intake/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "core/fsutil.h"
#include "core/intake/placement.h"
#include "core/intake/write_follower.h"
#include "core/net/server.h"
#include "core/net/splice.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {

namespace {

constexpr int64_t kBufSize = int64_t{256} * 1024;
// One move from the socket into the file when splicing (the pipe's size).
constexpr int64_t kSplicePiece = 1 << 20;
constexpr std::chrono::milliseconds kProgressEvery{250};
constexpr int64_t kGiB = int64_t{1} << 30;

// Size of the file on disk, or the errno of the failed stat.
struct DiskSize {
  int64_t size = 0;
  int err = 0;
};
DiskSize diskSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, errno};
  return {static_cast<int64_t>(st.st_size), 0};
}

Status pwriteAll(int fd, const char* buf, size_t n, int64_t at, const std::string& path) {
  int err = writeAll(fd, buf, n, at);
  if (err == 0) return {};
  // A full disk is something the sender can act on: free space, resume.
  if (err == ENOSPC || err == EDQUOT) return httpError(507, kNoSpace);
  return sysError("write", path, err);
}

Error cancelledError() { return httpError(404, "Phiên tải lên đã bị huỷ"); }

}  // namespace

json::object UploadStatus::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["size"] = size;
  o["offset"] = offset;
  o["done"] = done;
  if (done) o["saved"] = saved;
  if (done && !sha256.empty()) o["sha256"] = sha256;
  return o;
}

void FifoPermit::acquire() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoPermit::tryAcquire() {
  std::lock_guard lock(mu_);
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

void FifoPermit::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  cv_.notify_all();
}

Upload::Upload(std::string id, std::string owner, std::string key, std::string dir, std::string name,
               int64_t size, int64_t lastModified, std::string from, SessionPtr session, int index)
    : ID(std::move(id)),
      Owner(std::move(owner)),
      Key(std::move(key)),
      Dir(std::move(dir)),
      Name(std::move(name)),
      Size(size),
      LastModified(lastModified),
      From(std::move(from)),
      partPath(joinPath(Dir, partialName(ID))),
      session(std::move(session)),
      index(index) {}

std::optional<DiskSpace> statDiskSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  auto frsize = static_cast<int64_t>(vfs.f_frsize);
  return DiskSpace{static_cast<int64_t>(vfs.f_bavail) * frsize, static_cast<int64_t>(vfs.f_blocks) * frsize};
}

int64_t diskReserve(int64_t total) { return std::min(total / 100, kGiB); }

Uploads::Uploads(uploadHooks hooks, UploadsOptions opts) : hooks_(std::move(hooks)), opts_(std::move(opts)) {
  if (!opts_.journal.empty()) restore();
}

Uploads::~Uploads() {
  waitForDeletions();
  flushAll();
}

void Uploads::configureFollower(Upload& up) {
  if (!journal_) return;
  // The follower is the upload's last member and joins its syncer first
  // thing when the upload goes, so the upload outlives every call.
  Upload* self = &up;
  up.follower_.configure(opts_.flushWindow, [this, self](int64_t to) { noteFlushed(*self, to); });
}

uint64_t Uploads::recordDurable(Upload& up, int64_t to) {
  up.durable_ = to;
  json::object rec;
  rec["op"] = "durable";
  rec["id"] = up.ID;
  rec["at"] = to;
  return record(rec);
}

void Uploads::noteFlushed(Upload& up, int64_t to) {
  durabilityPoint("upload:flushed");
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (up.state_ != Upload::State::Active || to <= up.durable_) return;
    n = recordDurable(up, to);
  }
  waitJournal(n);
}

void Uploads::lowerDurable(Upload& up, int64_t to) {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (up.durable_ <= to) return;
    n = recordDurable(up, to);
  }
  // Before the bytes beyond change: a cut must not find the old size
  // recorded over new, unflushed bytes.
  waitJournal(n);
}

std::string Uploads::resumeKey(const std::string& owner, const std::string& key, int64_t size) {
  return owner + '\n' + key + '\n' + std::to_string(size);
}

void Uploads::addPending(const UploadPtr& up) {
  ++pendingByOwner_[up->Owner];
  ++pendingTotal_;
  if (!up->Key.empty()) byKey_[resumeKey(up->Owner, up->Key, up->Size)] = up;
}

void Uploads::dropPending(const Upload& up) {
  auto it = pendingByOwner_.find(up.Owner);
  if (it != pendingByOwner_.end() && --it->second == 0) pendingByOwner_.erase(it);
  if (pendingTotal_ > 0) --pendingTotal_;
  if (up.Key.empty()) return;
  auto k = byKey_.find(resumeKey(up.Owner, up.Key, up.Size));
  if (k != byKey_.end() && k->second.get() == &up) byKey_.erase(k);
}

Result<UploadPtr> Uploads::init(const std::string& owner, const std::string& key, const std::string& dir,
                                const std::string& name, const std::string& from, double size,
                                double lastModified, SessionPtr session, int index) {
  if (!isSafeInteger(size) || size < 0) return httpError(400, "Kích thước tệp không hợp lệ");
  const auto total = static_cast<int64_t>(size);

  if (!key.empty()) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(resumeKey(owner, key, total));
    if (it != byKey_.end() && it->second->state_ == Upload::State::Active) {
      it->second->touched_ = opts_.clock->now();
      return it->second;
    }
  }

  if (Status made = mkdirAll(dir); !made) return made.takeError();
  // Refuse up front what would eat into the reserve, rather than failing
  // after gigabytes have crossed the network.
  if (Status space = checkSpace(dir, total); !space) return space.takeError();

  int64_t lastMod = isSafeInteger(lastModified) && lastModified > 0 ? static_cast<int64_t>(lastModified) : 0;
  auto up = std::make_shared<Upload>(randomHex(12), owner, key, dir, name, total, lastMod, from,
                                     std::move(session), index);
  up->touched_ = opts_.clock->now();

  // From here on the upload owns the file: cancel, the sweep or the final
  // placement removes it.
  Result<PartialFile> part = PartialFile::create(dir, up->ID, 0644);
  if (!part) return part.takeError();
  part->keep();
  part->closeFd();

  configureFollower(*up);
  uint64_t journaled = 0;
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    // Counted here, where the upload joins, so that senders creating at
    // once cannot pass the limits together.
    auto mine = pendingByOwner_.find(owner);
    if (mine != pendingByOwner_.end() && mine->second >= opts_.maxPendingPerOwner) {
      refused = httpError(429, kTooManyPending);
    } else if (pendingTotal_ >= opts_.maxPending) {
      refused = httpError(503, kTooManyPendingTotal);
    }
    if (!refused) {
      uploads_[up->ID] = up;
      addPending(up);
    }
    if (!refused && total > 0 && journal_) {
      json::object rec = journalEntry(*up, opts_.clock->wallMs());
      rec["op"] = "new";
      journaled = record(rec);
    }
  }
  if (refused) {
    ::unlink(up->partPath.c_str());
    return std::move(*refused);
  }
  // An answered creation is on the disk; the wait holds no lock, and
  // creations arriving together share one flush.
  waitJournal(journaled);

  if (total == 0) {
    up->permit_.acquire();
    Status done = finalize(up);
    up->permit_.release();
    if (!done) return done.takeError();
  }
  return up;
}

UploadPtr Uploads::resumable(const std::string& owner, const std::string& key, double size) {
  if (key.empty() || !isSafeInteger(size) || size < 0) return nullptr;
  const auto total = static_cast<int64_t>(size);
  std::lock_guard lock(mu_);
  for (auto& [id, up] : uploads_) {
    if (up->Owner == owner && up->Key == key && up->Size == total && up->state_ == Upload::State::Active)
      return up;
  }
  return nullptr;
}

UploadPtr Uploads::get(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second->Owner != owner) return nullptr;
  return it->second;
}

UploadStatus Uploads::status(const UploadPtr& up) {
  std::lock_guard lock(mu_);
  UploadStatus s;
  s.id = up->ID;
  s.name = up->result_ ? up->result_->name : up->Name;
  s.size = up->Size;
  s.offset = up->offset_;
  s.done = up->state_ == Upload::State::Done;
  if (s.done && up->result_) {
    s.saved = up->result_->size;
    s.sha256 = up->result_->sha256;
  }
  return s;
}

std::optional<UploadResult> Uploads::result(const UploadPtr& up) {
  std::lock_guard lock(mu_);
  return up->result_;
}

std::vector<UploadStatus> Uploads::pendingFor(const std::string& owner) {
  std::vector<UploadPtr> mine;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, up] : uploads_) {
      if (up->Owner == owner && up->state_ == Upload::State::Active) mine.push_back(up);
    }
  }
  std::vector<UploadStatus> out;
  out.reserve(mine.size());
  for (auto& up : mine) out.push_back(status(up));
  return out;
}

Status Uploads::checkSpace(const std::string& dir, int64_t growth) {
  if (!opts_.diskSpace) return {};
  std::optional<DiskSpace> space = opts_.diskSpace(dir);
  // An unreadable figure must not block receiving.
  if (!space) return {};
  if (growth > space->available - diskReserve(space->total)) return httpError(507, kNoSpace);
  return {};
}

void Uploads::syncOffsetFromDisk(const UploadPtr& up) {
  DiskSize ds = diskSize(up->partPath);
  if (ds.err != 0) return;
  std::lock_guard lock(mu_);
  if (up->state_ == Upload::State::Active) up->offset_ = std::min(up->Size, ds.size);
}

Result<UploadStatus> Uploads::writeChunk(const UploadPtr& up, net::Request& req, double offset) {
  if (req.contentLength < 0) return httpError(411, "Thiếu Content-Length");
  const int64_t length = req.contentLength;
  // A sender that does not know the header simply leaves it out.
  const std::string expected = parseSha256(req.header(kDigestHeader));

  // A new request takes over from a stalled one: the blocked read fails at
  // once, that request records the bytes on disk and lets the permit go.
  {
    std::lock_guard lock(mu_);
    if (up->active_) up->active_->interrupt();
  }

  up->permit_.acquire();
  std::optional<Error> err;

  Upload::State state;
  int64_t onDisk;
  {
    std::lock_guard lock(mu_);
    state = up->state_;
    onDisk = up->offset_;
  }
  if (state == Upload::State::Cancelled) {
    err = cancelledError();
  } else if (state == Upload::State::Active) {
    auto run = [&]() -> Status {
      if (!isSafeInteger(offset) || offset < 0 || offset > static_cast<double>(onDisk)) {
        return httpErrorAt(409, "Lệch vị trí, hãy đồng bộ lại", onDisk);
      }
      const auto start = static_cast<int64_t>(offset);
      if (length > up->Size - start) return httpError(400, "Dữ liệu vượt quá kích thước tệp");

      DiskSize now = diskSize(up->partPath);
      int64_t growth = start + length - (now.err == 0 ? now.size : onDisk);
      if (growth > 0) {
        if (Status space = checkSpace(up->Dir, growth); !space) return space;
      }

      // A rewind stops the helpers before the file shrinks under them; one
      // behind the digest starts it over, and it reads the kept bytes back
      // from the file when it catches up.
      up->follower_.truncated(start);
      lowerDurable(*up, start);
      while (::truncate(up->partPath.c_str(), static_cast<off_t>(start)) != 0) {
        if (errno != EINTR) return sysError("truncate", up->partPath, errno);
      }
      {
        std::lock_guard lock(mu_);
        up->offset_ = start;
      }
      if (Status piped = pipeInto(up, req, start, length); !piped) return piped;

      DiskSize after = diskSize(up->partPath);
      bool complete = false;
      {
        std::lock_guard lock(mu_);
        if (after.err == 0 && up->state_ == Upload::State::Active)
          up->offset_ = std::min(up->Size, after.size);
        complete = up->state_ == Upload::State::Active && up->offset_ == up->Size;
      }
      // A request cut off meanwhile (its access ended) places nothing.
      if (req.conn && req.conn->socket().interrupted()) return errDisconnected();
      if (complete) return finalize(up, expected);
      return {};
    };
    if (Status s = run(); !s) err = s.takeError();
  }
  // A done upload answers with its status and leaves the body unread.

  // Whatever happened, the offset is what is really on disk.
  DiskSize ds = diskSize(up->partPath);
  bool partGone = false;
  {
    std::lock_guard lock(mu_);
    if (up->state_ == Upload::State::Active) {
      if (ds.err == 0) {
        up->offset_ = std::min(up->Size, ds.size);
      } else if (ds.err == ENOENT) {
        partGone = true;
      }
    }
    up->touched_ = opts_.clock->now();
  }
  if (partGone) {
    // Deleted under us (by the user or a cleaner): no chunk can ever succeed
    // again, so end the upload and let the sender start afresh.
    cancel(up, kReasonPartGone);
    if (!err || !err->disconnected) err = httpError(404, kReasonPartGone);
  }
  up->permit_.release();

  if (err) return std::move(*err);
  return status(up);
}

Status Uploads::pipeInto(const UploadPtr& up, net::Request& req, int64_t start, int64_t length) {
  // Read and write: the digest reads the written pages back.
  int fd = ::open(up->partPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return sysError("open", up->partPath, errno);

  std::shared_ptr<net::Connection> conn = net::connOf(req);
  {
    std::lock_guard lock(mu_);
    // A cancel that came while this request waited for the permit found no
    // connection to cut; do not stream a whole chunk into a doomed file.
    if (up->state_ != Upload::State::Active) {
      ::close(fd);
      return cancelledError();
    }
    up->active_ = conn;
  }
  net::Duration previousTimeout{0};
  if (conn) {
    previousTimeout = conn->socket().readTimeout();
    conn->setReadTimeout(opts_.readIdle);
  }

  std::optional<Error> err;
  int64_t count = 0;
  std::unique_ptr<char[]> buf;  // only when the body cannot be spliced
  const int64_t spaceEvery = std::max<int64_t>(opts_.spaceCheckEvery, 1);
  int64_t spaceChecked = 0;  // free space was checked for the bytes before this
  bool reported = false;
  std::chrono::steady_clock::time_point lastReport;
  while (count < length) {
    // Stop before the reserve: a full disk must never break saving the
    // configuration or the history. Checked ahead for the next stretch,
    // not per read.
    if (count >= spaceChecked) {
      int64_t stretch = std::min(spaceEvery, length - count);
      if (Status space = checkSpace(up->Dir, stretch); !space) {
        err = space.takeError();
        break;
      }
      spaceChecked = count + stretch;
    }
    const int64_t room = spaceChecked - count;
    size_t got = 0;
    std::optional<net::SpliceResult> spliced =
        net::spliceBody(req, fd, start + count, static_cast<size_t>(std::min(kSplicePiece, room)));
    if (spliced) {
      got = spliced->in.n;
      if (spliced->fileErr != 0) {
        int e = spliced->fileErr;
        err = e == ENOSPC || e == EDQUOT ? httpError(507, kNoSpace) : sysError("write", up->partPath, e);
      } else if (!spliced->in.ok()) {
        err = errDisconnected();
      }
    } else {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kBufSize));
      net::IoResult r = req.read(buf.get(), static_cast<size_t>(std::min<int64_t>(kBufSize, room)));
      if (!r.ok()) {
        err = errDisconnected();
      } else if (r.n > 0) {
        if (Status w = pwriteAll(fd, buf.get(), r.n, start + count, up->partPath); !w) {
          err = w.takeError();
        } else {
          got = r.n;
        }
      }
    }
    count += static_cast<int64_t>(got);
    if (got > 0) up->follower_.advanced(start + count);
    if (err || got == 0) break;
    auto now = opts_.clock->now();
    if (!reported || now - lastReport > kProgressEvery) {
      reported = true;
      lastReport = now;
      if (hooks_.onProgress) hooks_.onProgress(up, start + count);
    }
  }
  if (::close(fd) != 0 && !err) err = sysError("close", up->partPath, errno);

  if (conn) conn->setReadTimeout(previousTimeout);
  bool stillActive;
  {
    std::lock_guard lock(mu_);
    if (up->active_ == conn) up->active_.reset();
    stillActive = up->state_ == Upload::State::Active;
  }

  if (!err && count != length) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Thiếu dữ liệu (%lld/%lld byte)", static_cast<long long>(count),
                  static_cast<long long>(length));
    err = httpError(400, msg);
  }
  if (err && stillActive) {
    syncOffsetFromDisk(up);
    if (hooks_.onPaused) hooks_.onPaused(up);
  }
  // A cancelled upload's helpers have nothing left worth doing.
  if (!stillActive) up->follower_.stop();
  if (err) return std::move(*err);
  return {};
}

Status Uploads::catchUpDigest(const UploadPtr& up, int64_t to) {
  if (up->hashed_ >= to) return {};
  int fd = ::open(up->partPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", up->partPath, errno);
  Status fed = up->digest_.updateFromFile(fd, up->hashed_, to);
  ::close(fd);
  if (!fed) {
    up->digest_.reset();
    up->hashed_ = 0;
    return fed;
  }
  up->hashed_ = to;
  return {};
}

Status Uploads::finalize(const UploadPtr& up, const std::string& expected) {
  // On failure the upload stays active with every byte in the partial file;
  // the next chunk request (an empty one at offset Size will do) retries.
  // The helpers finish the digest and the flush at once; what they left
  // is done here.
  up->follower_.finish(up->Size);
  if (Status caught = catchUpDigest(up, up->Size); !caught) return caught;
  std::string digest = up->digest_.hex();
  if (!expected.empty() && expected != digest) {
    // Bytes changed on the way: nothing is placed, the sender starts over.
    lowerDurable(*up, 0);
    while (::truncate(up->partPath.c_str(), 0) != 0) {
      if (errno != EINTR) return sysError("truncate", up->partPath, errno);
    }
    up->digest_.reset();
    up->hashed_ = 0;
    up->flushed_ = 0;
    {
      std::lock_guard lock(mu_);
      up->offset_ = 0;
    }
    return httpErrorAt(409, kDigestMismatch, 0);
  }
  // The target is recorded before the rename (the data is flushed by then),
  // so a start after a cut finishes the placement and the history entry.
  auto intent = [&](const std::string& target) {
    uint64_t n = 0;
    {
      std::lock_guard lock(mu_);
      json::object placed;
      placed["path"] = target;
      placed["name"] = baseName(target);
      placed["saved"] = up->Size;
      placed["sha256"] = digest;
      json::object rec;
      rec["op"] = "placing";
      rec["id"] = up->ID;
      rec["placed"] = std::move(placed);
      rec["touched"] = opts_.clock->wallMs();
      n = record(rec);
    }
    waitJournal(n);
  };
  Result<std::string> placed = placeFile(up->partPath, up->Dir, up->Name, up->flushed_ >= up->Size,
                                         journal_ ? intent : BeforeRename{});
  if (!placed) return placed.takeError();
  const std::string& target = *placed;
  setModTime(target, up->LastModified);
  DiskSize ds = diskSize(target);
  UploadResult res{target, baseName(target), ds.err == 0 ? ds.size : up->Size, std::move(digest)};
  {
    std::lock_guard lock(mu_);
    if (up->state_ == Upload::State::Active) dropPending(*up);
    up->state_ = Upload::State::Done;
    up->offset_ = up->Size;
    up->durable_ = up->Size;
    up->result_ = std::move(res);
    up->touched_ = opts_.clock->now();
  }
  if (hooks_.onComplete) hooks_.onComplete(up);
  {
    std::lock_guard lock(mu_);
    up->listed_ = true;
    json::object rec;
    rec["op"] = "listed";
    rec["id"] = up->ID;
    // Flushed with the next group: a cut before that lists the file again
    // at start, which the history's owner recognises by its path.
    (void)record(rec);
  }
  return {};
}

void Uploads::cancel(const UploadPtr& up, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (up->state_ != Upload::State::Active) return;
    up->state_ = Upload::State::Cancelled;
    dropPending(*up);
    if (up->active_) up->active_->interrupt();
    auto it = uploads_.find(up->ID);
    if (it != uploads_.end() && it->second == up) uploads_.erase(it);
    json::object rec;
    rec["op"] = "end";
    rec["id"] = up->ID;
    // Not waited for: a cancel lost to a cut brings back an upload that
    // ends the same way, by its sender or after a day.
    (void)record(rec);
  }

  // The permit makes the deletion wait for a writer still inside the file.
  deletions_.start([up] {
    up->permit_.acquire();
    up->follower_.stop();
    ::unlink(up->partPath.c_str());
    up->permit_.release();
  });

  if (hooks_.onCancel) hooks_.onCancel(up, reason);
}

void Uploads::waitForDeletions() { deletions_.waitAll(); }

void Uploads::sweep() {
  std::vector<UploadPtr> idle;
  {
    std::lock_guard lock(mu_);
    auto now = opts_.clock->now();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      Upload& up = *it->second;
      auto age = now - up.touched_;
      if (up.state_ == Upload::State::Done && age > opts_.doneTtl) {
        it = uploads_.erase(it);
        continue;
      }
      if (up.state_ == Upload::State::Active && !up.active_ && age > opts_.idleTtl)
        idle.push_back(it->second);
      ++it;
    }
  }
  for (auto& up : idle) cancel(up, kReasonExpired);
}

std::vector<std::string> Uploads::partialNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [id, up] : uploads_) {
    if (up->state_ == Upload::State::Active) out.push_back(partialName(up->ID));
  }
  return out;
}

}  // namespace wf
