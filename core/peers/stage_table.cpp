#include "core/peers/stage_table.h"

#include "core/random.h"

namespace wf {

StageTable::StageTable(const Clock& clock) : clock_(clock) {}

json::object StageTable::add(std::vector<stageFile> files) {
  Stage st;
  st.files = std::move(files);
  st.id = randomHex(8);
  st.at = clock_.now();
  json::object answer = StagePublic(st);
  std::lock_guard lock(mu_);
  std::string id = st.id;
  stages_[id] = std::move(st);
  return answer;
}

std::optional<json::object> StageTable::listing(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = stages_.find(id);
  if (it == stages_.end()) return std::nullopt;
  return StagePublic(it->second);
}

Status StageTable::take(const std::string& id, const std::function<Result<Then>(const Stage&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = stages_.find(id);
  if (it == stages_.end()) return httpError(404, kStageExpired);
  if (it->second.busy) return httpError(409, kStageBusy);
  auto then = fn(it->second);
  if (!then) return then.takeError();
  if (*then == Then::Remove) {
    stages_.erase(it);
  } else {
    it->second.busy = true;
  }
  return {};
}

void StageTable::release(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = stages_.find(id); it != stages_.end()) it->second.busy = false;
}

void StageTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  stages_.erase(id);
}

void StageTable::sweep() {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(stages_,
                [&](const auto& kv) { return !kv.second.busy && now - kv.second.at > kStageLifetime; });
}

}  // namespace wf
