/*
 * Keeps the table of resumable uploads: creates or resumes them, reports their progress, and ends
 * them by cancel or expiry. init prepares the partial file before registering the upload, and
 * chunk requests then move the offset until finalize marks it done. One mutex covers the table,
 * the pending counts and the mutable upload state, and journal records are queued under it but
 * waited for after it is released. The per-upload permit guards the file itself, so lock holders
 * here must not wait for it.
 */
#include "core/intake/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "core/fsutil.h"
#include "core/intake/placement.h"
#include "core/intake/write_follower.h"
#include "core/net/server.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

}  // namespace

json::object UploadStatus::toJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["size"] = size;
  o["offset"] = offset;
  o["done"] = done;
  if (done) o["saved"] = saved;
  // An empty digest is left out rather than sent as an empty string.
  if (done && !sha256.empty()) o["sha256"] = sha256;
  return o;
}

// Tickets start at 0: the first caller draws 0, matches serving_ and passes; a second draws 1 and
// sleeps until release raises serving_ to 1.
void FifoPermit::acquire() {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoPermit::tryAcquire() {
  std::lock_guard lock(mu_);
  // Equal counters mean every ticket handed out has been released, so the next ticket is served at
  // once and needs no wait.
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

// Call only while holding the permit. An extra release would push serving_ past the next ticket,
// and its owner would wait for a number already gone by.
void FifoPermit::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Each waiter waits for its own ticket, so waking just one could wake the wrong one and leave
  // the next in line asleep.
  cv_.notify_all();
}

// partPath reads the members Dir and ID, since the parameters are already moved from. This relies
// on both being declared before partPath, as members are initialised in declaration order.
Upload::Upload(std::string id, std::string owner, std::string key, std::string dir, std::string name,
               int64_t size, int64_t lastModified, std::string from, SessionPtr session, int index)
    : ID(std::move(id)),
      Owner(std::move(owner)),
      Key(std::move(key)),
      Dir(std::move(dir)),
      Name(std::move(name)),
      Size(size),
      LastModified(lastModified),
      From(std::move(from)),
      partPath(joinPath(Dir, partialName(ID))),
      session(std::move(session)),
      index(index) {}

std::optional<DiskSpace> statDiskSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  auto frsize = static_cast<int64_t>(vfs.f_frsize);
  return DiskSpace{static_cast<int64_t>(vfs.f_bavail) * frsize, static_cast<int64_t>(vfs.f_blocks) * frsize};
}

// A 50 GiB volume keeps 0.5 GiB free; a 500 GiB one would give 5 GiB and is capped at 1 GiB.
int64_t diskReserve(int64_t total) { return std::min(total / 100, kGiB); }

Uploads::Uploads(uploadHooks hooks, UploadsOptions opts) : hooks_(std::move(hooks)), opts_(std::move(opts)) {
  if (!opts_.journal.empty()) restore();
}

Uploads::~Uploads() {
  // A deletion thread may still be stopping a follower whose callback uses this store, so it has
  // to end first.
  waitForDeletions();
  flushAll();
}

void Uploads::configureFollower(Upload& up) {
  if (!journal_) return;
  // The follower is the upload's last member and joins its syncer first
  // thing when the upload goes, so the upload outlives every call.
  Upload* self = &up;
  // The callback holds a raw pointer because an UploadPtr kept inside the upload's own follower
  // would be a cycle that never frees it.
  up.follower_.configure(opts_.flushWindow, [this, self](int64_t to) { noteFlushed(*self, to); });
}

uint64_t Uploads::recordDurable(Upload& up, int64_t to) {
  up.durable_ = to;
  json::object rec;
  rec["op"] = "durable";
  rec["id"] = up.ID;
  rec["at"] = to;
  return record(rec);
}

void Uploads::noteFlushed(Upload& up, int64_t to) {
  durabilityPoint("upload:flushed");
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    // A flush report may arrive after the upload ended or after a higher size was recorded;
    // neither may change the journal.
    if (up.state_ != Upload::State::Active || to <= up.durable_) return;
    n = recordDurable(up, to);
  }
  waitJournal(n);
}

void Uploads::lowerDurable(Upload& up, int64_t to) {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    // With 256 MiB recorded, a rewind to 100 MiB must be journaled, while one to 300 MiB leaves
    // the record true and costs no wait.
    if (up.durable_ <= to) return;
    n = recordDurable(up, to);
  }
  // Before the bytes beyond change: a cut must not find the old size
  // recorded over new, unflushed bytes.
  waitJournal(n);
}

std::string Uploads::resumeKey(const std::string& owner, const std::string& key, int64_t size) {
  return owner + '\n' + key + '\n' + std::to_string(size);
}

