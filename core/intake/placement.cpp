#include "core/intake/placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wf_config.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "core/fsutil.h"
#include "core/naming.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {

namespace {

constexpr size_t kCopyBuffer = size_t{256} * 1024;

// Flushes a file's data (or a folder's entries) to stable storage. Some file
// systems cannot sync a descriptor of that kind and say so with EINVAL; that
// is not a data loss.
Status syncPath(const std::string& path, bool directory) {
  int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return sysError("open", path, errno);
  // A file needs its bytes and size, not its times: the data flush is
  // enough, and its name is flushed with the folder.
  int rc = directory ? syncFd(fd) : syncData(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EROFS) return sysError("fsync", path, err);
  return {};
}

enum class RenameResult { Done, Taken, Failed };

// Renames only when nothing exists at to.
RenameResult renameNoReplace(const std::string& from, const std::string& to, int& err) {
#if WF_HAVE_RENAMEX_NP
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return RenameResult::Done;
  err = errno;
#elif WF_HAVE_RENAMEAT2
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return RenameResult::Done;
  err = errno;
#else
  err = ENOSYS;  // no exclusive rename call: go on to the link below
#endif
  if (err == EEXIST) return RenameResult::Taken;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return RenameResult::Failed;
  // The file system has no exclusive rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return RenameResult::Done;
  }
  err = errno;
  if (err == EEXIST) return RenameResult::Taken;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return RenameResult::Failed;
  // Neither exists here (FAT-like file systems). The placement lock is held
  // and the name was free a moment ago; a plain rename is the best left.
  if (::rename(from.c_str(), to.c_str()) == 0) return RenameResult::Done;
  err = errno;
  return RenameResult::Failed;
}

}  // namespace

std::string partialName(std::string_view id) {
  std::string name = ".";
  name += id;
  name += kPartialSuffix;
  return name;
}

bool isPartialName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
  std::string_view hex = name.substr(1, name.size() - 1 - kPartialSuffix.size());
  if (hex.size() != 12 && hex.size() != 24) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<PartialFile> PartialFile::create(const std::string& dir, std::string_view id, mode_t mode) {
  std::string path = joinPath(dir, partialName(id));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path, errno);
  return PartialFile(fd, std::move(path));
}

PartialFile::PartialFile(PartialFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), kept_(std::exchange(o.kept_, true)) {}

PartialFile::~PartialFile() {
  closeFd();
  if (!kept_) ::unlink(path_.c_str());
}

bool PartialFile::closeFd() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

Result<std::string> uniquePath(const std::string& dir, const std::string& name) {
  std::string ext = Extname(name);
  std::string base = name.substr(0, name.size() - ext.size());
  std::string candidate = joinPath(dir, name);
  for (int64_t n = 1;; ++n) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return sysError("lstat", candidate, errno);
    }
    char num[32];
    std::snprintf(num, sizeof num, " (%lld)", static_cast<long long>(n));
    candidate = joinPath(dir, base + num + ext);
  }
}

std::mutex& placementMutex() {
  static std::mutex m;
  return m;
}

namespace {

// Targets chosen and not yet renamed onto; guarded by the placement lock.
std::set<std::string>& heldNames() {
  static std::set<std::string> held;
  return held;
}

// uniquePath, passing over the names other placements hold; the name found
// is held until released. Placement lock held.
Result<std::string> holdFreeName(const std::string& dir, const std::string& name) {
  std::string ext = Extname(name);
  std::string base = name.substr(0, name.size() - ext.size());
  for (int64_t n = 0;; ++n) {
    std::string wanted = name;
    if (n > 0) {
      char num[32];
      std::snprintf(num, sizeof num, " (%lld)", static_cast<long long>(n));
      wanted = base + num + ext;
    }
    Result<std::string> free = uniquePath(dir, wanted);
    if (!free) return free;
    if (heldNames().insert(*free).second) return free;
  }
}

}  // namespace

