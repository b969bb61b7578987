#include "core/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wf_config.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/net/fd_flags.h"
#include "core/net/tls.h"

#if WF_HAVE_SENDFILE_LINUX
#include <sys/sendfile.h>
#endif

namespace wf::net {
namespace {

std::string addrText(const sockaddr_storage& ss, std::string* ipOut) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    if (ipOut) ipOut->clear();
    return {};
  }
  if (ipOut) *ipOut = host;
  return joinHostPort(host, port);
}

// The BIO holds the address of its Socket's descriptor.
int bioFd(BIO* b) { return *static_cast<const int*>(BIO_get_data(b)); }

// TLS reads and writes the descriptor through this: send() with our flags,
// so a peer that went away gives EPIPE, never SIGPIPE, and "would block"
// comes back to the Socket, which waits with its own deadlines.
int bioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::send(bioFd(b), data, static_cast<size_t>(n), kSendFlags);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::recv(bioFd(b), data, static_cast<size_t>(n), 0);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wf socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    return bm;
  }();
  return m;
}

}  // namespace

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Socket::Socket(int fd) : fd_(fd) {
  setNonBlocking(fd_);
  noSigPipe(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = addrText(ss, &remoteIP_);
  len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = addrText(ss, nullptr);
}

Socket::~Socket() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Status Socket::startTls(const TlsContext& ctx, bool asServer, Duration timeout) {
  ERR_clear_error();
  ssl_ = SSL_new(asServer ? ctx.server() : ctx.client());
  BIO* bio = ssl_ ? BIO_new(socketBioMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return internalError("tls: cannot start");
  }
  // The descriptor stays the Socket's: the BIO never closes it.
  BIO_set_data(bio, &fd_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  if (asServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    IoError err = IoError::None;
    if (left.count() <= 0 || !tlsRetry(r, left, err)) {
      unsigned long e = ERR_peek_error();
      char text[256] = "connection ended";
      if (e != 0) ERR_error_string_n(e, text, sizeof text);
      ERR_clear_error();
      return internalError(std::string(kTlsHandshakeFailed) + ": " +
                           (left.count() <= 0 || err == IoError::Timeout ? "i/o timeout" : text));
    }
  }
  X509* peer = SSL_get1_peer_certificate(ssl_);
  peerFp_ = certFingerprint(peer);
  X509_free(peer);
  return {};
}

bool Socket::tlsRetry(int ret, Duration idle, IoError& err) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return waitFor(POLLIN, idle, err);
    case SSL_ERROR_WANT_WRITE:
      return waitFor(POLLOUT, idle, err);
    case SSL_ERROR_ZERO_RETURN:
      err = IoError::Closed;
      return false;
    case SSL_ERROR_SYSCALL:
      err = errno == 0 || errno == EPIPE || errno == ECONNRESET ? IoError::Closed : IoError::Failed;
      return false;
    default:
      err = IoError::Failed;
      return false;
  }
}

void Socket::endOutput() {
  if (ssl_) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // the close alert, sent if the socket takes it now
  }
  ::shutdown(fd_, SHUT_WR);
}

IoResult Socket::peekSome(void* buf, size_t n) { return recvWait(buf, n, MSG_PEEK); }

IoResult Socket::recvWait(void* buf, size_t n, int flags) {
  for (;;) {
    if (interrupted_.load()) return {0, IoError::Interrupted};
    ssize_t r = ::recv(fd_, buf, n, flags);
    if (r > 0) return {static_cast<size_t>(r), IoError::None};
    if (r == 0) return {0, IoError::Closed};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, errno == ECONNRESET ? IoError::Closed : IoError::Failed};
    IoError err = IoError::None;
    if (!waitFor(POLLIN, readTimeout(), err)) return {0, err};
  }
}

Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, int port, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return internalError("dial tcp " + joinHostPort(host, port) + ": " + gai_strerror(rc));
  std::string lastErr = "no address";
  auto deadline = Clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
      int pr = 0;
      do {
        pr = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      } while (pr < 0 && errno == EINTR);
      if (pr <= 0) {
        ::close(fd);
        lastErr = pr == 0 ? "i/o timeout" : std::strerror(errno);
        continue;
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        ::close(fd);
        lastErr = std::strerror(soerr);
        continue;
      }
    } else if (r != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    auto s = std::make_unique<Socket>(fd);
    s->setNoDelay(true);
    return s;
  }
  freeaddrinfo(res);
  return internalError("dial tcp " + joinHostPort(host, port) + ": " + lastErr);
}

