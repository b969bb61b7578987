/*
 * Takes a send through two stages: Begin parks it in pending_ under a new id, and Finish takes it
 * out, sets the outcome and hands it to Add, which lists and saves it. A send that is already over
 * can go straight to Add. LoadSentHistory fills the list from the same file Add rewrites.
 */
#include "core/intake/sent_history.h"

#include <algorithm>

#include "core/fsutil.h"
#include "core/intake/history.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {
namespace {

std::optional<SentEntry> sentFromJson(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  SentEntry e;
  e.id = jsString(field(o, "id"));
  e.kind = jsString(field(o, "kind"));
  e.outcome = jsString(field(o, "outcome"));
  // Only these three are required; the other fields are taken as read.
  if (e.id.empty() || e.kind.empty() || e.outcome.empty()) return std::nullopt;
  e.name = jsString(field(o, "name"));
  e.count = wholeField(o, "count");
  e.size = wholeField(o, "size");
  e.to = jsString(field(o, "to"));
  e.toId = jsString(field(o, "toId"));
  e.toKind = jsString(field(o, "toKind"));
  e.at = wholeField(o, "at");
  e.error = jsString(field(o, "error"));
  e.text = jsString(field(o, "text"));
  return e;
}

}  // namespace

json::object SentEntry::toJson() const {
  json::object o;
  o["id"] = id;
  o["kind"] = kind;
  o["name"] = name;
  o["count"] = count;
  o["size"] = size;
  o["to"] = to;
  o["toId"] = toId;
  o["toKind"] = toKind;
  o["at"] = at;
  o["outcome"] = outcome;
  if (!error.empty()) o["error"] = error;
  if (kind == kKindText) o["text"] = text;
  return o;
}

void DescribeFiles(SentEntry& e, const std::vector<std::string>& names, int64_t total) {
  e.count = static_cast<int64_t>(names.size());
  e.size = total;
  e.kind = "file";
  e.name = names.empty() ? std::string() : names.front();
  if (names.empty()) return;
  size_t slash = names.front().find('/');
  if (slash == std::string::npos || slash == 0) return;
  // The slash stays in the prefix so that "Ảnh2/b.jpg" does not count as lying under "Ảnh/".
  std::string top = names.front().substr(0, slash + 1);
  for (const auto& n : names)
    if (!n.starts_with(top)) return;
  e.kind = "folder";
  e.name = top.substr(0, slash);
}

std::unique_ptr<SentHistory> LoadSentHistory(const std::string& stateDir) {
  auto h = std::make_unique<SentHistory>(joinPath(stateDir, "sent.json"));
  LoadListFile(h->path_, h->entries_, sentFromJson);
  return h;
}

void SentHistory::Add(SentEntry e) {
  // An entry coming from Finish keeps the id that Begin returned.
  if (e.id.empty()) e.id = randomHex(8);
  {
    std::lock_guard lock(mu_);
    entries_.insert(entries_.begin(), e);
    if (entries_.size() > kHistoryMax) entries_.resize(kHistoryMax);
    SaveListFile(path_, entries_);
  }
  // Runs outside the lock, so the callback may call All() without deadlock; e is still whole
  // because the list took a copy.
  if (onAdd_) onAdd_(e);
}

std::string SentHistory::Begin(SentEntry e) {
  e.id = randomHex(8);
  std::string id = e.id;
  std::lock_guard lock(mu_);
  // The map has no age order, so pendingOrder_ picks the one to drop; both must change together. A
  // later Finish for the dropped id returns false.
  if (pendingOrder_.size() >= kSentPendingMax) {
    pending_.erase(pendingOrder_.front());
    pendingOrder_.erase(pendingOrder_.begin());
  }
  pending_[id] = std::move(e);
  pendingOrder_.push_back(id);
  return id;
}

bool SentHistory::Finish(const std::string& id, const std::string& outcome, const std::string& error) {
  std::optional<SentEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    // Taken out under the lock, so a second Finish with this id finds nothing. The lock must end
    // before Add, which locks mu_ again.
    e = std::move(it->second);
    pending_.erase(it);
    std::erase(pendingOrder_, id);
  }
  e->outcome = outcome;
  e->error = error;
  Add(std::move(*e));
  return true;
}

std::vector<SentEntry> SentHistory::All() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace wf
