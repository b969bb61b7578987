#pragma once
// File-system helpers shared by the config, the history and the intake.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wf {

// Creates dir and any missing parents with the given mode (before umask).
Status mkdirAll(const std::string& dir, mode_t mode = 0755);

Result<std::string> readFile(const std::string& path);

// Replaces path with data so that a crash at any moment leaves either the
// old or the new file: a temporary file in the same folder is written,
// fsynced and renamed over the old one, then the folder is fsynced. A new
// file gets `mode`; an existing one keeps its permission bits.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The durability calls: every flush to stable storage goes through these,
// which pick what the system offers.
//
// syncFd flushes a file's data and metadata (or a folder's entries) to
// stable storage, through the drive's own cache where the system can: 0, or
// -1 with errno set.
int syncFd(int fd);
// syncData flushes a file's data and its size, not its other metadata
// (fdatasync); a whole syncFd where that is not offered.
int syncData(int fd);
// startWriteback asks the system to begin writing a range's dirty pages to
// the disk and returns without waiting, so that a later syncData has less
// left. A hint: durability still comes from syncData alone, and where the
// system offers no such call nothing happens.
void startWriteback(int fd, int64_t offset, int64_t length);

// Deletes the temporary files that writeFileAtomic leaves in dir when the
// process or the machine stops between writing one and renaming it
// (".<name>.tmp-<hex>"). Run at start, before anything writes there.
void removeAtomicLeftovers(const std::string& dir);

// What the durability calls report, so that a test can tell which bytes a
// power cut would keep: every successful syncFd or syncData (file or
// folder), and the named moments the code passes between two steps that a
// cut may separate. Production code installs nothing; then each report is
// one atomic load.
class DurabilityProbe {
 public:
  virtual ~DurabilityProbe() = default;
  virtual void synced(int fd) = 0;
  virtual void reached(std::string_view point) = 0;
};
void setDurabilityProbe(DurabilityProbe* probe);
void durabilityPoint(std::string_view point);

// The identity of the running boot of the machine, or "" when unknown. The
// same boot (sameBoot) means that the machine kept running since: whatever a
// process wrote is still in the page cache even if it was never flushed. A
// different one means that only flushed bytes are sure.
std::string bootIdentity();
// Whether two identities name the same boot; "" never does. Where the
// system names no boot, the identity is the boot time estimated from the
// clocks, which a clock step or long drift can move: then two starts of one
// boot count as different, which costs unflushed bytes and never keeps a
// torn one.
bool sameBoot(const std::string& a, const std::string& b);

// A file's modification and status change times in ns since the epoch,
// from whichever fields the system's struct stat has (whole seconds where
// it has none finer).
int64_t statMtimeNs(const struct stat& st);
int64_t statCtimeNs(const struct stat& st);

// The system error text for errno, as "op path: text".
Error sysError(const std::string& op, const std::string& path, int err);

// Writes all n bytes, at offset `at` (pwrite) or, when at < 0, at the file
// position, again after a signal: 0, or the errno of the write that failed
// (EIO for one that wrote nothing).
int writeAll(int fd, const void* data, size_t n, int64_t at = -1);

// Absolute and lexically clean ("a/../b" is "b", no trailing slash but for
// "/"); nullopt when the working folder cannot be read.
std::optional<std::string> absoluteClean(const std::string& path);

std::string joinPath(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);

}  // namespace wf
