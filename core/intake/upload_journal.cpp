// The journal of unfinished uploads ("uploads.json"): written whole when an
// upload starts, ends or expires, read once at start.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "core/fsutil.h"
#include "core/intake/upload_store.h"
#include "core/log.h"
#include "core/values.h"

namespace wf {

// The journal: one JSON array of the active uploads, in id order, with the
// wall-clock time each was last touched.
void Uploads::saveJournal() {
  if (opts_.journal.empty()) return;
  std::lock_guard journal(journalMu_);
  std::vector<json::object> entries;
  {
    std::lock_guard lock(mu_);
    const auto now = opts_.clock->now();
    const int64_t wall = opts_.clock->wallMs();
    for (auto& [id, up] : uploads_) {
      if (up->state_ != Upload::State::Active) continue;
      json::object o;
      o["id"] = up->ID;
      o["owner"] = up->Owner;
      o["key"] = up->Key;
      o["dir"] = up->Dir;
      o["name"] = up->Name;
      o["size"] = up->Size;
      o["lastModified"] = up->LastModified;
      o["from"] = up->From;
      o["touched"] = wall - std::chrono::duration_cast<std::chrono::milliseconds>(now - up->touched_).count();
      entries.push_back(std::move(o));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const json::object& a, const json::object& b) {
    return a.at("id").as_string() < b.at("id").as_string();
  });
  json::array list(entries.begin(), entries.end());
  if (Status saved = writeFileAtomic(opts_.journal, marshal(list, JsonEscape::Html), 0600); !saved)
    logLine("Không lưu được danh sách tệp đang nhận: " + saved.error().message);
}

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

}  // namespace

// Brings back the uploads of the journal whose partial files are still
// there. Runs before any sweep and before any request.
void Uploads::restore() {
  struct stat jst {};
  if (::stat(opts_.journal.c_str(), &jst) != 0 && errno == ENOENT) return;
  Result<std::string> text = readFile(opts_.journal);
  std::optional<json::value> parsed;
  if (text) {
    if (auto v = parseJSON(*text); v && v->is_array()) parsed = std::move(*v);
  }
  if (!parsed) {
    // Kept for a person to look at; nothing is restored from it.
    std::string aside = opts_.journal + ".bad-" + std::to_string(opts_.clock->wallMs());
    ::rename(opts_.journal.c_str(), aside.c_str());
    logLine("Danh sách tệp đang nhận bị hỏng, đã cất sang " + aside);
    return;
  }

  const auto now = opts_.clock->now();
  const int64_t wall = opts_.clock->wallMs();
  const int64_t idleLimit = opts_.idleTtl.count();
  std::set<std::string> seen;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_object()) continue;
    const json::object& o = item.as_object();
    std::string id = textField(o, "id");
    std::string owner = textField(o, "owner");
    std::string dir = textField(o, "dir");
    std::string name = textField(o, "name");
    std::optional<int64_t> size = integerOf(o, "size");
    std::optional<int64_t> touched = integerOf(o, "touched");
    if (!isUploadID(id) || owner.empty() || dir.empty() || name.empty() || !size || *size < 0 || !touched ||
        !seen.insert(id).second)
      continue;
    int64_t lastMod = integerOf(o, "lastModified").value_or(0);
    auto up = std::make_shared<Upload>(id, owner, textField(o, "key"), dir, name, *size,
                                       lastMod > 0 ? lastMod : 0, textField(o, "from"), nullptr, 0);
    struct stat st {};
    if (::stat(up->partPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The journal is not rewritten per chunk; the file's time tells when
    // bytes last arrived.
    int64_t written = static_cast<int64_t>(st.st_mtime) * 1000;
    int64_t idle = std::max<int64_t>(0, wall - std::max(*touched, written));
    if (idle > idleLimit) {
      ::unlink(up->partPath.c_str());
      continue;
    }
    int64_t onDisk = static_cast<int64_t>(st.st_size);
    if (onDisk > *size) {
      (void)::truncate(up->partPath.c_str(), static_cast<off_t>(*size));
      onDisk = *size;
    }
    up->offset_ = onDisk;
    up->touched_ = now - std::chrono::milliseconds(idle);
    std::lock_guard lock(mu_);
    uploads_[up->ID] = up;
  }
  saveJournal();
}

}  // namespace wf
