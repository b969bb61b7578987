#pragma once
// How the core opens its sockets and pipes: close-on-exec from the start (a
// browser or notifier started later must not hold them), and never raising
// SIGPIPE when the peer has gone. Every socket the core creates or accepts,
// and every pipe it makes, comes from here.
#include <sys/socket.h>

namespace wf::net {

// Flags for send() and sendto(): a write to a closed peer fails with EPIPE
// instead of raising SIGPIPE (MSG_NOSIGNAL). Where the system has no such
// flag this is 0, and noSigPipe() keeps the signal away instead.
extern const int kSendFlags;

// socket(2), close-on-exec, non-blocking when asked, with noSigPipe()
// applied. -1 with errno on failure.
int openSocket(int domain, int type, int protocol, bool nonBlocking = false);
// accept(2), close-on-exec (blocking or not as the listener leaves it), with
// noSigPipe() applied. -1 with errno on failure.
int acceptSocket(int listenFd, sockaddr* from, socklen_t* fromLen);
// pipe(2), both ends close-on-exec, and non-blocking when asked. False with
// errno on failure (fds untouched).
bool openPipe(int fds[2], bool nonBlocking = false);

void setCloseOnExec(int fd);
void setNonBlocking(int fd);
// Keeps SIGPIPE from writes to fd: the socket option where there is one;
// where there is neither it nor MSG_NOSIGNAL, SIGPIPE is ignored for the
// whole process (once).
void noSigPipe(int fd);

}  // namespace wf::net
