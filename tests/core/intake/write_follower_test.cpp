#include "core/intake/write_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "core/digest.h"
#include "tests/support/temp_dir.h"

namespace wf {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A partial file, and the digest and marks a follower keeps for it.
class WriteFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  // Writes bytes [from, to) of `bytes` at the same offsets in 1 MiB pieces,
  // each announced as soon as it is in the page cache.
  void write(WriteFollower& follower, const std::string& bytes, int64_t from, int64_t to) const {
    for (int64_t at = from; at < to; at += kMiB) {
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, static_cast<size_t>(kMiB), at), kMiB);
      follower.advanced(at + kMiB);
    }
  }

  test::TempDir dir;
  const std::string path = dir.sub("part");
  int fd = -1;
  Sha256 digest;
  int64_t hashed = 0;
  int64_t flushed = 0;
};

// A writer far faster than the digest (pieces land in the page cache and are
// announced at once) must end with the digest and the flush over every byte:
// it waits whenever the hasher falls behind, and finish() completes both.
// The rewind in the middle throws away bytes the hasher may have seen.
TEST_F(WriteFollowerTest, DigestAndFlushCoverAFastWriterAcrossARewind) {
  const std::string data = randomBytes(static_cast<size_t>(72 * kMiB), 7);
  const std::string wrong = randomBytes(static_cast<size_t>(40 * kMiB), 8);
  {
    WriteFollower follower(path, digest, hashed, flushed);
    // The sender sent 40 MiB of other bytes, then went back to 24 MiB.
    write(follower, wrong, 0, 40 * kMiB);
    follower.truncated(24 * kMiB);
    ASSERT_EQ(::ftruncate(fd, 24 * kMiB), 0);
    write(follower, data, 24 * kMiB, static_cast<int64_t>(data.size()));
    follower.finish(static_cast<int64_t>(data.size()));
  }
  const std::string want =
      wrong.substr(0, static_cast<size_t>(24 * kMiB)) + data.substr(static_cast<size_t>(24 * kMiB));
  EXPECT_EQ(hashed, static_cast<int64_t>(want.size()));
  EXPECT_EQ(flushed, static_cast<int64_t>(want.size()));
  EXPECT_EQ(digest.hex(), sha256Hex(want));
}

// Below a flush window the syncer only starts the pages' writeback: that is
// no flush, so the flushed mark (what a crash cannot lose) stays where it was
// until a real flush, here the one finish() makes.
TEST_F(WriteFollowerTest, StartedWritebackIsNotCountedAsFlushed) {
  const std::string data = randomBytes(static_cast<size_t>(24 * kMiB), 9);
  WriteFollower follower(path, digest, hashed, flushed);
  write(follower, data, 0, 24 * kMiB);
  // The helper threads work on the real disk's time and show nothing to wait
  // for when they rightly do not flush: give a wrong flush time to happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  follower.stop();
  EXPECT_EQ(flushed, 0);
  follower.finish(24 * kMiB);
  EXPECT_EQ(flushed, 24 * kMiB);
  EXPECT_EQ(hashed, 24 * kMiB);
  EXPECT_EQ(digest.hex(), sha256Hex(data));
}

}  // namespace
}  // namespace wf