bool Socket::waitFor(short events, Duration idle, IoError& err) {
  for (;;) {
    if (interrupted_.load()) {
      err = IoError::Interrupted;
      return false;
    }
    int timeoutMs = -1;
    auto now = Clock::now();
    if (idle.count() > 0) timeoutMs = static_cast<int>(idle.count());
    if ((events & POLLIN) != 0) {
      int64_t dl = readDeadline_.load();
      if (dl != 0) {
        auto left =
            std::chrono::duration_cast<Duration>(Clock::time_point(Clock::duration(dl)) - now).count();
        if (left <= 0) {
          err = IoError::Timeout;
          return false;
        }
        if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(p, wake_.fd() >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = IoError::Failed;
      return false;
    }
    if (interrupted_.load()) {
      err = IoError::Interrupted;
      return false;
    }
    if (n == 0) {
      err = IoError::Timeout;
      return false;
    }
    if (p[0].revents != 0) return true;
  }
}

IoResult Socket::readSome(void* buf, size_t n) {
  if (ssl_ && tlsReadErr_ != IoError::None) return {0, std::exchange(tlsReadErr_, IoError::None)};
  while (ssl_) {
    if (interrupted_.load()) return {0, IoError::Interrupted};
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return {got + readMoreTls(static_cast<char*>(buf) + got, n - got), IoError::None};
    IoError err = IoError::None;
    if (!tlsRetry(r, readTimeout(), err)) return {0, err};
  }
  return recvWait(buf, n, 0);
}

// One TLS read yields one record (16 KiB at most): the records that have
// already arrived are taken in the same call, so that a large read stays
// large (a receiver writes what it got in one go). Stops without waiting
// when nothing more is there; a failure is kept for the next call, since
// the bytes before it are good.
size_t Socket::readMoreTls(char* buf, size_t room) {
  size_t total = 0;
  while (room > 0) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf + total, room, &got);
    if (r != 1) {
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        IoError err = IoError::None;
        (void)tlsRetry(r, Duration(0), err);
        tlsReadErr_ = err == IoError::None ? IoError::Failed : err;
      }
      break;
    }
    total += got;
    room -= got;
  }
  return total;
}

IoResult Socket::writeAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (ssl_ && done < n) {
    if (interrupted_.load()) return {done, IoError::Interrupted};
    ERR_clear_error();
    size_t put = 0;
    int r = SSL_write_ex(ssl_, p + done, n - done, &put);
    if (r == 1) {
      done += put;
      continue;
    }
    IoError err = IoError::None;
    if (!tlsRetry(r, Duration(writeTimeout_.load()), err)) return {done, err};
  }
  while (done < n) {
    if (interrupted_.load()) return {done, IoError::Interrupted};
    ssize_t r = ::send(fd_, p + done, n - done, kSendFlags);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {done, errno == EPIPE || errno == ECONNRESET ? IoError::Closed : IoError::Failed};
    IoError err = IoError::None;
    if (!waitFor(POLLOUT, Duration(writeTimeout_.load()), err)) return {done, err};
  }
  return {done, IoError::None};
}

IoResult Socket::sendSome(const void* buf, size_t n) {
  if (interrupted_.load()) return {0, IoError::Interrupted};
  if (ssl_) {
    // What TLS could not send now it keeps, and takes again from the same
    // bytes on the next write (the caller's backlog starts with them).
    ERR_clear_error();
    size_t put = 0;
    int r = SSL_write_ex(ssl_, buf, n, &put);
    if (r == 1) return {put, IoError::None};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return {0, IoError::None};
    return {0, e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN ? IoError::Closed : IoError::Failed};
  }
  for (;;) {
    ssize_t r = ::send(fd_, buf, n, kSendFlags);
    if (r >= 0) return {static_cast<size_t>(r), IoError::None};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoError::None};
    return {0, errno == EPIPE || errno == ECONNRESET ? IoError::Closed : IoError::Failed};
  }
}

