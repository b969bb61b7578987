#include "core/thread_group.h"

#include <iterator>

namespace wf {

ThreadGroup::~ThreadGroup() {
  stopping_ = true;
  waitAll();
}

void ThreadGroup::start(std::function<void()> fn) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        })});
}

void ThreadGroup::reap() {
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  // Joined here, outside the lock.
}

void ThreadGroup::waitAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
}

}  // namespace wf
