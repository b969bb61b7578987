#include "core/net/wakeup.h"

#include <unistd.h>
#include <wf_config.h>

#include <cstdint>

#if WF_HAVE_EVENTFD
#include <sys/eventfd.h>
#else
#include "core/net/fd_flags.h"
#endif

namespace wf::net {

WakeFd::WakeFd() {
#if WF_HAVE_EVENTFD
  readFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  writeFd_ = readFd_;
#else
  // A pipe, both ends non-blocking so that neither signal() nor drain()
  // ever waits; a full pipe is readable, which is all a signal needs.
  int p[2];
  if (!openPipe(p, true)) return;
  readFd_ = p[0];
  writeFd_ = p[1];
#endif
}

WakeFd::~WakeFd() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

void WakeFd::signal() {
  if (writeFd_ < 0) return;
  // An eventfd takes an 8-byte count; a pipe takes the same 8 bytes.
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
