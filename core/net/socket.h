#pragma once
// A TCP socket whose blocking reads and writes honour deadlines, and which
// another thread can interrupt. Beast's blocking calls have no time-outs, so
// every read and write here polls with the remaining time first.
//
// Threads: one thread reads and writes; any thread may call interrupt(),
// setReadTimeout() and the address getters. An event stream lets the thread
// that raises an event write too (sendSome), never while its own thread
// writes: the stream decides who writes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/net/wakeup.h"
#include "core/result.h"

struct ssl_st;

namespace wf::net {

class TlsContext;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// A read or write that made no progress in time. Distinct from a peer that
// went away so that callers can tell a time-out from a reset when they care.
enum class IoError { None, Timeout, Closed, Interrupted, Failed };

struct IoResult {
  size_t n = 0;
  IoError err = IoError::None;
  bool ok() const { return err == IoError::None; }
};

class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects with a time limit. host is a numeric address or a name.
  static Result<std::unique_ptr<Socket>> Connect(const std::string& host, int port, Duration timeout);

  int fd() const { return fd_; }

  // Reads up to n bytes; 0 bytes with err None never happens: end of stream
  // is reported as IoError::Closed. Waits at most the read time-out (0 means
  // no limit) for the first byte.
  IoResult readSome(void* buf, size_t n);
  // Writes all n bytes, each write waiting at most the write time-out.
  IoResult writeAll(const void* buf, size_t n);
  // Writes what the socket takes now, without waiting (the descriptor is
  // non-blocking): n may come back short, even 0, with err None.
  IoResult sendSome(const void* buf, size_t n);
  // Sends len bytes of a file from offset with sendfile(2) (copied through
  // TLS on a TLS connection).
  IoResult sendFile(int fileFd, int64_t offset, int64_t len);
  // Copies up to n bytes that have arrived, without consuming them; waits
  // like readSome for the first one.
  IoResult peekSome(void* buf, size_t n);

  // Runs the TLS handshake over this connection, within timeout, as server
  // or client with the context's identity. From then on every read and
  // write goes through TLS, and the descriptor must not be read or written
  // directly (no splice, no sendfile: see tls()).
  Status startTls(const TlsContext& ctx, bool asServer, Duration timeout);
  bool tls() const { return ssl_ != nullptr; }
  // The fingerprint of the certificate the other side presented ("" for
  // none, or without TLS).
  const std::string& peerFingerprint() const { return peerFp_; }
  // Ends our sending side (a TLS close first), keeping the read side open.
  void endOutput();

  // Per-operation idle limits: every single read (or write) that waits longer
  // than this for progress fails with IoError::Timeout. 0 means no limit.
  void setReadTimeout(Duration d) { readTimeout_.store(d.count()); }
  void setWriteTimeout(Duration d) { writeTimeout_.store(d.count()); }
  Duration readTimeout() const { return Duration(readTimeout_.load()); }
  // An absolute limit for reads, checked as well as the idle limit (used for
  // "the whole request header within 60 s of its first byte").
  void setReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }
  void clearReadDeadline() { readDeadline_.store(0); }

  // Makes every blocked and future read and write fail at once. Safe from
  // any thread; the descriptor stays open until the Socket is destroyed.
  void interrupt();
  bool interrupted() const { return interrupted_.load(); }

  // Waits until the socket is readable, the peer hung up, the extra
  // descriptor (a WakeFd's, may be -1) is readable, or the time-out passes.
  enum class Wake { Readable, PeerGone, Extra, Timeout };
  Wake wait(int extraFd, Duration timeout);
  // True when the peer has closed its side (or reset). Does not consume data.
  bool peerGone();

  const std::string& remoteAddr() const { return remote_; }  // "ip:port" or "[v6]:port"
  const std::string& remoteIP() const { return remoteIP_; }
  const std::string& localAddr() const { return local_; }

  void setNoDelay(bool on);
  // Close with a reset instead of an orderly end (abort without an answer).
  void abortive();

 private:
  bool waitFor(short events, Duration idle, IoError& err);
  // One TLS call's "want read/write" turned into a wait; false with err set
  // when the call failed for good.
  bool tlsRetry(int ret, Duration idle, IoError& err);
  // recv(2) with flags, waiting like readSome.
  IoResult recvWait(void* buf, size_t n, int flags);
  // TLS records already received, read into buf without waiting.
  size_t readMoreTls(char* buf, size_t room);
  IoResult copyFile(int fileFd, int64_t offset, int64_t len);

  int fd_;
  std::atomic<int64_t> readTimeout_{0};
  std::atomic<int64_t> writeTimeout_{0};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<bool> interrupted_{false};
  WakeFd wake_;               // signalled by interrupt()
  bool pendingData_ = false;  // reader thread only
  std::string remote_, remoteIP_, local_;
  ssl_st* ssl_ = nullptr;
  IoError tlsReadErr_ = IoError::None;  // reader thread only: the end met behind good bytes
  std::string peerFp_;
};

// Formats "host:port" the way URLs want it: IPv6 literals in brackets.
std::string joinHostPort(const std::string& host, int port);

}  // namespace wf::net
