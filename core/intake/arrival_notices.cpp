#include "core/intake/arrival_notices.h"

#include "core/values.h"

namespace wf {
namespace {

constexpr size_t kNamedInNotice = 3;

}  // namespace

std::pair<std::string, std::string> ArrivalNotice(const std::string& from, int64_t count, int64_t bytes,
                                                  const std::vector<std::string>& names) {
  std::string title;
  std::string body;
  if (count == 1 && !names.empty()) {
    title = "Đã nhận \"" + names.front() + "\" từ " + from;
  } else {
    title = "Đã nhận " + std::to_string(count) + " tệp từ " + from;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) body += ", ";
      body += names[i];
    }
    if (count > static_cast<int64_t>(names.size())) body += ", …";
    body += " · ";
  }
  body += FormatBytes(bytes) + " · bấm để xem";
  return {title, body};
}

std::pair<std::string, std::string> FolderArrivalNotice(const std::string& from, const std::string& folder,
                                                        int64_t count, int64_t bytes) {
  return {"Đã nhận thư mục \"" + folder + "\" từ " + from,
          GroupDigits(count) + " tệp · " + FormatBytes(bytes) + " · bấm để xem"};
}

ArrivalNotices::ArrivalNotices(TimerService& timers, std::chrono::milliseconds delay, Notify notify)
    : timers_(timers), delay_(delay), notify_(std::move(notify)) {}

ArrivalNotices::~ArrivalNotices() {
  std::vector<TimerHandle> timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [from, b] : batches_) timers.push_back(b->timer);
  }
  for (auto& t : timers) t.cancelAndWait();
}

void ArrivalNotices::add(const std::string& from, const std::string& name, int64_t size,
                         const std::string& folder) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto& batch = batches_[from];
  if (!batch) {
    batch = std::make_shared<Batch>();
    batch->folder = folder;
  } else if (batch->folder != folder) {
    batch->folder.clear();
  }
  batch->count++;
  batch->bytes += size;
  if (batch->names.size() < kNamedInNotice) batch->names.push_back(name);
  batch->timer.cancel();
  std::weak_ptr<Batch> weak = batch;
  batch->timer = timers_.after(delay_, [this, from, weak] { due(from, weak); });
}

void ArrivalNotices::due(const std::string& from, const std::weak_ptr<Batch>& batch) {
  int64_t count = 0;
  int64_t bytes = 0;
  std::vector<std::string> names;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(from);
    // A timer that lost the race to a newer file finds its batch announced.
    if (it == batches_.end() || it->second != batch.lock()) return;
    count = it->second->count;
    bytes = it->second->bytes;
    names = std::move(it->second->names);
    folder = it->second->folder;
    batches_.erase(it);
  }
  auto [title, body] = folder.empty() ? ArrivalNotice(from, count, bytes, names)
                                      : FolderArrivalNotice(from, folder, count, bytes);
  notify_(title, body);
}

}  // namespace wf
