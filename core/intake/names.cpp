/*
 * Turns an upload request into a finished file in a folder. uploadHeaders cleans the name and
 * reads the length and time; receiveToDir streams the body into a hidden partial file in the
 * target folder, checks the byte count and hands it to placeFile. That syncs the data, asks
 * uniquePath for a free name and renames without replacing, all under one process-wide mutex.
 * Until the rename succeeds a PartialFile owns the partial and deletes it on every early return.
 * cleanPartials removes leftovers that no destructor got to, such as after a crash.
 */
#include "core/intake/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core/random.h"
#include "core/text.h"
#include "core/values.h"

namespace wf {

namespace {

// The name limits count code points here and bytes in kMaxNameBytes; SanitizeName applies both,
// since a short name in a multi-byte script can still be too many bytes.
constexpr size_t kMaxNameRunes = 180;
constexpr size_t kMaxExtRunes = 20;
// File systems limit a name to 255 bytes; the margin leaves room for " (n)".
constexpr size_t kMaxNameBytes = 240;
constexpr size_t kCopyBuffer = 256 * 1024;
// Ties three places together: receiveToDir creates files with it, isPartialName recognises them by
// it, and SanitizeName keeps it off the end of stored names.
constexpr std::string_view kPartialSuffix = ".wfpart";

// Perl syntax without the multi-line default, so ^ and $ mean the ends of the
// text as they do in the patterns' original engine.
constexpr auto kRegexFlags = boost::regex::perl | boost::regex::no_mod_m;

// Slashes are missing from this set because finalComponent has already removed them. The static is
// built once, on first use, and that is thread-safe.
const boost::regex& unsafeChars() {
  static const boost::regex re("[<>:\"|?*\\x00-\\x1F]", kRegexFlags);
  return re;
}
const boost::regex& trailingDotsSpaces() {
  static const boost::regex re("[. ]+$", kRegexFlags);
  return re;
}
// Must match the whole stem: "con" is caught, "console" is not.
const boost::regex& reservedDevice() {
  static const boost::regex re("(?i)^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])$", kRegexFlags);
  return re;
}

// The error number comes in as a value, so nothing done while building the text can change it.
std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Composes letters and accents, so "e" plus a combining acute becomes one code point and
// equal-looking names compare equal. On an error the input comes back unchanged. utf8proc
// allocates the result with malloc, hence free.
std::string nfc(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return s;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

bool endsWithPartialSuffix(std::string_view s) {
  if (s.size() < kPartialSuffix.size()) return false;
  return net::equalsIgnoreCase(s.substr(s.size() - kPartialSuffix.size()), kPartialSuffix);
}

// The first code points of s that fit in maxBytes.
std::string cutBytes(std::string_view s, size_t maxBytes) {
  // Steps by the length each lead byte announces, so it needs valid UTF-8 to stay on boundaries.
  // For "aé" and 2 bytes, "a" fits, "é" would end at byte 3, and the result is "a".
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (i + len > maxBytes || i + len > s.size()) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

// Both separators count, whatever system the sender runs: "C:\pics\a.jpg" gives "a.jpg". A path
// ending in a separator gives an empty string.
std::string finalComponent(std::string_view p) {
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "."; the last two are where mkdirAll stops
// climbing.
std::string dirOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// Flushes a file's data (or a folder's entries) to stable storage. Some file
// systems cannot sync a descriptor of that kind and say so with EINVAL; that
// is not a data loss.
Status syncPath(const std::string& path, bool directory) {
  int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return internalError(errnoText("open", path, errno));
#ifdef __APPLE__
  // fsync on macOS leaves the data in the drive's cache.
  int rc = ::fcntl(fd, F_FULLFSYNC);
  // Some file systems refuse F_FULLFSYNC; a plain fsync is then the strongest flush available.
  if (rc != 0) rc = ::fsync(fd);
#else
  int rc = ::fsync(fd);
#endif
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EROFS)
    return internalError(errnoText("fsync", path, err));
  return {};
}

// Taken tells placeFile to look for another name, while Failed ends the placement. err is
// meaningful to the caller only with Failed.
enum class RenameResult { Done, Taken, Failed };

// Renames only when nothing exists at to.
RenameResult renameNoReplace(const std::string& from, const std::string& to, int& err) {
#ifdef __APPLE__
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return RenameResult::Done;
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return RenameResult::Done;
#endif
  err = errno;
  if (err == EEXIST) return RenameResult::Taken;
  // Only errors that mean "not supported here" lead on to the fallbacks. A real failure, such as a
  // denied permission, is reported at once.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return RenameResult::Failed;
  // The file system has no exclusive rename: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return RenameResult::Done;
  }
  err = errno;
  if (err == EEXIST) return RenameResult::Taken;
  // EPERM is what link reports on Linux when the file system has no hard links, so it counts as
  // unsupported here.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return RenameResult::Failed;
  // Neither exists here (FAT-like file systems). The placement lock is held
  // and the name was free a moment ago; a plain rename is the best left.
  if (::rename(from.c_str(), to.c_str()) == 0) return RenameResult::Done;
  err = errno;
  return RenameResult::Failed;
}

// Creates missing parents first: for "/a/b/c" with only "/a" present it recurses to make "/a/b",
// then makes "c". stat follows links, so a symlink to a folder is accepted.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return internalError(errnoText("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    Status s = mkdirAll(parent);
    if (!s) return s;
  }
  // EEXIST is fine: another upload may have created the folder since the stat, and "x/y/" was
  // already made as its own parent "x/y".
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return internalError(errnoText("mkdir", dir, errno));
  return {};
}

// A partial file that is deleted unless committed.
class PartialFile {
 public:
  // Takes over the open descriptor and the duty to delete the path.
  PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PartialFile() {
    closeFd();
    if (!committed_) ::unlink(path_.c_str());
  }
  // A copy would close the descriptor twice and delete a file the other object still uses.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Some write errors surface only at close, so the result matters. fd_ is cleared even on
  // failure, because the number may already belong to another file; a second call does nothing and
  // returns true.
  bool closeFd() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  void commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

bool writeAll(int fd, const char* p, size_t n) {
  // write may accept fewer bytes than asked or be interrupted by a signal; the loop carries on
  // from where it stopped.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// The order matters: invalid bytes are repaired before normalising, which would otherwise fail,
// and the folder part goes before characters are replaced. "a/b:c?.txt. " becomes "b:c?.txt. ",
// then "b_c_.txt. ", then "b_c_.txt".
std::string SanitizeName(std::string_view input) {
  std::string name = nfc(toValidUTF8(input));
  name = finalComponent(name);
  try {
    name = boost::regex_replace(name, unsafeChars(), "_");
    name = boost::regex_replace(name, trailingDotsSpaces(), "");
  } catch (const std::runtime_error&) {
    // The engine gave up on a pathological name; any safe name will do.
    name.clear();
  }
  name = trimSpace(name);
  // A name made only of dots or spaces is empty by now.
  if (name.empty() || name == "." || name == "..") name = "file";

  // Windows reserves a device name whatever follows the first dot, so the stem ends there:
  // "con.tar.gz" becomes "_con.tar.gz".
  std::string stem = name.substr(0, name.find('.'));
  try {
    if (boost::regex_search(stem, reservedDevice())) name = "_" + name;
  } catch (const std::runtime_error&) {
  }
  if (endsWithPartialSuffix(name)) name += "_";

  // The extension survives the cut: 200 letters plus ".jpg" keep 176 letters and the 4 of ".jpg",
  // 180 in all.
  if (runeCount(name) > kMaxNameRunes) {
    std::string ext = cutRunes(Extname(name), kMaxExtRunes);
    name = cutRunes(name, kMaxNameRunes - runeCount(ext)) + ext;
  }
  // 100 three-byte letters plus ".txt" are only 104 code points but 304 bytes. The stem gets 240 -
  // 4 = 236 bytes, which holds 78 letters, so the result is 238 bytes. An extension of 20 code
  // points is at most 80 bytes, so the subtraction cannot wrap.
  if (name.size() > kMaxNameBytes) {
    // Cut the stem only: cutting the whole name could keep part of the
    // extension in front of the extension and pass the code point cap.
    std::string fullExt = Extname(name);
    std::string ext = cutRunes(fullExt, kMaxExtRunes);
    name =
        cutBytes(std::string_view(name).substr(0, name.size() - fullExt.size()), kMaxNameBytes - ext.size()) +
        ext;
  }
  return name;
}

// The result includes the dot: "a.tar.gz" gives ".gz". A last dot within the leading run of dots
// starts no extension, so ".profile" and "..a" give an empty string.
std::string Extname(std::string_view name) {
  std::string base = finalComponent(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  if (base.find_first_not_of('.') >= dot) return "";
  return base.substr(dot);
}

std::string MimeOf(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
  }};
  std::string ext = Extname(name);
  // Lowers ASCII letters only, so the lookup does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [k, v] : kTypes)
    if (k == ext) return std::string(v);
  return "application/octet-stream";
}

// Audio, documents and unknown types all come out as "file".
std::string MediaKind(std::string_view name) {
  std::string mime = MimeOf(name);
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("video/")) return "video";
  return "file";
}

// Tries "a.txt", "a (1).txt", "a (2).txt" and so on. The answer is only a snapshot, so the caller
// must still create the file without replacing. lstat makes a dangling symlink count as taken.
Result<std::string> uniquePath(const std::string& dir, const std::string& name) {
  std::string ext = Extname(name);
  std::string base = name.substr(0, name.size() - ext.size());
  std::string candidate = joinPath(dir, name);
  for (int64_t n = 1;; ++n) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Only ENOENT proves the name free. Another error would likely repeat for each candidate, so
      // it ends the search.
      if (errno == ENOENT) return candidate;
      return internalError(errnoText("lstat", candidate, errno));
    }
    char num[32];
    std::snprintf(num, sizeof num, " (%lld)", static_cast<long long>(n));
    // Built from base each time, so the numbers do not pile up as "a (1) (2).txt".
    candidate = joinPath(dir, base + num + ext);
  }
}

