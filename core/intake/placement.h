#pragma once
// Putting received files into a folder. Received data never overwrites
// anything: it is written to a hidden partial file (".<id>.wfpart" in the
// target folder) and renamed onto a free name only once complete. Also the
// one-shot receiver that streams a request body into a folder, and the
// clean-up of partial files left by an earlier run.
//
// Threads: every function may be called from any request thread. The
// placement lock serialises choosing a free name and renaming onto it; a
// chosen name stays held until its rename is done, so two transfers that
// finish together with the same name never pick the same target. No flush
// runs under it; nothing else here takes a lock.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http.h"
#include "core/result.h"

namespace wf {

// "." + id + ".wfpart": the name of the partial file for a transfer id.
std::string partialName(std::string_view id);
// "." + 12 or 24 lower-case hex digits + ".wfpart": the only names this
// process ever uses for partial files.
bool isPartialName(std::string_view name);

// A partial file that is deleted on destruction unless kept.
class PartialFile {
 public:
  // Creates (or empties) dir/partialName(id), open for reading and writing.
  static Result<PartialFile> create(const std::string& dir, std::string_view id, mode_t mode);
  ~PartialFile();
  PartialFile(PartialFile&& o) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // False when close reported an error (the data may not have been written).
  bool closeFd();
  // The file stays on disk: it was placed, or someone else owns it now.
  void keep() { kept_ = true; }

 private:
  PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

// dir/name, or the first of "base (1).ext", "base (2).ext", ... at which
// nothing exists (checked without following links). A lookup that fails for
// any reason other than "does not exist" ends the search with that error.
Result<std::string> uniquePath(const std::string& dir, const std::string& name);

// Held while a free name is chosen or the partial file renamed onto it.
std::mutex& placementMutex();

// Runs with the chosen target path after the file's data is flushed and
// before the rename, with no lock held (a journal records its intent here).
using BeforeRename = std::function<void(const std::string& target)>;

// Moves a complete partial file onto a free name in dir: it flushes the file
// to disk (unless the caller already flushed its data and size), then picks
// uniquePath among the names no other placement holds, runs beforeRename,
// renames without ever replacing an entry (a name taken meanwhile moves on
// to the next candidate), and flushes the folder. Returns the final path.
// On failure the partial file is left in place for the caller to delete.
Result<std::string> placeFile(const std::string& partPath, const std::string& dir, const std::string& name,
                              bool dataFlushed = false, const BeforeRename& beforeRename = {});

// Sets access and modification time (millisecond precision); ms < 1 and any
// failure are ignored.
void setModTime(const std::string& path, int64_t ms);

struct UploadHeaders {
  std::string name;          // cleaned, never empty
  int64_t declaredLen = -1;  // -1 without Content-Length
  int64_t lastModMs = 0;     // 0 when absent or unusable
};
UploadHeaders uploadHeaders(const net::Request& req);

struct SavedFile {
  std::string path;
  std::string name;  // final component of path
  int64_t size = 0;
};
// Stores the request body as a new file in dir (created if missing).
Result<SavedFile> receiveToDir(const net::Request& req, const std::string& dir, const std::string& name,
                               int64_t declaredLen, int64_t lastModMs);

// Deletes leftover partial files directly in dir, except the names in keep
// (those of restored uploads); every failure is ignored.
void cleanPartials(const std::string& dir, const std::vector<std::string>& keep = {});

}  // namespace wf
