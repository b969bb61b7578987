#pragma once
// Short-lived background threads started one at a time (a send, a probe, a
// file deletion) and joined together: starting one first forgets those that
// have ended, and destruction waits for every one still running.
//
// Threads: start(), reap() and waitAll() from any thread; stopping() from the
// tasks. No lock is held while a thread is joined, so a task may start
// another one.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace wf {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Turns stopping() true, then waits for every task.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a thread of its own.
  void start(std::function<void()> fn);
  // Joins the tasks that have ended.
  void reap();
  // Waits for every task started so far.
  void waitAll();
  // True once destruction has begun: a long task should give up.
  bool stopping() const { return stopping_.load(); }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
  std::atomic<bool> stopping_{false};
};

}  // namespace wf
