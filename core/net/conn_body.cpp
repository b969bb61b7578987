#include "core/net/conn_body.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/net/fd_flags.h"

namespace wf::net {
namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;

}  // namespace

IoResult ConnBody::read(char* buf, size_t n) {
  if (failed_) return {0, IoError::Failed};
  if (n == 0) return {};
  if (!chunked_ && remaining_ <= 0) return {};
  if (chunked_ && parser_.is_done()) return {};
  if (beforeFirst_) {
    auto f = std::move(beforeFirst_);
    beforeFirst_ = nullptr;
    if (!f()) return fail(IoError::Closed);
  }
  return chunked_ ? readChunked(buf, n) : readPlain(buf, n);
}

IoResult ConnBody::fail(IoError e) {
  failed_ = true;
  return {0, e};
}

IoResult ConnBody::readPlain(char* buf, size_t n) {
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  if (!left_.empty()) {
    size_t k = std::min(want, left_.size());
    std::memcpy(buf, left_.data(), k);
    left_.erase(0, k);
    remaining_ -= static_cast<int64_t>(k);
    return {k, IoError::None};
  }
  IoResult r = s_.readSome(buf, want);
  if (!r.ok()) return fail(r.err);
  remaining_ -= static_cast<int64_t>(r.n);
  return r;
}

IoResult ConnBody::readChunked(char* buf, size_t n) {
  for (;;) {
    ChunkStep step = DecodeChunked(parser_, left_, buf, n);
    switch (step.kind) {
      case ChunkStep::Data:
        return {step.n, IoError::None};
      case ChunkStep::End:
        return {};
      case ChunkStep::Bad:
        return fail(IoError::Failed);
      case ChunkStep::NeedMore:
        break;
    }
    char tmp[kReadChunk];
    IoResult r = s_.readSome(tmp, sizeof tmp);
    if (!r.ok()) return fail(r.err);
    left_.append(tmp, r.n);
  }
}

#if WF_HAVE_SPLICE
ConnBody::~ConnBody() {
  setLowWater(1);
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void ConnBody::setLowWater(size_t want) {
  const int mark = want > static_cast<size_t>(kLowWater) ? kLowWater : 1;
  if (mark == lowWater_) return;
  // A refusal only costs wake-ups.
  if (::setsockopt(s_.fd(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0 || mark == 1) lowWater_ = mark;
}

std::optional<SpliceResult> ConnBody::spliceTo(int fd, int64_t at, size_t n) {
  // TLS bytes must be decrypted here: never straight into the file.
  if (chunked_ || failed_ || s_.tls()) return std::nullopt;
  if (remaining_ <= 0 || n == 0) return SpliceResult{};
  if (beforeFirst_) {
    auto f = std::move(beforeFirst_);
    beforeFirst_ = nullptr;
    if (!f()) return SpliceResult{fail(IoError::Closed), 0};
  }
  // A small body usually came whole with its head: no pipe for it.
  if (!left_.empty()) return writeBuffered(fd, at, n);
  if (pipe_[0] < 0 && !openPipe()) return std::nullopt;
  IoResult r = fillPipe(static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n))));
  if (!r.ok()) return SpliceResult{fail(r.err), 0};
  remaining_ -= static_cast<int64_t>(r.n);
  loff_t off = at;
  size_t moved = 0;
  while (moved < r.n) {
    ssize_t w = ::splice(pipe_[0], nullptr, fd, &off, r.n - moved, SPLICE_F_MOVE);
    if (w > 0) {
      moved += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // What stays in the pipe is lost with the request.
    failed_ = true;
    return SpliceResult{{moved, IoError::None}, w < 0 ? errno : EIO};
  }
  return SpliceResult{{moved, IoError::None}, 0};
}

std::optional<SpliceResult> ConnBody::writeBuffered(int fd, int64_t at, size_t n) {
  size_t k = static_cast<size_t>(
      std::min<int64_t>({remaining_, static_cast<int64_t>(n), static_cast<int64_t>(left_.size())}));
  ssize_t w;
  do {
    w = ::pwrite(fd, left_.data(), k, static_cast<off_t>(at));
  } while (w < 0 && errno == EINTR);
  if (w <= 0) {
    failed_ = true;
    return SpliceResult{{0, IoError::None}, w < 0 ? errno : EIO};
  }
  left_.erase(0, static_cast<size_t>(w));
  remaining_ -= w;
  return SpliceResult{{static_cast<size_t>(w), IoError::None}, 0};
}

bool ConnBody::openPipe() {
  if (!net::openPipe(pipe_)) {
    pipe_[0] = pipe_[1] = -1;
    return false;
  }
  // Larger moves per call; the default 64 KiB works too.
  (void)::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);
  return true;
}

IoResult ConnBody::fillPipe(size_t n) {
  // n is never more than what remains of the body, so the mark never asks
  // for bytes that will not come.
  setLowWater(n);
  for (;;) {
    if (s_.interrupted()) return {0, IoError::Interrupted};
    // The pipe is empty, so "would block" can only mean no data yet.
    ssize_t r = ::splice(s_.fd(), nullptr, pipe_[1], nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r > 0) return {static_cast<size_t>(r), IoError::None};
    if (r == 0) return {0, IoError::Closed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, errno == ECONNRESET ? IoError::Closed : IoError::Failed};
    const int64_t idle = s_.readTimeout().count();
    pollfd p{s_.fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, idle > 0 ? static_cast<int>(idle) : -1);
    if (ready < 0 && errno != EINTR) return {0, IoError::Failed};
    if (ready == 0) {
      // A sender slower than the mark for a whole idle time is still
      // sending: take what came, with the mark back at one byte.
      if (lowWater_ == 1) return {0, IoError::Timeout};
      setLowWater(1);
      ssize_t r = ::splice(s_.fd(), nullptr, pipe_[1], nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) return {static_cast<size_t>(r), IoError::None};
      return {0, r == 0 ? IoError::Closed : IoError::Timeout};
    }
  }
}
#endif

std::optional<SpliceResult> spliceBody(const Request& req, int fd, int64_t at, size_t n) {
#if WF_HAVE_SPLICE
  if (auto* body = dynamic_cast<ConnBody*>(req.body)) return body->spliceTo(fd, at, n);
#endif
  return std::nullopt;
}

}  // namespace wf::net