IoResult Socket::sendFile(int fileFd, int64_t offset, int64_t len) {
  // TLS must see every byte: the file is copied through it.
  if (ssl_) return copyFile(fileFd, offset, len);
#if WF_HAVE_SENDFILE_LINUX
  off_t off = offset;
  int64_t done = 0;
  while (done < len) {
    if (interrupted_.load()) return {static_cast<size_t>(done), IoError::Interrupted};
    size_t want = static_cast<size_t>(std::min<int64_t>(len - done, 1 << 30));
    ssize_t r = ::sendfile(fd_, fileFd, &off, want);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r == 0) return {static_cast<size_t>(done), IoError::Failed};  // file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      IoError err = IoError::None;
      if (!waitFor(POLLOUT, Duration(writeTimeout_.load()), err)) return {static_cast<size_t>(done), err};
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) break;  // fall back to copying
    return {static_cast<size_t>(done),
            errno == EPIPE || errno == ECONNRESET ? IoError::Closed : IoError::Failed};
  }
  if (done == len) return {static_cast<size_t>(done), IoError::None};
  offset = off;
  len -= done;
#endif
  return copyFile(fileFd, offset, len);
}

// Without sendfile (or where it refused this file, or over TLS): pread into
// a bounded buffer and write that.
IoResult Socket::copyFile(int fileFd, int64_t offset, int64_t len) {
  std::unique_ptr<char[]> buf(new char[size_t{256} * 1024]);
  int64_t sent = 0;
  while (sent < len) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len - sent, int64_t{256} * 1024));
    ssize_t r = ::pread(fileFd, buf.get(), want, offset + sent);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {static_cast<size_t>(sent), IoError::Failed};
    IoResult w = writeAll(buf.get(), static_cast<size_t>(r));
    sent += static_cast<int64_t>(w.n);
    if (!w.ok()) return {static_cast<size_t>(sent), w.err};
  }
  return {static_cast<size_t>(sent), IoError::None};
}

void Socket::interrupt() {
  interrupted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  wake_.signal();
}

Socket::Wake Socket::wait(int extraFd, Duration timeout) {
  for (;;) {
    if (interrupted_.load()) return Wake::PeerGone;
#if WF_HAVE_POLLRDHUP
    // Once unread data waits (a pipelined request), watch only for hang-up,
    // or poll would report the same bytes again and again.
    short ev = pendingData_ ? POLLRDHUP : (POLLIN | POLLRDHUP);
#else
    // Without POLLRDHUP, unread data would wake every poll: once some waits,
    // only a hang-up or an error (always reported) ends the wait.
    short ev = pendingData_ ? 0 : POLLIN;
#endif
    pollfd p[3] = {{fd_, ev, 0}, {extraFd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(p, 3, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::PeerGone;
    }
    if (interrupted_.load()) return Wake::PeerGone;
    if (n == 0) return Wake::Timeout;
    if (p[0].revents != 0) {
#if WF_HAVE_POLLRDHUP
      // The peer ended its sending side. Unread bytes in front of the end
      // would make the peek below say "still there", and poll would then
      // report the hang-up again at once, for ever: a spinning waiter.
      if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Wake::PeerGone;
#else
      // Without POLLRDHUP the hang-up is POLLHUP: macOS reports it once the
      // peer has ended its side. Linux reports it only for a connection
      // closed both ways, so there a half-close behind unread bytes shows
      // only when those bytes are read.
      if ((p[0].revents & (POLLHUP | POLLERR)) != 0) return Wake::PeerGone;
#endif
      if (peerGone()) return Wake::PeerGone;
      pendingData_ = true;
    }
    if (p[1].revents != 0) return Wake::Extra;
  }
}

bool Socket::peerGone() {
  char c;
  ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return true;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

void Socket::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void Socket::abortive() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace wf::net