// One mutex for all folders. It is not recursive: code that holds it must not call placeFile.
std::mutex& placementMutex() {
  static std::mutex m;
  return m;
}

// partPath must be on the same file system as dir, since neither rename nor link can cross. On
// failure the partial stays where it was, for the caller to delete.
Result<std::string> placeFile(const std::string& partPath, const std::string& dir, const std::string& name) {
  std::lock_guard lock(placementMutex());
  // Announce a file only once its bytes are on disk.
  Status synced = syncPath(partPath, false);
  if (!synced) return synced.takeError();
  // A name taken between the lookup and the rename (by another program) moves
  // on to the next candidate; the bound only guards against a folder that
  // keeps changing under us.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Result<std::string> target = uniquePath(dir, name);
    if (!target) return target;
    int err = 0;
    switch (renameNoReplace(partPath, *target, err)) {
      // Syncing the folder makes the new name itself survive a power cut. Its result is ignored
      // because the file is already in place.
      case RenameResult::Done:
        (void)syncPath(dir.empty() ? "." : dir, true);
        return target;
      case RenameResult::Taken:
        continue;
      case RenameResult::Failed:
        return internalError(errnoText("rename", partPath, err));
    }
  }
  return internalError(errnoText("rename", partPath, EEXIST));
}

// Values below 1 leave the time alone. 1500 ms becomes 1 s and 500000000 ns, set as both access
// and modification time.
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
  // -1 stands for an unknown length, which receiveToDir answers with 411.
  h.declaredLen = req.headers.has("Content-Length") && req.contentLength >= 0 ? req.contentLength : -1;
  // Only a whole, positive number up to 2^53 - 1 is taken, so the cast to int64_t is exact;
  // otherwise lastModMs keeps its initial value.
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

  // The partial sits in the target folder itself, which keeps the final rename on one file system.
  std::string partPath = joinPath(dir, "." + randomHex(6) + std::string(kPartialSuffix));
  int fd = ::open(partPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return internalError(errnoText("open", partPath, errno));
  // From here on each return before commit deletes the partial.
  PartialFile part(fd, partPath);

  auto buf = std::make_unique<char[]>(kCopyBuffer);
  int64_t copied = 0;
  bool failed = false;
  for (;;) {
    net::IoResult r = req.read(buf.get(), kCopyBuffer);
    if (!r.ok()) {
      failed = true;
      break;
    }
    // A successful read of 0 bytes is the end of the body.
    if (r.n == 0) break;
    if (!writeAll(part.fd(), buf.get(), r.n)) {
      failed = true;
      break;
    }
    copied += static_cast<int64_t>(r.n);
  }
  if (!part.closeFd()) failed = true;
  if (failed) return internalError("Người gửi đã huỷ");

  // Checked before placement, so a body of 900 bytes declared as 1000 never appears under its real
  // name.
  if (copied != declaredLen) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Thiếu dữ liệu (%lld/%lld byte)", static_cast<long long>(copied),
                  static_cast<long long>(declaredLen));
    return internalError(msg);
  }
  Result<std::string> target = placeFile(part.path(), dir, name);
  if (!target) return target.takeError();
  // The rename has already moved the file, so the destructor has nothing left to delete.
  part.commit();
  setModTime(*target, lastModMs);
  // The name comes from the target, which may have gained a " (1)".
  return SavedFile{*target, finalComponent(*target), copied};
}

bool isPartialName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kPartialSuffix)) return false;
  // For ".wfpart" alone the count wraps round and substr yields "wfpart", whose 6 characters fail
  // the length test. ".notes.wfpart" fails it too, so such a file is not deleted.
  std::string_view hex = name.substr(1, name.size() - 1 - kPartialSuffix.size());
  if (hex.size() != 12 && hex.size() != 24) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// keep holds bare file names, not paths. Uploads still running in this folder must be listed, or
// their partials are unlinked and cannot be placed. A folder that cannot be opened is skipped.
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
