/*
 * Turns the folder names of an upload into real directories and remembers which send each one
 * belongs to. ParseDir cleans the text, FolderSends finds or starts the send by owner and top
 * folder, and that send's FolderTree makes the levels one by one through directory descriptors.
 * The table of sends is mirrored to a JSON file, which keepIn has to load before the first
 * request, since nothing is saved while no path is set. Idle sends are dropped when a folder is
 * next asked for, not by a timer.
 */
#include "core/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/naming.h"
#include "core/values.h"

namespace wf {

namespace {

// How many numbered names a folder tries before giving up: only a folder
// that keeps changing under us gets that far.
constexpr int kMaxCandidates = 10000;

// Owns one descriptor and closes it on destruction; a negative value means there is none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap leaves the old descriptor in the right-hand object, whose destructor closes it. In
  // openBelow this closes each parent once its child is open.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// O_NOFOLLOW guards only the last component of a path, so these flags go with openat calls that
// pass one component at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder rel below base, opened step by step without following a link.
Result<Fd> openBelow(const std::string& base, const std::vector<std::string>& rel) {
  // The base is opened without O_NOFOLLOW, so the save folder itself may be a link; the components
  // below it may not.
  Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", base, errno);
  for (const auto& part : rel) {
    Fd next(::openat(fd.get(), part.c_str(), kDirFlags));
    if (next.get() < 0) return sysError("open", joinPath(base, part), errno);
    fd = std::move(next);
  }
  return fd;
}

// "" gives no parts, which makes openBelow return the base itself.
std::vector<std::string> splitDir(const std::string& rel) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Counts "Trip", "Trip (1)", "Trip (2)" for n = 0, 1, 2.
std::string numbered(const std::string& name, int n) {
  return n == 0 ? name : name + " (" + std::to_string(n) + ")";
}

// A folder named name (or the first free numbered variant) inside parent.
// A fresh one only, when claim; else an existing folder is used too. Never a
// link, never anything but a folder.
Result<std::string> childFolder(int parent, const std::string& name, bool claim, const std::string& where) {
  for (int n = 0; n < kMaxCandidates; ++n) {
    std::string candidate = numbered(name, n);
    // mkdirat tests and creates in one step, so of two sends racing for "Trip" one succeeds and
    // the other sees EEXIST and moves on to "Trip (1)".
    if (::mkdirat(parent, candidate.c_str(), 0755) == 0) return candidate;
    int err = errno;
    if (err != EEXIST) return sysError("mkdir", joinPath(where, candidate), err);
    if (claim) continue;
    // Without claim an existing real folder is good enough. A file or a link under that name fails
    // this open, and the next number is tried.
    Fd probe(::openat(parent, candidate.c_str(), kDirFlags));
    if (probe.get() >= 0) return candidate;
  }
  return sysError("mkdir", joinPath(where, name), EEXIST);
}

}  // namespace

Result<std::vector<std::string>> ParseDir(std::string_view dir) {
  std::vector<std::string> parts;
  if (dir.empty()) return parts;
  if (dir.size() > kMaxDirBytes) return httpError(400, "Đường dẫn thư mục dài quá 1.024 byte");
  if (dir.find('\0') != std::string_view::npos)
    return httpError(400, "Đường dẫn thư mục chứa ký tự không hợp lệ");
  if (dir.front() == '/' || dir.front() == '\\')
    return httpError(400, "Đường dẫn thư mục phải là đường dẫn tương đối");
  size_t at = 0;
  for (;;) {
    // "Trip/2026" gives "Trip" up to the slash at 4, then "2026" from 5 to the end. A doubled or
    // trailing slash gives an empty part, which is refused below.
    size_t slash = dir.find('/', at);
    std::string_view part =
        dir.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..")
      return httpError(400, "Đường dẫn thư mục có phần rỗng, \".\" hoặc \"..\"");
    // Checked before the part is added, so 32 components pass and a 33rd is refused.
    if (parts.size() == kMaxDirComponents) return httpError(400, "Thư mục lồng nhau quá 32 cấp");
    std::string raw(part);
    for (char& c : raw)
      if (c == '\\') c = '_';
    parts.push_back(SanitizeName(raw));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

std::string JoinDir(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The lock covers the whole look-up, disk calls included, so a second file of the same send waits
// and then finds the first one's entry. It is taken here because resolve calls itself and the
// mutex is not recursive.
Result<std::string> FolderTree::folderFor(const std::vector<std::string>& parts) {
  std::lock_guard lock(mu_);
  Result<std::string> rel = resolve(parts);
  if (!rel) return rel;
  return rel->empty() ? save_ : joinPath(save_, *rel);
}

// Makes the parent first, then the last component inside it; mu_ must be held. If "Trip" is
// already taken on disk, asking for "Trip/2026" records "Trip" as "Trip (1)" and then "Trip/2026"
// as "Trip (1)/2026".
Result<std::string> FolderTree::resolve(const std::vector<std::string>& parts) {
  if (parts.empty()) {
    // The recursion ends here, with the save folder created so that openBelow can open it for the
    // first child.
    if (Status made = mkdirAll(save_); !made) return made.takeError();
    return std::string();
  }
  std::string key = JoinDir(parts);
  if (auto it = made_.find(key); it != made_.end()) {
    // Made earlier in this send: still a real folder (not swapped for a link)?
    Result<Fd> again = openBelow(save_, splitDir(it->second));
    // If the recorded folder can no longer be opened, the code goes on to make one anew and
    // replaces the entry.
    if (again) return it->second;
  }
  std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
  Result<std::string> parent = resolve(parentParts);
  if (!parent) return parent;
  Result<Fd> fd = openBelow(save_, splitDir(*parent));
  if (!fd) return fd.takeError();
  std::string where = parent->empty() ? save_ : joinPath(save_, *parent);
  // Only a top folder, whose parent list is empty, has to be newly created. Deeper levels may
  // reuse what exists, since they lie inside the folder chosen for this send.
  Result<std::string> child = childFolder(fd->get(), parts.back(), parentParts.empty(), where);
  if (!child) return child;
  std::string rel = parent->empty() ? *child : *parent + "/" + *child;
  made_[key] = rel;
  // FolderSends::folderFor compares this count before and after a call to see whether the file
  // needs rewriting.
  ++changes_;
  return rel;
}

std::map<std::string, std::string> FolderTree::tops() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  // A key without a slash is a top folder.
  for (const auto& [want, got] : made_)
    if (want.find('/') == std::string::npos) out[want] = got;
  return out;
}

std::map<std::string, std::string> FolderTree::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

size_t FolderTree::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void FolderTree::restore(std::map<std::string, std::string> made) {
  // Only clean relative folders come back: a damaged file must not lead
  // a walk out of the save folder.
  auto clean = [](const std::string& rel) {
    // A path is kept only if parsing and joining give back the same text. "../x" is refused by
    // ParseDir, and an empty path has no parts.
    Result<std::vector<std::string>> parts = ParseDir(rel);
    return parts && !parts->empty() && JoinDir(*parts) == rel;
  };
  std::erase_if(made, [&](const auto& kv) { return !clean(kv.first) || !clean(kv.second); });
  std::lock_guard lock(mu_);
  made_ = std::move(made);
}

namespace {

// How stale the sends' times in the file may get while bytes arrive.
constexpr std::chrono::minutes kSendTimesEvery{1};

int64_t msBetween(Clock::TimePoint from, Clock::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

void FolderSends::keepIn(const std::string& path) {
  // Set before the read, so a first start with no file yet still saves later.
  path_ = path;
  Result<std::string> text = readFile(path);
  if (!text) return;
  Result<json::value> v = parseJSON(*text);
  const json::value* list = v && v->is_object() ? field(v->as_object(), "sends") : nullptr;
  if (!list || !list->is_array()) return;
  const auto now = clock_.now();
  const int64_t wallNow = clock_.wallMs();
  std::lock_guard lock(mu_);
  for (const auto& el : list->as_array()) {
    if (!el.is_object()) continue;
    const json::object& o = el.as_object();
    std::string owner = jsString(field(o, "owner"));
    std::string top = jsString(field(o, "top"));
    std::string saveDir = jsString(field(o, "saveDir"));
    Result<std::vector<std::string>> topParts = ParseDir(top);
    // The top folder must be one component that cleaning leaves unchanged, because folderFor looks
    // sends up by a cleaned first component.
    if (owner.empty() || saveDir.empty() || !topParts || topParts->size() != 1 || topParts->front() != top)
      continue;
    std::map<std::string, std::string> made;
    if (const json::value* folders = field(o, "folders"); folders && folders->is_object()) {
      for (const auto& kv : folders->as_object())
        if (kv.value().is_string()) made[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    auto tree = std::make_shared<FolderTree>(saveDir);
    tree->restore(std::move(made));
    // Idle since the time written, as far as the wall clock tells: never
    // less than nothing, whatever the clock did meanwhile.
    double lastMs = jsNumber(field(o, "last"));
    // A time that is not a safe integer counts as no idle time. With 1,000,000 written and a wall
    // clock of 1,120,000 the send has been idle for 120,000 ms, so its last byte is set two
    // minutes before now.
    int64_t idleMs = isSafeInteger(lastMs) ? std::max<int64_t>(0, wallNow - static_cast<int64_t>(lastMs)) : 0;
    sends_[{owner, top}] = Send{std::move(tree), saveDir, now - std::chrono::milliseconds(idleMs)};
  }
  savedAt_ = now;
}

void FolderSends::save() {
  if (path_.empty()) return;
  // Held from the snapshot to the end of the write, so an older snapshot cannot replace a newer
  // one on disk. mu_ is released before the write, so the table is not locked during the disk
  // work.
  std::lock_guard saving(saveMu_);
  json::array list;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    const int64_t wallNow = clock_.wallMs();
    for (const auto& [key, send] : sends_) {
      json::object folders;
      for (const auto& [want, got] : send.tree->made()) folders[want] = got;
      // "last" is stored as wall time, the present minus the time since the last byte, because a
      // monotonic reading means nothing after a reboot.
      list.push_back(json::object{
          {"owner", key.first},
          {"top", key.second},
          {"saveDir", send.saveDir},
          {"folders", std::move(folders)},
          {"last", wallNow - msBetween(send.last, now)},
      });
    }
    savedAt_ = now;
  }
  // A failed write is only logged; the sends carry on from memory.
  Status written = writeFileAtomic(path_, marshal(json::object{{"sends", std::move(list)}}), 0600);
  if (!written) logLine("[folders] " + written.error().message);
}

// Collects candidates under mu_, then asks busy_ after releasing it. The answer may be out of date
// by the time it is used, so folderFor checks the idle time again before erasing.
std::vector<FolderSends::Key> FolderSends::idleSends() {
  std::vector<std::pair<Key, std::string>> candidates;  // and the top folder made
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    for (const auto& [key, send] : sends_) {
      // A send idle for exactly ten minutes is still kept.
      if (now - send.last <= kFolderSendIdle) continue;
      std::map<std::string, std::string> tops = send.tree->tops();
      auto it = tops.find(key.second);
      // A send that has no top folder recorded gives "", and with no path to ask about it counts
      // as idle.
      candidates.emplace_back(key, it == tops.end() ? "" : joinPath(send.saveDir, it->second));
    }
  }
  std::vector<Key> idle;
  for (const auto& [key, top] : candidates)
    if (top.empty() || !busy_ || !busy_(key.first, top)) idle.push_back(key);
  return idle;
}

Result<std::string> FolderSends::folderFor(const std::string& owner, const std::vector<std::string>& parts,
                                           const std::string& saveDir) {
  const Key key{owner, parts.front()};
  // Called before mu_ is taken, because idleSends locks it itself and runs the busy function.
  std::vector<Key> ended = idleSends();
  std::shared_ptr<FolderTree> tree;
  bool changed = false;
  bool timesDue = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    for (const auto& k : ended) {
      auto it = sends_.find(k);
      // Unless a byte came meanwhile.
      if (it != sends_.end() && now - it->second.last > kFolderSendIdle) {
        sends_.erase(it);
        changed = true;
      }
    }
    // For an unknown key this inserts an entry with a null tree, which the next test treats as a
    // new send.
    Send& send = sends_[key];
    // A changed save folder starts a new send there.
    if (!send.tree || send.saveDir != saveDir) {
      send = Send{std::make_shared<FolderTree>(saveDir), saveDir, now};
      changed = true;
    }
    send.last = now;
    // The shared pointer keeps the tree alive once mu_ is released, even if another call erases
    // the entry, so the disk work below runs without the table lock.
    tree = send.tree;
    timesDue = now - savedAt_ >= kSendTimesEvery;
  }
  // If another thread adds a folder to this tree between the two counts, the result is at most one
  // extra save.
  const size_t before = tree->changes();
  Result<std::string> folder = tree->folderFor(parts);
  if (changed || timesDue || tree->changes() != before) save();
  return folder;
}

void FolderSends::touch(const std::string& owner) {
  bool timesDue = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    // Keys sort by owner and then top folder, so this starts at the owner's first send and stops
    // at the next owner.
    for (auto it = sends_.lower_bound({owner, ""}); it != sends_.end() && it->first.first == owner; ++it) {
      it->second.last = now;
      // Set inside the loop, so an owner without sends causes no write.
      timesDue = now - savedAt_ >= kSendTimesEvery;
    }
  }
  if (timesDue) save();
}

}  // namespace wf
