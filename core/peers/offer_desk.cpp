/*
 * Holds incoming offers until they are decided, and the upload sessions that accepted file offers
 * open. An offer passes admit() and add(), then waits in the table until decide() takes it out, on
 * a choice or on its timeout, and signals the result. A session is found through sessionFile(),
 * kept alive by touch() and removed by fileDone() once all its files are done, or by sweep() when
 * idle. Creating or removing sessions rewrites the session file. save() takes saveMu_ and then
 * mu_, so it must be called without mu_ held.
 */
#include "core/peers/offer_desk.h"

#include <algorithm>
#include <cmath>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/naming.h"
#include "core/net/conn_slots.h"
#include "core/random.h"
#include "core/values.h"

namespace wf {

OfferDesk::OfferDesk(const Clock& clock, TimerService& timers, EventSink& events)
    : clock_(clock), timers_(timers), events_(events), rate_(clock, kOfferWindow, kOffersPerWindow) {}

// The handles are copied out and waited for without mu_, because a timer callback runs decide(),
// which needs that lock to finish.
OfferDesk::~OfferDesk() {
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, o] : offers_) timers.push_back(o->timer);
  }
  for (auto& t : timers) t.cancelAndWait();
}

bool OfferDesk::admit(const std::string& ip) {
  {
    std::lock_guard lock(mu_);
    auto now = clock_.now();
    // Expired entries are dropped on each call, so whatever is left in backoff_ still blocks its
    // source.
    std::erase_if(backoff_, [&](const auto& kv) { return kv.second <= now; });
    std::string source = net::SlotSourceOf(ip);
    if (backoff_.contains(source)) return false;
    // One already pending: refused by add() too, without using the rate.
    for (const auto& [id, o] : offers_)
      if (net::SlotSourceOf(o->ip) == source) return false;
  }
  // The empty key makes this one budget shared by all sources. It comes last so that callers
  // refused above do not spend it.
  return rate_.allow("");
}

bool OfferDesk::add(const std::shared_ptr<Offer>& offer) {
  {
    std::lock_guard lock(mu_);
    if (offers_.size() >= kMaxPending) return false;
    // Checked again although admit() did so: the lock was released in between, and two requests
    // from one source may both have passed.
    std::string source = net::SlotSourceOf(offer->ip);
    for (const auto& [id, o] : offers_)
      if (net::SlotSourceOf(o->ip) == source) return false;
    offers_[offer->id] = offer;
  }
  // The handle is stored before anyone can decide: a decision reads it under
  // mu_ after taking the offer out of the table.
  TimerHandle t = timers_.after(offer->timeout, [this, id = offer->id] { decide(id, false, "timeout"); });
  std::lock_guard lock(mu_);
  offer->timer = t;
  return true;
}

// Taking the offer out of the table under mu_ decides races: if a choice and the timeout come
// together, the first one answers and the other finds nothing and returns false.
bool OfferDesk::decide(const std::string& id, bool accept, const std::string& reason) {
  std::shared_ptr<Offer> offer;
  TimerHandle timer;
  {
    std::lock_guard lock(mu_);
    auto it = offers_.find(id);
    if (it == offers_.end()) return false;
    offer = it->second;
    timer = offer->timer;
    offers_.erase(it);
    if (!accept && reason == "cancelled")
      backoff_[net::SlotSourceOf(offer->ip)] = clock_.now() + kCancelBackoff;
  }
  // Does not wait for the callback, since this call may itself be running inside it.
  timer.cancel();
  events_.toHosts("offer-closed", json::object{{"id", id}});
  json::object answer;
  if (accept) {
    answer["accepted"] = true;
    // A text offer is accepted without a session, as it has no files to upload.
    if (offer->text.empty()) answer["session"] = createSession(offer->from, offer->files);
  } else {
    answer["accepted"] = false;
    answer["reason"] = reason;
  }
  {
    std::lock_guard lock(offer->resultMu);
    offer->result = std::move(answer);
  }
  // Signalled after the result is stored, so whoever wakes finds the answer there.
  offer->signal.signal();
  return true;
}