void Uploads::addPending(const UploadPtr& up) {
  ++pendingByOwner_[up->Owner];
  ++pendingTotal_;
  if (!up->Key.empty()) byKey_[resumeKey(up->Owner, up->Key, up->Size)] = up;
}

void Uploads::dropPending(const Upload& up) {
  auto it = pendingByOwner_.find(up.Owner);
  // Owners with nothing pending leave the map, so it does not grow with every sender ever seen.
  if (it != pendingByOwner_.end() && --it->second == 0) pendingByOwner_.erase(it);
  if (pendingTotal_ > 0) --pendingTotal_;
  if (up.Key.empty()) return;
  auto k = byKey_.find(resumeKey(up.Owner, up.Key, up.Size));
  // A later upload with the same owner, key and size may have taken this slot in addPending; its
  // entry must survive.
  if (k != byKey_.end() && k->second.get() == &up) byKey_.erase(k);
}

Result<UploadPtr> Uploads::init(const std::string& owner, const std::string& key, const std::string& dir,
                                const std::string& name, const std::string& from, double size,
                                double lastModified, SessionPtr session, int index) {
  // Checked before the cast, because converting an out-of-range double to int64_t is undefined.
  if (!isSafeInteger(size) || size < 0) return httpError(400, "Kích thước tệp không hợp lệ");
  const auto total = static_cast<int64_t>(size);

  if (!key.empty()) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(resumeKey(owner, key, total));
    // The resumed upload keeps the folder, name and sender it was created with; the arguments of
    // this call are ignored. Touching it restarts the idle time that sweep measures.
    if (it != byKey_.end() && it->second->state_ == Upload::State::Active) {
      it->second->touched_ = opts_.clock->now();
      return it->second;
    }
  }

  if (Status made = mkdirAll(dir); !made) return made.takeError();
  // Refuse up front what would eat into the reserve, rather than failing
  // after gigabytes have crossed the network.
  if (Status space = checkSpace(dir, total); !space) return space.takeError();

  // An unusable modification time does not refuse the file; it becomes 0, meaning unknown.
  int64_t lastMod = isSafeInteger(lastModified) && lastModified > 0 ? static_cast<int64_t>(lastModified) : 0;
  auto up = std::make_shared<Upload>(randomHex(12), owner, key, dir, name, total, lastMod, from,
                                     std::move(session), index);
  up->touched_ = opts_.clock->now();

  // From here on the upload owns the file: cancel, the sweep or the final
  // placement removes it.
  Result<PartialFile> part = PartialFile::create(dir, up->ID, 0644);
  if (!part) return part.takeError();
  part->keep();
  // No descriptor stays open between chunks: pipeInto opens the file by path for each request.
  part->closeFd();

  // Done before the upload enters the map, while no other thread can reach it.
  configureFollower(*up);
  uint64_t journaled = 0;
  std::optional<Error> refused;
  {
    std::lock_guard lock(mu_);
    // Counted here, where the upload joins, so that senders creating at
    // once cannot pass the limits together.
    auto mine = pendingByOwner_.find(owner);
    // With a limit of 500, an owner holding 499 may add one more and the next is refused. The
    // owner's limit is tested first, so it decides the answer when both are reached.
    if (mine != pendingByOwner_.end() && mine->second >= opts_.maxPendingPerOwner) {
      refused = httpError(429, kTooManyPending);
    } else if (pendingTotal_ >= opts_.maxPending) {
      refused = httpError(503, kTooManyPendingTotal);
    }
    if (!refused) {
      uploads_[up->ID] = up;
      addPending(up);
    }
    // An empty file gets no creation record, as it is finalized below before init returns.
    if (!refused && total > 0 && journal_) {
      json::object rec = journalEntry(*up, opts_.clock->wallMs());
      rec["op"] = "new";
      journaled = record(rec);
    }
  }
  // The partial file was made before the limits were checked, so a refusal has to remove it here;
  // the upload never entered the map and no sweep would find it.
  if (refused) {
    ::unlink(up->partPath.c_str());
    return std::move(*refused);
  }
  // An answered creation is on the disk; the wait holds no lock, and
  // creations arriving together share one flush.
  waitJournal(journaled);

  if (total == 0) {
    // No chunk request will come to complete an empty file, so init does it, holding the permit as
    // finalize expects.
    up->permit_.acquire();
    Status done = finalize(up);
    up->permit_.release();
    if (!done) return done.takeError();
  }
  return up;
}

