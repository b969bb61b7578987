// The journal of uploads ("uploads.json"): a snapshot line, then one record
// per change (append_journal.h), read once at start.
//
// The snapshot is a JSON array: an object {"boot": ...} with the boot
// identity of the process that wrote it, then one object per upload (id,
// owner, key, dir, name, size, lastModified, from, touched, "durable": the
// flushed size; a placed one also "placed": {path, name, saved, sha256} and
// "listed"). An older journal is the same array without boot, durable and
// placed: its uploads come back with the file's size, as they always did.
// Records: {"op": "new", ...upload}, {"op": "durable", id, at},
// {"op": "placing", id, placed, touched}, {"op": "listed", id},
// {"op": "end", id}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "core/fsutil.h"
#include "core/intake/placement.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/values.h"

namespace wf {

namespace {

bool isUploadID(const std::string& id) {
  if (id.size() != 24) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<int64_t> integerOf(const json::object& o, std::string_view key) {
  const json::value* v = field(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = jsNumber(v);
  if (!isSafeInteger(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isRegular(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

json::object Uploads::journalEntry(const Upload& up, int64_t touchedMs) {
  json::object o;
  o["id"] = up.ID;
  o["owner"] = up.Owner;
  o["key"] = up.Key;
  o["dir"] = up.Dir;
  o["name"] = up.Name;
  o["size"] = up.Size;
  o["lastModified"] = up.LastModified;
  o["from"] = up.From;
  o["touched"] = touchedMs;
  o["durable"] = up.durable_;
  return o;
}

json::array Uploads::snapshot() {
  json::array out;
  json::object head;
  head["boot"] = boot_;
  out.emplace_back(std::move(head));
  std::vector<json::object> entries;
  {
    std::lock_guard lock(mu_);
    const auto now = opts_.clock->now();
    const int64_t wall = opts_.clock->wallMs();
    for (auto& [id, up] : uploads_) {
      if (up->state_ == Upload::State::Cancelled) continue;
      if (up->state_ == Upload::State::Done && !up->result_) continue;
      json::object o = journalEntry(
          *up, wall - std::chrono::duration_cast<std::chrono::milliseconds>(now - up->touched_).count());
      if (up->state_ == Upload::State::Done) {
        json::object placed;
        placed["path"] = up->result_->path;
        placed["name"] = up->result_->name;
        placed["saved"] = up->result_->size;
        placed["sha256"] = up->result_->sha256;
        o["placed"] = std::move(placed);
        o["listed"] = up->listed_;
      }
      entries.push_back(std::move(o));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const json::object& a, const json::object& b) {
    return a.at("id").as_string() < b.at("id").as_string();
  });
  for (auto& e : entries) out.emplace_back(std::move(e));
  return out;
}

uint64_t Uploads::record(const json::object& rec) { return journal_ ? journal_->append(rec) : 0; }

void Uploads::waitJournal(uint64_t n) {
  if (journal_ && n > 0) journal_->waitDurable(n);
}

// Brings back the uploads of the journal whose files are still there, and
// finishes the placements a cut interrupted. Runs before the sweeper and
// before any request.
void Uploads::restore() {
  boot_ = opts_.bootId ? opts_.bootId() : std::string();
  journal_ = std::make_unique<AppendJournal>(opts_.journal, [this] { return snapshot(); });
  Result<AppendJournal::Contents> read = AppendJournal::read(opts_.journal);
  if (!read) {
    // Kept for a person to look at; nothing is restored from it.
    std::string aside = opts_.journal + ".bad-" + std::to_string(opts_.clock->wallMs());
    ::rename(opts_.journal.c_str(), aside.c_str());
    logLine("Danh sách tệp đang nhận bị hỏng, đã cất sang " + aside);
    if (Status s = journal_->reset(snapshot()); !s) logLine(s.error().message);
    return;
  }

  // Replay: the snapshot, then every record in order.
  std::string lastBoot;
  std::map<std::string, json::object> state;
  for (const auto& item : read->snapshot) {
    if (!item.is_object()) continue;
    const json::object& o = item.as_object();
    std::string id = textField(o, "id");
    if (id.empty() && field(o, "boot")) {
      lastBoot = textField(o, "boot");
    } else if (isUploadID(id)) {
      state.emplace(id, o);
    }
  }
  for (const json::object& r : read->records) {
    std::string op = textField(r, "op");
    std::string id = textField(r, "id");
    if (!isUploadID(id)) continue;
    if (op == "new") {
      json::object o = r;
      o.erase("op");
      state[id] = std::move(o);
      continue;
    }
    auto it = state.find(id);
    if (it == state.end()) continue;
    if (op == "durable") {
      if (auto at = integerOf(r, "at")) it->second["durable"] = *at;
    } else if (op == "placing") {
      if (const json::value* p = field(r, "placed"); p && p->is_object()) it->second["placed"] = *p;
      if (auto t = integerOf(r, "touched")) it->second["touched"] = *t;
    } else if (op == "listed") {
      it->second["listed"] = true;
    } else if (op == "end") {
      state.erase(it);
    }
  }
  const bool keptRunning = sameBoot(lastBoot, boot_);

  const auto now = opts_.clock->now();
  const int64_t wall = opts_.clock->wallMs();
  for (auto& [id, o] : state) {
    std::string owner = textField(o, "owner");
    std::string dir = textField(o, "dir");
    std::string name = textField(o, "name");
    std::optional<int64_t> size = integerOf(o, "size");
    std::optional<int64_t> touched = integerOf(o, "touched");
    if (owner.empty() || dir.empty() || name.empty() || !size || *size < 0 || !touched) continue;
    int64_t lastMod = integerOf(o, "lastModified").value_or(0);
    auto up = std::make_shared<Upload>(id, owner, textField(o, "key"), dir, name, *size,
                                       lastMod > 0 ? lastMod : 0, textField(o, "from"), nullptr, 0);
    std::optional<int64_t> durable = integerOf(o, "durable");
    struct stat st {};
    bool partThere = isRegular(up->partPath, st);

    if (const json::value* pv = field(o, "placed"); pv && pv->is_object()) {
      const json::object& placed = pv->as_object();
      int64_t age = wall - *touched;
      if (age > opts_.doneTtl.count()) continue;
      UploadResult res{textField(placed, "path"), textField(placed, "name"),
                       integerOf(placed, "saved").value_or(*size), textField(placed, "sha256")};
      struct stat tst {};
      if (partThere && isRegular(res.path, tst) && tst.st_ino == st.st_ino) {
        // Linked into place where the folder has no exclusive rename, cut
        // before the partial name went.
        ::unlink(up->partPath.c_str());
        partThere = false;
      }
      if (partThere && st.st_size == *size) {
        // Recorded after the data was flushed, but the rename did not reach
        // the disk (or never ran): place it now.
        Result<std::string> target = placeFile(up->partPath, dir, name, true);
        if (!target) continue;
        setModTime(*target, up->LastModified);
        res.path = *target;
        res.name = baseName(*target);
      } else if (partThere || res.path.empty() || !isRegular(res.path, tst) || tst.st_size != res.size) {
        continue;
      }
      up->state_ = Upload::State::Done;
      up->offset_ = *size;
      up->durable_ = *size;
      up->result_ = std::move(res);
      up->listed_ = jsTruthy(field(o, "listed"));
      up->touched_ = now - std::chrono::milliseconds(std::max<int64_t>(0, age));
      std::lock_guard lock(mu_);
      uploads_[up->ID] = up;
      if (!up->listed_) unlisted_.push_back(up);
      continue;
    }

    if (!partThere) {
      // After a power cut a partial file created just before may be gone
      // with its folder entry; nothing of it was flushed, so the upload
      // starts again from 0. In the same boot someone deleted it.
      if (keptRunning || !durable) continue;
      Result<PartialFile> part = PartialFile::create(dir, id, 0644);
      if (!part) continue;
      part->keep();
      st = {};
      st.st_mtime = static_cast<time_t>(*touched / 1000);
    }
    // The journal is not written per chunk; the file's time tells when
    // bytes last arrived.
    int64_t written = static_cast<int64_t>(st.st_mtime) * 1000;
    int64_t idle = std::max<int64_t>(0, wall - std::max(*touched, written));
    if (idle > opts_.idleTtl.count()) {
      ::unlink(up->partPath.c_str());
      continue;
    }
    int64_t onDisk = static_cast<int64_t>(st.st_size);
    int64_t keep = std::min(onDisk, *size);
    // An older journal knows no flushed size: the file's size, as before.
    if (durable && !keptRunning) keep = std::min(keep, std::max<int64_t>(0, *durable));
    if (onDisk > keep) (void)::truncate(up->partPath.c_str(), static_cast<off_t>(keep));
    up->offset_ = keep;
    up->durable_ = durable ? std::min(keep, *durable) : 0;
    up->touched_ = now - std::chrono::milliseconds(idle);
    configureFollower(*up);
    std::lock_guard lock(mu_);
    uploads_[up->ID] = up;
    addPending(up);
  }
  if (Status s = journal_->reset(snapshot()); !s) logLine(s.error().message);
}

void Uploads::completeRestored(const std::function<void(const UploadPtr&)>& list) {
  std::vector<UploadPtr> todo;
  {
    std::lock_guard lock(mu_);
    todo.swap(unlisted_);
  }
  uint64_t last = 0;
  for (auto& up : todo) {
    list(up);
    json::object rec;
    rec["op"] = "listed";
    rec["id"] = up->ID;
    std::lock_guard lock(mu_);
    up->listed_ = true;
    last = record(rec);
  }
  waitJournal(last);
}

void Uploads::flushAll() {
  if (!journal_) return;
  std::vector<UploadPtr> active;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, up] : uploads_)
      if (up->state_ == Upload::State::Active && up->offset_ > up->durable_) active.push_back(up);
  }
  for (auto& up : active) {
    // A chunk still arriving keeps what its flush window promises.
    if (!up->permit_.tryAcquire()) continue;
    up->follower_.stop();
    int64_t size = 0;
    int fd = ::open(up->partPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && syncData(fd) == 0) size = static_cast<int64_t>(st.st_size);
      ::close(fd);
    }
    if (size > 0) noteFlushed(*up, std::min(size, up->Size));
    up->permit_.release();
  }
  // Cancels and history marks that no one waited for.
  journal_->flush();
}

}  // namespace wf
