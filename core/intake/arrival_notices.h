#pragma once
// Arrival notices: files from one sender that arrive within a short delay of
// each other share one desktop notice ("Đã nhận 3 tệp từ …").
//
// Who calls it: the upload completion hook (add) and the timer thread.
//
// Threads: any. mu_ guards the batches; the notice is given with mu_
// released.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/timers.h"

namespace wf {

// Title and body of the notice for a batch of count files (names: the first
// few of them) from one sender.
std::pair<std::string, std::string> ArrivalNotice(const std::string& from, int64_t count, int64_t bytes,
                                                  const std::vector<std::string>& names);
// The same for a batch that is one received folder.
std::pair<std::string, std::string> FolderArrivalNotice(const std::string& from, const std::string& folder,
                                                        int64_t count, int64_t bytes);

class ArrivalNotices {
 public:
  using Notify = std::function<void(const std::string& title, const std::string& body)>;
  ArrivalNotices(TimerService& timers, std::chrono::milliseconds delay, Notify notify);
  ~ArrivalNotices();  // cancels the timers: batches not yet due are never told
  ArrivalNotices(const ArrivalNotices&) = delete;
  ArrivalNotices& operator=(const ArrivalNotices&) = delete;

  // Counts a file; every new file pushes the sender's notice back by delay.
  // folder: the name of the received folder the file is in, or "". A batch
  // whose files are all in one folder names the folder and the count.
  void add(const std::string& from, const std::string& name, int64_t size, const std::string& folder = "");

 private:
  struct Batch {
    int64_t count = 0;
    int64_t bytes = 0;
    std::vector<std::string> names;  // the first three of the batch
    std::string folder;              // the one folder of every file so far, or ""
    TimerHandle timer;
  };
  void due(const std::string& from, const std::weak_ptr<Batch>& batch);

  TimerService& timers_;
  const std::chrono::milliseconds delay_;
  const Notify notify_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Batch>> batches_;
  bool stopping_ = false;
};

}  // namespace wf
