#include "core/random.h"

#include <fcntl.h>
#include <unistd.h>
#include <wf_config.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/text.h"

#if WF_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace wf {

namespace {

void fillRandom(uint8_t* buf, size_t n) {
#if WF_HAVE_ARC4RANDOM_BUF && !WF_HAVE_GETRANDOM
  // Never fails, never blocks once the system is up.
  arc4random_buf(buf, n);
#else
#if WF_HAVE_GETRANDOM
  auto readSome = [](uint8_t* p, size_t k) { return ::getrandom(p, k, 0); };
#else
  static const int urandom = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  auto readSome = [](uint8_t* p, size_t k) { return urandom < 0 ? ssize_t{-1} : ::read(urandom, p, k); };
#endif
  size_t got = 0;
  while (got < n) {
    ssize_t r = readSome(buf + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      // Without a random source no token or id can be trusted; there is no
      // sensible way to carry on.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
#endif
}

}  // namespace

std::string randomHex(size_t n) {
  std::vector<uint8_t> buf(n);
  fillRandom(buf.data(), n);
  return toHex(buf.data(), n);
}

std::string randomUUID() {
  uint8_t b[16];
  fillRandom(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // variant 10
  std::string h = toHex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace wf
