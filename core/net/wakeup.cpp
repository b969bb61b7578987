#include "core/net/wakeup.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace wf::net {

WakeFd::WakeFd() {
  readFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  writeFd_ = readFd_;
  if (readFd_ >= 0) return;
  // No eventfd: a pipe, both ends non-blocking so that neither signal() nor
  // drain() ever waits.
  int p[2];
  if (::pipe(p) != 0) return;
  for (int fd : p) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  readFd_ = p[0];
  writeFd_ = p[1];
}

WakeFd::~WakeFd() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

void WakeFd::signal() {
  if (writeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(writeFd_, &one, sizeof one);
}

void WakeFd::drain() {
  if (readFd_ < 0) return;
  uint64_t v;
  while (::read(readFd_, &v, sizeof v) > 0) {
  }
}

}  // namespace wf::net
