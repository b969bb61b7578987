#include "core/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wf_config.h>
#if WF_HAVE_KERN_BOOTTIME
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/random.h"

namespace wf {

Error sysError(const std::string& op, const std::string& path, int err) {
  return internalError(op + " " + path + ": " + std::strerror(err));
}

// Whichever fields the system's struct stat has for the times.
#if WF_HAVE_ST_MTIM || WF_HAVE_ST_MTIMESPEC
namespace {
int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace
#endif
#if WF_HAVE_ST_MTIM
int64_t statMtimeNs(const struct stat& st) { return nanos(st.st_mtim); }
int64_t statCtimeNs(const struct stat& st) { return nanos(st.st_ctim); }
#elif WF_HAVE_ST_MTIMESPEC
int64_t statMtimeNs(const struct stat& st) { return nanos(st.st_mtimespec); }
int64_t statCtimeNs(const struct stat& st) { return nanos(st.st_ctimespec); }
#else
int64_t statMtimeNs(const struct stat& st) { return static_cast<int64_t>(st.st_mtime) * 1'000'000'000; }
int64_t statCtimeNs(const struct stat& st) { return static_cast<int64_t>(st.st_ctime) * 1'000'000'000; }
#endif

namespace {

std::atomic<DurabilityProbe*> gProbe{nullptr};
[[maybe_unused]] constexpr const char* kEstimatedBoot = "estimated:";

int reportSync(int fd, int rc) {
  if (rc == 0) {
    if (DurabilityProbe* p = gProbe.load(std::memory_order_acquire)) p->synced(fd);
  }
  return rc;
}

int fullSync(int fd) {
#if WF_HAVE_F_FULLFSYNC
  // fsync on macOS leaves the data in the drive's cache. Some file systems
  // (network shares) refuse F_FULLFSYNC; fsync still counts there.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

void setDurabilityProbe(DurabilityProbe* probe) { gProbe.store(probe, std::memory_order_release); }

void durabilityPoint(std::string_view point) {
  if (DurabilityProbe* p = gProbe.load(std::memory_order_acquire)) p->reached(point);
}

int syncFd(int fd) { return reportSync(fd, fullSync(fd)); }

int syncData(int fd) {
#if WF_HAVE_FDATASYNC && !WF_HAVE_F_FULLFSYNC
  return reportSync(fd, ::fdatasync(fd));
#else
  // Where the drive's cache needs its own flush, fdatasync would skip it.
  return syncFd(fd);
#endif
}

std::string bootIdentity() {
#if WF_HAVE_PROC_BOOT_ID
  Result<std::string> id = readFile("/proc/sys/kernel/random/boot_id");
  if (!id) return "";
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
  return *id;
#elif WF_HAVE_KERN_BOOTTIME
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  struct timeval tv {};
  size_t len = sizeof tv;
  if (::sysctl(mib, 2, &tv, &len, nullptr, 0) != 0) return "";
  return std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec);
#else
  // The monotonic clock counts from a point fixed for the boot (its start,
  // where it is known), so wall time minus it is the same all through one
  // boot, give or take the clocks' drift.
  struct timespec mono {};
  struct timespec real {};
  if (::clock_gettime(CLOCK_MONOTONIC, &mono) != 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0) return "";
  return std::string(kEstimatedBoot) + std::to_string(static_cast<int64_t>(real.tv_sec - mono.tv_sec));
#endif
}

bool sameBoot(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string_view est = kEstimatedBoot;
  if (a.starts_with(est) && b.starts_with(est)) {
    char* end = nullptr;
    long long x = std::strtoll(a.c_str() + est.size(), &end, 10);
    if (*end != '\0') return false;
    long long y = std::strtoll(b.c_str() + est.size(), &end, 10);
    if (*end != '\0') return false;
    // Seconds apart only by rounding and drift; two boots of one machine
    // are further apart than this.
    return std::llabs(x - y) <= 10;
  }
  return a == b;
}

void removeAtomicLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with('.') || name.find(".tmp-") == std::string_view::npos) continue;
    (void)::unlinkat(dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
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
  durabilityPoint("atomic-write:renaming");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)syncFd(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace wf
