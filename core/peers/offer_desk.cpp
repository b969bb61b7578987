#include "core/peers/offer_desk.h"

#include <algorithm>

#include "core/random.h"
#include "core/values.h"

namespace wf {

OfferDesk::OfferDesk(const Clock& clock, TimerService& timers, EventSink& events)
    : clock_(clock), timers_(timers), events_(events) {}

OfferDesk::~OfferDesk() {
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, o] : offers_) timers.push_back(o->timer);
  }
  for (auto& t : timers) t.cancelAndWait();
}

bool OfferDesk::add(const std::shared_ptr<Offer>& offer) {
  {
    std::lock_guard lock(mu_);
    if (offers_.size() >= kMaxPending) return false;
    for (const auto& [id, o] : offers_)
      if (o->ip == offer->ip) return false;
    offers_[offer->id] = offer;
  }
  // The handle is stored before anyone can decide: a decision reads it under
  // mu_ after taking the offer out of the table.
  TimerHandle t = timers_.after(offer->timeout, [this, id = offer->id] { decide(id, false, "timeout"); });
  std::lock_guard lock(mu_);
  offer->timer = t;
  return true;
}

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
  }
  timer.cancel();
  events_.toHosts("offer-closed", json::object{{"id", id}});
  json::object answer;
  if (accept) {
    answer["accepted"] = true;
    answer["session"] = createSession(offer->from, offer->files);
  } else {
    answer["accepted"] = false;
    answer["reason"] = reason;
  }
  {
    std::lock_guard lock(offer->resultMu);
    offer->result = std::move(answer);
  }
  offer->signal.signal();
  return true;
}

json::array OfferDesk::list() const {
  std::vector<std::shared_ptr<Offer>> offers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : offers_) offers.push_back(o);
  }
  std::sort(offers.begin(), offers.end(), [](const auto& a, const auto& b) { return a->atMs < b->atMs; });
  json::array out;
  for (const auto& o : offers) out.push_back(o->toPublic());
  return out;
}

std::string OfferDesk::createSession(const Sender& from, std::vector<FileInfo> files) {
  auto s = std::make_shared<Session>();
  s->id = randomHex(16);
  s->from = from;
  s->files = std::move(files);
  s->touched = clock_.now();
  std::lock_guard lock(mu_);
  sessions_[s->id] = s;
  return s->id;
}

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

std::shared_ptr<FolderTree> OfferDesk::folders(const SessionPtr& s, const std::string& saveDir) {
  std::lock_guard lock(mu_);
  if (!s->folders) s->folders = std::make_shared<FolderTree>(saveDir);
  return s->folders;
}

void OfferDesk::fileDone(const SessionPtr& s, int index) {
  std::lock_guard lock(mu_);
  s->done.insert(index);
  if (s->done.size() >= s->files.size()) {
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
}

void OfferDesk::sweep() {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second->touched > kSessionIdle; });
}

}  // namespace wf
