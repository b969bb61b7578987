#pragma once
// Background sends of staged files, one thread each. Destruction asks the
// running ones to end (stopping() turns true, so a send finds its peer gone)
// and waits for them.
//
// Threads: start() from request threads; stopping() from the sends.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wf {

class SendTasks {
 public:
  SendTasks() = default;
  ~SendTasks();
  SendTasks(const SendTasks&) = delete;
  SendTasks& operator=(const SendTasks&) = delete;

  void start(std::function<void()> fn);
  bool stopping() const { return stopping_.load(); }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;  // guards tasks_
  std::vector<Task> tasks_;
  std::atomic<bool> stopping_{false};
};

}  // namespace wf