// Matches the same three values as init's index but leaves touched_ alone, so asking does not
// prolong an idle upload.
UploadPtr Uploads::resumable(const std::string& owner, const std::string& key, double size) {
  if (key.empty() || !isSafeInteger(size) || size < 0) return nullptr;
  const auto total = static_cast<int64_t>(size);
  std::lock_guard lock(mu_);
  for (auto& [id, up] : uploads_) {
    if (up->Owner == owner && up->Key == key && up->Size == total && up->state_ == Upload::State::Active)
      return up;
  }
  return nullptr;
}

UploadPtr Uploads::get(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  // A foreign upload and an unknown id give the same null, so the caller cannot tell that another
  // owner's id exists.
  if (it == uploads_.end() || it->second->Owner != owner) return nullptr;
  return it->second;
}

UploadStatus Uploads::status(const UploadPtr& up) {
  std::lock_guard lock(mu_);
  UploadStatus s;
  s.id = up->ID;
  // Placement may have chosen another free name, so the result's name wins once there is one.
  s.name = up->result_ ? up->result_->name : up->Name;
  s.size = up->Size;
  s.offset = up->offset_;
  s.done = up->state_ == Upload::State::Done;
  if (s.done && up->result_) {
    s.saved = up->result_->size;
    s.sha256 = up->result_->sha256;
  }
  return s;
}

std::optional<UploadResult> Uploads::result(const UploadPtr& up) {
  std::lock_guard lock(mu_);
  return up->result_;
}

std::vector<UploadStatus> Uploads::pendingFor(const std::string& owner) {
  std::vector<UploadPtr> mine;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, up] : uploads_) {
      if (up->Owner == owner && up->state_ == Upload::State::Active) mine.push_back(up);
    }
  }
  std::vector<UploadStatus> out;
  out.reserve(mine.size());
  // status takes mu_ itself, so it runs after the lock above is released. An upload can finish in
  // between and then appears here as done.
  for (auto& up : mine) out.push_back(status(up));
  return out;
}

Status Uploads::checkSpace(const std::string& dir, int64_t growth) {
  if (!opts_.diskSpace) return {};
  std::optional<DiskSpace> space = opts_.diskSpace(dir);
  // An unreadable figure must not block receiving.
  if (!space) return {};
  // With 10 GiB available on a 500 GiB volume the reserve is 1 GiB, so growth up to 9 GiB passes.
  // Once free space is below the reserve even a growth of 0 is refused.
  if (growth > space->available - diskReserve(space->total)) return httpError(507, kNoSpace);
  return {};
}

void Uploads::cancel(const UploadPtr& up, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    // Of several callers only the first gets past this test, so the counts drop, the deletion
    // starts and the hook runs once.
    if (up->state_ != Upload::State::Active) return;
    up->state_ = Upload::State::Cancelled;
    dropPending(*up);
    // Wakes a writer blocked on its socket, so that it gives up the permit the deletion needs.
    if (up->active_) up->active_->interrupt();
    auto it = uploads_.find(up->ID);
    if (it != uploads_.end() && it->second == up) uploads_.erase(it);
    json::object rec;
    rec["op"] = "end";
    rec["id"] = up->ID;
    // Not waited for: a cancel lost to a cut brings back an upload that
    // ends the same way, by its sender or after a day.
    (void)record(rec);
  }

  // The permit makes the deletion wait for a writer still inside the file.
  deletions_.start([up] {
    // writeChunk calls cancel while holding this permit, so waiting for it on the calling thread
    // would never end. The captured pointer keeps the upload alive after it left the map.
    up->permit_.acquire();
    up->follower_.stop();
    ::unlink(up->partPath.c_str());
    up->permit_.release();
  });

  if (hooks_.onCancel) hooks_.onCancel(up, reason);
}

void Uploads::waitForDeletions() { deletions_.waitAll(); }

void Uploads::sweep() {
  std::vector<UploadPtr> idle;
  {
    std::lock_guard lock(mu_);
    auto now = opts_.clock->now();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      Upload& up = *it->second;
      auto age = now - up.touched_;
      if (up.state_ == Upload::State::Done && age > opts_.doneTtl) {
        it = uploads_.erase(it);
        continue;
      }
      // touched_ moves only when a request ends, so a chunk slower than idleTtl is spared by its
      // live connection.
      if (up.state_ == Upload::State::Active && !up.active_ && age > opts_.idleTtl)
        idle.push_back(it->second);
      ++it;
    }
  }
  // cancel locks mu_ and erases from the map being walked above, so it must run after the loop and
  // outside the lock.
  for (auto& up : idle) cancel(up, kReasonExpired);
}

std::vector<std::string> Uploads::partialNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [id, up] : uploads_) {
    // Bare file names without the folder; a finished upload's partial file has already been
    // renamed.
    if (up->state_ == Upload::State::Active) out.push_back(partialName(up->ID));
  }
  return out;
}

}  // namespace wf
