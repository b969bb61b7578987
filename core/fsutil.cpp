#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wf_config.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/random.h"

namespace wf {

Error sysError(const std::string& op, const std::string& path, int err) {
  return internalError(op + " " + path + ": " + std::strerror(err));
}

int syncFd(int fd) {
#if WF_HAVE_F_FULLFSYNC
  // fsync on macOS leaves the data in the drive's cache. Some file systems
  // (network shares) refuse F_FULLFSYNC; fsync still counts there.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

int syncData(int fd) {
#if WF_HAVE_FDATASYNC && !WF_HAVE_F_FULLFSYNC
  return ::fdatasync(fd);
#else
  // Where the drive's cache needs its own flush, fdatasync would skip it.
  return syncFd(fd);
#endif
}

void startWriteback(int fd, int64_t offset, int64_t length) {
#if WF_HAVE_SYNC_FILE_RANGE
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

int writeAll(int fd, const void* data, size_t n, int64_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return 0;
}

std::optional<std::string> absoluteClean(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string baseName(const std::string& path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

std::string dirName(const std::string& path) {
  size_t s = path.find_last_of('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string dir = dirName(path);
  std::string name = ".";
  name += baseName(path);
  name += ".tmp-";
  name += randomHex(6);
  std::string tmp = joinPath(dir, name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmp, errno);
  // The creation mode passes through the umask; a secret file must stay 0600.
  ::fchmod(fd, mode);
  if (int e = writeAll(fd, data.data(), data.size()); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("write", tmp, e);
  }
  int syncRc = syncFd(fd);
  int e = errno;
  if (::close(fd) != 0 && syncRc == 0) {
    syncRc = -1;
    e = errno;
  }
  if (syncRc != 0) {
    ::unlink(tmp.c_str());
    return sysError("sync", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace wf
