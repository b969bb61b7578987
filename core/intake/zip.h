#pragma once
// A folder as one ZIP archive, streamed from its files: stored entries (no
// compression), UTF-8 names, ZIP64 records only where a size, an offset or
// the entry count needs them. The archive's layout is planned first, so its
// length is known before the first byte and any byte range of it can be
// produced on its own (a phone resumes a cut download with Range). Nothing
// is copied: headers are made in memory, file bytes are sent from the files.
//
// The CRC-32 of every file is needed up front (headers precede the data, and
// data descriptors would still need it for the central directory). It is
// computed by reading each file once and remembered per path, size and
// modification time, so the next download of the same folder reads nothing.
//
// Threads: planning and serving may run on any threads; the CRC cache has a
// mutex of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/http.h"
#include "core/result.h"

namespace wf {

struct ZipSource {
  std::string name;  // path inside the archive, "/"-separated
  std::string path;  // the file on disk
};

class ZipPlan {
 public:
  // Stats and checksums the files; a file that is gone or unreadable fails
  // the plan with its error.
  static Result<ZipPlan> make(const std::vector<ZipSource>& files);
  int64_t size() const { return size_; }
  // Writes bytes [start, start + length) of the archive.
  Status write(net::ResponseWriter& w, int64_t start, int64_t length) const;

 private:
  // A piece of the archive: bytes made here, or a file's contents.
  struct Piece {
    std::string bytes;
    std::string path;
    int64_t fileSize = 0;
    int64_t at = 0;  // offset in the archive
    int64_t length() const { return path.empty() ? static_cast<int64_t>(bytes.size()) : fileSize; }
  };
  std::vector<Piece> pieces_;
  int64_t size_ = 0;
};

// The CRC-32 of a file's contents (zlib's), from the cache when the file's
// size and modification time are those it was computed for.
Result<uint32_t> fileCrc32(const std::string& path, int64_t size, int64_t mtimeNs);

}  // namespace wf
