#include "core/intake/append_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fsutil.h"
#include "core/log.h"

namespace wf {

namespace {

// Records may take this much, or twice the snapshot, before a compaction.
constexpr int64_t kCompactFloor = 64 << 10;

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

AppendJournal::AppendJournal(std::string path, std::function<json::array()> snapshot)
    : path_(std::move(path)), snapshot_(std::move(snapshot)) {}

AppendJournal::~AppendJournal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppendJournal::Contents> AppendJournal::read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Contents{};
  Result<std::string> text = readFile(path);
  if (!text) return text.takeError();
  Contents out;
  if (auto whole = parseJSON(*text); whole && whole->is_array()) {
    out.snapshot = std::move(whole->as_array());
    return out;
  }
  std::string_view rest = *text;
  size_t end = rest.find('\n');
  auto first = parseJSON(rest.substr(0, end));
  if (!first || !first->is_array()) return internalError("not a journal: " + path);
  out.snapshot = std::move(first->as_array());
  while (end != std::string_view::npos) {
    rest.remove_prefix(end + 1);
    end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.empty()) continue;
    // The unflushed end of the file may be cut or hold zeros after a power
    // cut: only whole records count.
    if (auto rec = parseJSON(line); rec && rec->is_object())
      out.records.push_back(std::move(rec->as_object()));
  }
  return out;
}

Status AppendJournal::reset(const json::array& snapshot) {
  std::string text = marshal(snapshot, JsonEscape::Html);
  text += '\n';
  if (Status saved = writeFileAtomic(path_, text, 0600); !saved) return saved;
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return sysError("open", path_, errno);
  snapshotBytes_ = static_cast<int64_t>(text.size());
  appendedBytes_ = 0;
  return {};
}

uint64_t AppendJournal::append(const json::object& record) {
  std::string line = marshal(record, JsonEscape::Html);
  line += '\n';
  std::lock_guard lock(mu_);
  pending_ += line;
  return ++queued_;
}

void AppendJournal::waitDurable(uint64_t n) {
  std::unique_lock lock(mu_);
  while (durable_ < n) {
    if (flushing_) {
      cv_.wait(lock);
      continue;
    }
    flushAsFlusher(lock);
  }
}

void AppendJournal::flush() {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = queued_;
  }
  waitDurable(n);
}

void AppendJournal::flushAsFlusher(std::unique_lock<std::mutex>& lock) {
  flushing_ = true;
  std::string text = std::move(pending_);
  pending_.clear();
  const uint64_t upTo = queued_;
  lock.unlock();

  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool ok = fd_ >= 0 && writeAll(fd_, text) && syncData(fd_) == 0;
  appendedBytes_ += static_cast<int64_t>(text.size());
  if (!ok) {
    logLine("Không ghi được danh sách tệp đang nhận: " + path_);
  }
  // A failed write may have left half a line: the next compaction (due at
  // once) writes the whole state anew. Otherwise compact once the records
  // outgrow the snapshot, so that each record costs the same on average.
  if (!ok || appendedBytes_ > std::max(kCompactFloor, 2 * snapshotBytes_)) {
    json::array snap = snapshot_();
    if (Status s = reset(snap); !s) logLine("Không ghi được danh sách tệp đang nhận: " + s.error().message);
  }

  lock.lock();
  durable_ = std::max(durable_, upTo);
  flushing_ = false;
  cv_.notify_all();
}

}  // namespace wf
