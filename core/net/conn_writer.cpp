#include "core/net/conn_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wf_config.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/net/wire.h"

namespace wf::net {
namespace {

constexpr size_t kWriteBuffer = size_t{32} * 1024;

}  // namespace

void ConnWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

Status ConnWriter::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return errDisconnected();
  if (head_) headLength_ += static_cast<int64_t>(data.size());
  if (head_ || !bodyAllowed()) return {};
  if (!headSent_ && buf_.size() + data.size() <= kWriteBuffer) {
    buf_.append(data);
    return {};
  }
  if (!headSent_ && !sendHead(false)) return errDisconnected();
  if (chunked_) {
    if (data.empty()) return {};
    char line[32];
    int k = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    buf_.append(line, static_cast<size_t>(k));
    buf_.append(data);
    buf_.append("\r\n");
  } else {
    buf_.append(data);
  }
  // More of the answer follows: corked, so the tail of this piece waits
  // for the next one instead of leaving as a partial segment.
  if (buf_.size() >= kWriteBuffer) {
    cork();
    return flushBuf();
  }
  return {};
}

Status ConnWriter::flush() {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return errDisconnected();
  if (!headSent_ && !sendHead(false)) return errDisconnected();
  Status st = flushBuf();
  uncork();
  return st;
}

Status ConnWriter::sendFile(int fd, int64_t offset, int64_t len) {
  if (!wroteHeader_) writeHeader(200);
  if (failed_) return errDisconnected();
  if (head_ || !bodyAllowed()) return {};
  if (!headSent_ && !sendHead(false)) return errDisconnected();
  if (chunked_) {
    // Without a length the file goes through the ordinary chunked path.
    std::string piece(size_t{256} * 1024, '\0');
    int64_t done = 0;
    while (done < len) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(piece.size())));
      ssize_t r = ::pread(fd, piece.data(), want, offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return internalError("read failed");
      if (auto st = write(std::string_view(piece.data(), static_cast<size_t>(r))); !st) return st;
      done += r;
    }
    return {};
  }
  // The head leaves together with the start of the body: a small file
  // joins it in one send; a larger one goes out corked until the answer
  // ends, or, where there is no cork, its first piece joins the head.
  // A head alone in a packet followed by a partial one makes a client
  // that acknowledges late wait for its delayed ACK.
  int64_t first =
      len <= static_cast<int64_t>(kWriteBuffer) || !cork() ? std::min<int64_t>(len, kWriteBuffer) : 0;
  if (first > 0 && !appendFile(fd, offset, first)) {
    failed_ = true;
    return errDisconnected();
  }
  if (auto st = flushBuf(); !st) return st;
  if (first == len) return {};
  IoResult r = s_.sendFile(fd, offset + first, len - first);
  if (!r.ok()) {
    failed_ = true;
    return errDisconnected();
  }
  return {};
}

bool ConnWriter::finish() {
  if (failed_) return false;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_ && !sendHead(true)) return false;
  if (chunked_) buf_.append("0\r\n\r\n");
  if (!flushBuf()) return false;
  uncork();
  return !closeAfter_;
}

bool ConnWriter::bodyAllowed() const {
  return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200));
}

bool ConnWriter::sendHead(bool final) {
  headSent_ = true;
  std::string pending = std::move(buf_);
  buf_.clear();
  if (equalsIgnoreCase(h_.get("Connection"), "close")) closeAfter_ = true;
  bool hasLength = h_.has("Content-Length");
  if (bodyAllowed() && !hasLength) {
    if (final && !head_) {
      h_.set("Content-Length", std::to_string(pending.size()));
    } else if (final && head_) {
      // The length GET would have had: the whole answer was written before
      // the head left.
      h_.set("Content-Length", std::to_string(headLength_));
    } else if (req_.versionMinor >= 1) {
      chunked_ = !head_;
      if (chunked_) h_.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;
    }
  }
  if (closeAfter_) h_.set("Connection", "close");
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 " + std::to_string(status_) + " " + statusText(status_) + "\r\n";
  bool hasDate = false;
  for (const auto& [k, v] : h_.all()) {
    if (equalsIgnoreCase(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasDate) out += "Date: " + httpDate() + "\r\n";
  out += "\r\n";
  buf_ = std::move(out);
  if (chunked_ && !pending.empty()) {
    char line[32];
    int k = std::snprintf(line, sizeof line, "%zx\r\n", pending.size());
    buf_.append(line, static_cast<size_t>(k));
    buf_.append(pending);
    buf_.append("\r\n");
  } else if (!head_) {
    buf_.append(pending);
  }
  return true;
}

bool ConnWriter::cork() {
#if WF_HAVE_TCP_CORK
  int on = 1;
  if (!corked_) corked_ = setsockopt(s_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
#endif
  return corked_;
}

void ConnWriter::uncork() {
#if WF_HAVE_TCP_CORK
  int off = 0;
  if (corked_) corked_ = setsockopt(s_.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0;
#endif
}

bool ConnWriter::appendFile(int fd, int64_t offset, int64_t n) {
  size_t at = buf_.size();
  buf_.resize(at + static_cast<size_t>(n));
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf_.data() + at + done, static_cast<size_t>(n - done), offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // a read error, or the file shrank under us
    done += r;
  }
  return true;
}

Status ConnWriter::flushBuf() {
  if (buf_.empty()) return {};
  IoResult r = s_.writeAll(buf_.data(), buf_.size());
  buf_.clear();
  if (!r.ok()) {
    failed_ = true;
    return errDisconnected();
  }
  return {};
}
}  // namespace wf::net