Result<std::string> placeFile(const std::string& partPath, const std::string& dir, const std::string& name,
                              bool dataFlushed, const BeforeRename& beforeRename) {
  // Announce a file only once its bytes are on disk. Outside the lock: the
  // file is this transfer's own, and other files finishing meanwhile need
  // not wait for this flush.
  if (!dataFlushed) {
    Status synced = syncPath(partPath, false);
    if (!synced) return synced.takeError();
  }
  // A name taken between the lookup and the rename (by another program) moves
  // on to the next candidate; the bound only guards against a folder that
  // keeps changing under us.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Result<std::string> target = [&] {
      std::lock_guard lock(placementMutex());
      return holdFreeName(dir, name);
    }();
    if (!target) return target;
    if (beforeRename) beforeRename(*target);
    int err = 0;
    RenameResult moved;
    {
      std::lock_guard lock(placementMutex());
      moved = renameNoReplace(partPath, *target, err);
      heldNames().erase(*target);
    }
    switch (moved) {
      case RenameResult::Done:
        durabilityPoint("place:renamed");
        // Outside the lock: files finishing elsewhere need not wait for
        // this folder's flush.
        (void)syncPath(dir.empty() ? "." : dir, true);
        return target;
      case RenameResult::Taken:
        continue;
      case RenameResult::Failed:
        return sysError("rename", partPath, err);
    }
  }
  return sysError("rename", partPath, EEXIST);
}

void setModTime(const std::string& path, int64_t ms) {
  if (ms < 1) return;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  struct timespec times[2] = {ts, ts};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

UploadHeaders uploadHeaders(const net::Request& req) {
  UploadHeaders h;
  std::optional<std::string> decoded = decodeURIComponent(req.header("X-File-Name"));
  h.name = SanitizeName(decoded && !decoded->empty() ? *decoded : std::string("file"));
  h.declaredLen = req.headers.has("Content-Length") && req.contentLength >= 0 ? req.contentLength : -1;
  json::value lastMod(req.header("X-Last-Modified"));
  double ms = jsNumber(&lastMod);
  if (std::isfinite(ms) && std::trunc(ms) == ms && std::fabs(ms) <= 9007199254740991.0 && ms > 0)
    h.lastModMs = static_cast<int64_t>(ms);
  return h;
}

Result<SavedFile> receiveToDir(const net::Request& req, const std::string& dir, const std::string& name,
                               int64_t declaredLen, int64_t lastModMs) {
  if (declaredLen < 0) return httpError(411, "Thiếu Content-Length");
  Status made = mkdirAll(dir);
  if (!made) return made.takeError();

  Result<PartialFile> created = PartialFile::create(dir, randomHex(6), 0666);
  if (!created) return created.takeError();
  PartialFile& part = *created;

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  int64_t copied = 0;
  bool failed = false;
  for (;;) {
    net::IoResult r = req.read(buf.get(), kCopyBuffer);
    if (!r.ok()) {
      failed = true;
      break;
    }
    if (r.n == 0) break;
    if (writeAll(part.fd(), buf.get(), r.n) != 0) {
      failed = true;
      break;
    }
    copied += static_cast<int64_t>(r.n);
  }
  if (!part.closeFd()) failed = true;
  if (failed) return internalError("Người gửi đã huỷ");

  if (copied != declaredLen) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Thiếu dữ liệu (%lld/%lld byte)", static_cast<long long>(copied),
                  static_cast<long long>(declaredLen));
    return internalError(msg);
  }
  Result<std::string> target = placeFile(part.path(), dir, name);
  if (!target) return target.takeError();
  part.keep();
  setModTime(*target, lastModMs);
  return SavedFile{*target, baseName(*target), copied};
}

void cleanPartials(const std::string& dir, const std::vector<std::string>& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!isPartialName(e->d_name) || std::find(keep.begin(), keep.end(), e->d_name) != keep.end()) continue;
    (void)::unlinkat(dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace wf
