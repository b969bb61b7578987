// Receiving an upload's bytes: chunks moved into the partial file, the
// digest kept up with them, and the finished file placed under its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/fsutil.h"
#include "core/intake/placement.h"
#include "core/intake/upload_store.h"
#include "core/intake/write_follower.h"
#include "core/net/server.h"
#include "core/net/splice.h"
#include "core/values.h"

namespace wf {

namespace {

constexpr int64_t kBufSize = int64_t{256} * 1024;
// One move from the socket into the file when splicing (the pipe's size).
constexpr int64_t kSplicePiece = 1 << 20;
constexpr std::chrono::milliseconds kProgressEvery{250};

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
      // A chunk that goes on where the file ends has nothing to cut.
      while ((now.err != 0 || now.size != start) &&
             ::truncate(up->partPath.c_str(), static_cast<off_t>(start)) != 0) {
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
  // The hook lists the file; the history's owner says when the entry is
  // saved (listed), and until then a start lists it again from here.
  if (hooks_.onComplete) hooks_.onComplete(up);
  return {};
}

void Uploads::listed(const UploadPtr& up) {
  std::lock_guard lock(mu_);
  if (up->listed_) return;
  up->listed_ = true;
  json::object rec;
  rec["op"] = "listed";
  rec["id"] = up->ID;
  // Flushed with the next group: a cut before that lists the file again at
  // start, which the history's owner recognises by its path.
  (void)record(rec);
}

}  // namespace wf