json::array OfferDesk::list() const {
  std::vector<std::shared_ptr<Offer>> offers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : offers_) offers.push_back(o);
  }
  // The table is keyed by id, so the order by time, oldest first, is made here.
  std::sort(offers.begin(), offers.end(), [](const auto& a, const auto& b) { return a->atMs < b->atMs; });
  json::array out;
  for (const auto& o : offers) out.push_back(o->toPublic());
  return out;
}

// nullopt means that the offer is no longer pending, which differs from an empty array for an
// offer without files.
std::optional<json::array> OfferDesk::files(const std::string& id) const {
  std::shared_ptr<Offer> offer;
  {
    std::lock_guard lock(mu_);
    auto it = offers_.find(id);
    if (it == offers_.end()) return std::nullopt;
    offer = it->second;
  }
  json::array out;
  for (const auto& f : offer->files) out.push_back(f.toJson());
  return out;
}

namespace {

// Neither the finished files nor the idle time is written, so a session read back starts with no
// file done.
json::object sessionJson(const Session& s, const std::string& saveDir) {
  json::array files;
  for (const auto& f : s.files) files.push_back(f.toJson());
  json::object folders;
  if (s.folders)
    for (const auto& [want, got] : s.folders->made()) folders[want] = got;
  return json::object{
      {"id", s.id},
      {"from",
       json::object{{"id", s.from.ID}, {"name", s.from.Name}, {"os", s.from.OS}, {"port", s.from.Port}}},
      {"files", std::move(files)},
      {"saveDir", saveDir},
      {"folders", std::move(folders)},
  };
}

}  // namespace

// Sets the path and loads what an earlier run saved. A missing or malformed file loads nothing,
// but later saves still go to the path. Call it before other threads use the desk, because save()
// reads path_ without a lock.
void OfferDesk::keepSessionsIn(const std::string& path) {
  path_ = path;
  Result<std::string> text = readFile(path);
  if (!text) return;
  Result<json::value> v = parseJSON(*text);
  const json::value* list = v && v->is_object() ? field(v->as_object(), "sessions") : nullptr;
  if (!list || !list->is_array()) return;
  std::lock_guard lock(mu_);
  for (const auto& el : list->as_array()) {
    if (!el.is_object()) continue;
    const json::object& o = el.as_object();
    auto s = std::make_shared<Session>();
    s->id = jsString(field(o, "id"));
    // An entry without an id or sender is skipped and the others still load.
    if (s->id.empty()) continue;
    const json::value* fromV = field(o, "from");
    if (!fromV || !fromV->is_object()) continue;
    const json::object& from = fromV->as_object();
    s->from.ID = jsString(field(from, "id"));
    s->from.Name = jsString(field(from, "name"));
    s->from.OS = jsString(field(from, "os"));
    double port = jsNumber(field(from, "port"));
    s->from.Port = std::isfinite(port) ? static_cast<int64_t>(port) : 0;
    if (const json::value* files = field(o, "files"); files && files->is_array()) {
      for (const auto& el2 : files->as_array()) {
        static const json::object empty;
        // A malformed element becomes a blank file instead of being dropped, because uploads name
        // files by position: in [a, 7, b], b must stay at index 2.
        const json::object& f = el2.is_object() ? el2.as_object() : empty;
        FileInfo fi;
        fi.Name = SanitizeName(jsString(field(f, "name")));
        double size = jsNumber(field(f, "size"));
        fi.Size = std::isfinite(size) && size > 0 ? size : 0;
        fi.Dir = jsString(field(f, "dir"));
        s->files.push_back(std::move(fi));
      }
    }
    std::string saveDir = jsString(field(o, "saveDir"));
    // Without a saved directory the tree stays unset, and folders() creates it on first use.
    if (const json::value* folders = field(o, "folders");
        folders && folders->is_object() && !saveDir.empty()) {
      std::map<std::string, std::string> made;
      for (const auto& kv : folders->as_object())
        if (kv.value().is_string()) made[std::string(kv.key())] = std::string(kv.value().as_string());
      s->folders = std::make_shared<FolderTree>(saveDir);
      s->folders->restore(std::move(made));
    }
    // Idle time counts from loading, so the time spent shut down does not expire a session.
    s->touched = clock_.now();
    saveDirs_[s->id] = saveDir;
    sessions_[s->id] = s;
  }
}

