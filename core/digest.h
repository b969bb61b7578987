#pragma once
// SHA-256 of received and sent files, through OpenSSL's libcrypto (EVP).
// A digest is fed in pieces as bytes arrive or leave, and can be caught up
// from a file when the bytes did not pass through this process (spliced
// straight from the socket into the file, or written before a restart).
//
// Threads: one Sha256 is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

struct evp_md_ctx_st;

namespace wf {

// The request header that carries the sender's digest of the whole file.
inline constexpr const char* kDigestHeader = "X-WF-SHA256";
// The answer to a last chunk whose bytes are not the bytes that were sent:
// the receiver starts the upload again from 0, and the sender sends again.
inline constexpr const char* kDigestMismatch = "Tệp nhận được khác tệp gửi đi, đang gửi lại";

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts over with no bytes.
  void reset();
  void update(const void* data, size_t n);
  // Reads bytes [from, to) of the open file fd into the digest.
  Status updateFromFile(int fd, int64_t from, int64_t to);
  // The same through the caller's buffer, for a reader that keeps one.
  Status updateFromFile(int fd, int64_t from, int64_t to, char* buf, size_t bufSize);
  // 64 lower-case hexadecimal digits of what was fed so far; the digest can
  // be fed on afterwards.
  std::string hex() const;

 private:
  evp_md_ctx_st* ctx_;
};

// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// A header value that names a digest: 64 hexadecimal digits in either case,
// returned in lower case; "" for anything else.
std::string parseSha256(std::string_view text);

}  // namespace wf
