#include "core/net/fd_flags.h"

#include <fcntl.h>
#include <unistd.h>
#include <wf_config.h>

#include <csignal>
#include <mutex>

namespace wf::net {

#if WF_HAVE_MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;
#else
const int kSendFlags = 0;
#endif

void setCloseOnExec(int fd) {
  int fl = ::fcntl(fd, F_GETFD, 0);
  if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void noSigPipe(int fd) {
#if WF_HAVE_SO_NOSIGPIPE
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#elif !WF_HAVE_MSG_NOSIGNAL
  // Neither a per-socket option nor a per-call flag: a write to a closed
  // connection would end the process.
  (void)fd;
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#else
  (void)fd;  // every send passes kSendFlags
#endif
}

int openSocket(int domain, int type, int protocol, bool nonBlocking) {
#if WF_HAVE_SOCK_CLOEXEC
  int fd = ::socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (fd < 0) return fd;
#else
  // A program started by another thread between these two calls could
  // inherit the socket; the launcher closes every descriptor but the
  // standard three in the child, so none does.
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return fd;
  setCloseOnExec(fd);
  if (nonBlocking) setNonBlocking(fd);
#endif
  noSigPipe(fd);
  return fd;
}

int acceptSocket(int listenFd, sockaddr* from, socklen_t* fromLen) {
#if WF_HAVE_ACCEPT4
  int fd = ::accept4(listenFd, from, fromLen, SOCK_CLOEXEC);
  if (fd < 0) return fd;
#else
  int fd = ::accept(listenFd, from, fromLen);
  if (fd < 0) return fd;
  setCloseOnExec(fd);
#endif
  noSigPipe(fd);
  return fd;
}

bool openPipe(int fds[2], bool nonBlocking) {
#if WF_HAVE_PIPE2
  return ::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    setCloseOnExec(fds[i]);
    if (nonBlocking) setNonBlocking(fds[i]);
  }
  return true;
#endif
}

}  // namespace wf::net