void OfferDesk::save() {
  if (path_.empty()) return;
  // Held across both snapshot and write, so that an older list cannot overwrite a newer one. mu_
  // covers only the snapshot, which keeps lookups from waiting for the disk.
  std::lock_guard saving(saveMu_);
  json::array list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) list.push_back(sessionJson(*s, saveDirs_[id]));
  }
  // A failed write is only logged; the sessions stay in memory and the next save writes the whole
  // list again.
  Status written = writeFileAtomic(path_, marshal(json::object{{"sessions", std::move(list)}}), 0600);
  if (!written) logLine("[sessions] " + written.error().message);
}

std::string OfferDesk::createSession(const Sender& from, std::vector<FileInfo> files) {
  auto s = std::make_shared<Session>();
  s->id = randomHex(16);
  s->from = from;
  s->files = std::move(files);
  s->touched = clock_.now();
  {
    std::lock_guard lock(mu_);
    sessions_[s->id] = s;
  }
  save();
  return s->id;
}

// Returns null for an unknown session and for a bad index alike. With three files 0 to 2 pass,
// while 3, -1 and 1.5 are refused before the cast.
SessionPtr OfferDesk::sessionFile(const std::string& sessionId, double index, FileInfo* file) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || !isSafeInteger(index) || index < 0 ||
      index >= static_cast<double>(it->second->files.size()))
    return nullptr;
  if (file) *file = it->second->files[static_cast<size_t>(index)];
  return it->second;
}

void OfferDesk::touch(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  s->touched = clock_.now();
}

// The first call fixes the directory; later calls get the same tree even if they pass another
// saveDir.
std::shared_ptr<FolderTree> OfferDesk::folders(const SessionPtr& s, const std::string& saveDir) {
  std::lock_guard lock(mu_);
  if (!s->folders) {
    s->folders = std::make_shared<FolderTree>(saveDir);
    saveDirs_[s->id] = saveDir;
  }
  return s->folders;
}

// done is a set, so a repeated index counts once: with two files, 0, 0 and 1 end the session at
// the third call. Any distinct value counts, so index must be one that sessionFile() accepted.
void OfferDesk::fileDone(const SessionPtr& s, int index) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    s->done.insert(index);
    if (s->done.size() >= s->files.size()) {
      auto it = sessions_.find(s->id);
      // False when the session was already removed, so it is not saved a second time.
      if (it != sessions_.end() && it->second == s) {
        sessions_.erase(it);
        saveDirs_.erase(s->id);
        ended = true;
      }
    }
  }
  if (ended) save();
}

// Works after the session has left the table too, since the caller's pointer keeps it alive.
bool OfferDesk::fileComplete(const SessionPtr& s, int index) const {
  std::lock_guard lock(mu_);
  return s->done.contains(index);
}

void OfferDesk::sweep() {
  auto now = clock_.now();
  size_t gone = 0;
  {
    std::lock_guard lock(mu_);
    gone = std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second->touched > kSessionIdle; });
    // Runs after the sessions are erased, so that the directories of those just dropped go with
    // them.
    std::erase_if(saveDirs_, [&](const auto& kv) { return !sessions_.contains(kv.first); });
  }
  if (gone > 0) save();
}

}  // namespace wf
