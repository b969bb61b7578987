/*
 * Computes SHA-256 step by step over OpenSSL's EVP interface. Bytes from memory and ranges read
 * from a file go through the same update into one context, so both can feed one digest as long as
 * they come in file order. Reading the result finalises a copy, and the one-shot helper is built
 * from the same calls.
 */
#include "core/digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/text.h"

namespace wf {
namespace {

// Small enough to stay in the processor's cache between the read and the
// digest.
constexpr size_t kReadPiece = 256 << 10;

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

void Sha256::update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx_, data, n);
}

Status Sha256::updateFromFile(int fd, int64_t from, int64_t to) {
  // An empty or reversed range returns before the 256 KiB buffer is allocated.
  if (to <= from) return {};
  auto buf = std::make_unique_for_overwrite<char[]>(kReadPiece);
  return updateFromFile(fd, from, to, buf.get(), kReadPiece);
}

Status Sha256::updateFromFile(int fd, int64_t from, int64_t to, char* buf, size_t bufSize) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufSize), to - from));
    // pread takes its offset explicitly, so the descriptor's own position is neither used nor
    // moved. A short read just advances from, and the loop asks for the rest.
    ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return internalError("read for the digest: " + std::system_category().message(errno));
    if (got == 0) return internalError("read for the digest: the file is shorter than expected");
    update(buf, static_cast<size_t>(got));
    from += got;
  }
  return {};
}

std::string Sha256::hex() const {
  // A copy keeps this digest open for more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_MD_CTX_copy_ex(copy, ctx_);
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return toHex(out, n);
}

std::string sha256Hex(std::string_view data) {
  Sha256 d;
  d.update(data.data(), data.size());
  return d.hex();
}

std::string parseSha256(std::string_view text) {
  if (text.size() != 64) return "";
  std::string out(text);
  for (char& c : out) {
    // Folding comes before the check, so "AB" passes as "ab".
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return out;
}

}  // namespace wf
