/*
 * Lays a list of files out as one stored archive, then produces any byte range of it.
 * ZipPlan::make takes each file's size, time and CRC-32 and builds an ordered list of pieces, made
 * header bytes alternating with references to file contents, while the central directory grows on
 * the side and becomes the last piece. ZipPlan::write finds the first piece that reaches into the
 * wanted range and sends from there. Both rest on the pieces being contiguous and in offset order.
 * The CRC cache is shared by all plans in the process.
 */
#include "core/intake/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/fsutil.h"

namespace wf {

namespace {

// In a 32-bit ZIP field this value means "look in the ZIP64 data", so the checks use >=: a file of
// exactly 0xFFFFFFFF bytes needs ZIP64 as well.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kUtf8Names = 0x0800;
constexpr uint16_t kMadeBy = (3 << 8) | 45;  // Unix, ZIP64-era format
constexpr size_t kCrcBuffer = size_t{1} << 20;

// Low byte first, whatever the host's order: put32 of 0x04034b50 gives the bytes 50 4b 03 04.
// Higher bits are dropped.
void put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & kMax32);
  put32(out, v >> 32);
}

// MS-DOS time and date of the local time; 1980-01-01 for anything earlier.
std::pair<uint16_t, uint16_t> dosTime(int64_t mtimeNs) {
  time_t t = static_cast<time_t>(mtimeNs / 1'000'000'000);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {0, (1 << 5) | 1};
  // Seconds are halved to fit five bits: 13:45:31 becomes (13 << 11) | (45 << 5) | 15 = 28079.
  auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

struct CrcKey {
  std::string path;
  int64_t size;
  int64_t mtimeNs;
  bool operator<(const CrcKey& o) const {
    return std::tie(path, size, mtimeNs) < std::tie(o.path, o.size, o.mtimeNs);
  }
};

// A cache entry is a few dozen bytes; the bound only keeps a long-running
// core from growing without end.
constexpr size_t kCrcCacheMax = 200'000;

}  // namespace

// The mutex is released while the file is read, so one large file does not hold up other lookups.
// Two threads may then read the same file at once; the later store simply replaces the earlier.
Result<uint32_t> fileCrc32(const std::string& path, int64_t size, int64_t mtimeNs) {
  static std::mutex mu;
  static std::map<CrcKey, uint32_t> cache;
  CrcKey key{path, size, mtimeNs};
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  auto buf = std::make_unique<unsigned char[]>(kCrcBuffer);
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t left = size;
  while (left > 0) {
    // Never reads past size, so for a file that has grown the checksum still covers just the bytes
    // the headers announce.
    ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(left, kCrcBuffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before size bytes sets no errno, so a file that shrank is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return sysError("read", path, err);
    }
    crc = crc32(crc, buf.get(), static_cast<uInt>(n));
    left -= n;
  }
  ::close(fd);
  auto value = static_cast<uint32_t>(crc);
  std::lock_guard lock(mu);
  if (cache.size() >= kCrcCacheMax) cache.clear();
  cache[key] = value;
  return value;
}

Result<ZipPlan> ZipPlan::make(const std::vector<ZipSource>& files) {
  ZipPlan plan;
  std::string central;
  int64_t at = 0;
  auto addBytes = [&](std::string bytes) {
    int64_t len = static_cast<int64_t>(bytes.size());
    plan.pieces_.push_back(Piece{std::move(bytes), "", 0, at});
    at += len;
  };
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) return sysError("stat", f.path, errno);
    if (!S_ISREG(st.st_mode)) return sysError("open", f.path, EINVAL);
    const auto size = static_cast<uint64_t>(st.st_size);
    int64_t mtimeNs = statMtimeNs(st);
    Result<uint32_t> crc = fileCrc32(f.path, st.st_size, mtimeNs);
    if (!crc) return crc.takeError();
    const std::pair<uint16_t, uint16_t> stamp = dosTime(mtimeNs);
    const uint16_t time = stamp.first;
    const uint16_t date = stamp.second;
    const bool bigSize = size >= kMax32;
    // Taken before the local header is added, because the central entry must point at that header
    // and not at the data after it.
    const auto offset = static_cast<uint64_t>(at);
    const bool bigOffset = offset >= kMax32;
    const uint16_t need = bigSize || bigOffset ? 45 : 20;

    // The fields that the local and the central header share, in order.
    auto common = [&](std::string& out) {
      put16(out, need);
      put16(out, kUtf8Names);
      put16(out, 0);  // stored
      put16(out, time);
      put16(out, date);
      put32(out, *crc);
      put32(out, bigSize ? kMax32 : size);  // compressed size
      put32(out, bigSize ? kMax32 : size);
      put16(out, f.name.size());
    };
    std::string local;
    put32(local, 0x04034b50);
    common(local);
    // 20 bytes: tag and length (4), then both sizes (16).
    put16(local, bigSize ? 20 : 0);
    local += f.name;
    if (bigSize) {
      put16(local, 0x0001);
      put16(local, 16);
      put64(local, size);
      put64(local, size);
    }
    addBytes(std::move(local));
    plan.pieces_.push_back(Piece{"", f.path, st.st_size, at});
    at += st.st_size;

    // Holds only the values that overflowed, sizes before offset. A small file past 4 GiB gets 8
    // bytes here, so its extra field is 12 long with tag and length.
    std::string extra;
    if (bigSize) {
      put64(extra, size);
      put64(extra, size);
    }
    if (bigOffset) put64(extra, offset);
    put32(central, 0x02014b50);
    put16(central, kMadeBy);
    common(central);
    put16(central, extra.empty() ? 0 : extra.size() + 4);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The upper half carries the Unix mode, a regular file with rw-r--r--.
    put32(central, uint64_t{0100644} << 16);
    put32(central, bigOffset ? kMax32 : offset);
    central += f.name;
    if (!extra.empty()) {
      put16(central, 0x0001);
      put16(central, extra.size());
      central += extra;
    }
  }
  const auto cdOffset = static_cast<uint64_t>(at);
  const auto cdSize = static_cast<uint64_t>(central.size());
  const uint64_t count = files.size();
  std::string end = std::move(central);
  const bool zip64 = count >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
  if (zip64) {
    const uint64_t recordAt = cdOffset + cdSize;
    put32(end, 0x06064b50);
    // Counts what follows this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(end, 44);
    put16(end, kMadeBy);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdOffset);
    // The locator, which leads a reader coming from the end of the archive back to the record at
    // recordAt.
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, recordAt);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min<uint64_t>(count, kMax16));
  put16(end, std::min<uint64_t>(count, kMax16));
  put32(end, std::min<uint64_t>(cdSize, kMax32));
  put32(end, std::min<uint64_t>(cdOffset, kMax32));
  put16(end, 0);
  addBytes(std::move(end));
  plan.size_ = at;
  return plan;
}

Status ZipPlan::write(net::ResponseWriter& w, int64_t start, int64_t length) const {
  int64_t stop = start + length;
  // Finds the first piece that ends after start. If the first piece is 50 bytes long, start 50
  // selects the second one.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), start,
                             [](int64_t pos, const Piece& p) { return pos < p.at + p.length(); });
  for (; it != pieces_.end() && it->at < stop; ++it) {
    int64_t from = std::max(start, it->at) - it->at;
    int64_t to = std::min(stop, it->at + it->length()) - it->at;
    // Pieces of empty files have no bytes to send and are passed over without opening the file.
    if (to <= from) continue;
    if (it->path.empty()) {
      Status s = w.write(
          std::string_view(it->bytes).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
      if (!s) return s;
      continue;
    }
    int fd = ::open(it->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", it->path, errno);
    Status s = w.sendFile(fd, from, to - from);
    ::close(fd);
    if (!s) return s;
  }
  return {};
}

}  // namespace wf
