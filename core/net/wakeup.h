#pragma once
// A descriptor that poll() sees readable once signalled, until drained: how
// one thread wakes another that waits on a socket (interrupting a read, a new
// event for a stream, a decision, the end of a receiving loop).
//
// The one place that picks the mechanism: an eventfd where there is one, the
// two ends of a pipe elsewhere.
//
// Threads: signal() from any thread; drain() by the waiting thread.
namespace wf::net {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // The end to poll for POLLIN; -1 when none could be made (waits then fall
  // back to their time-outs).
  int fd() const { return readFd_; }
  void signal();
  // Consumes every signal so far; the descriptor is no longer readable.
  void drain();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;  // the same descriptor for an eventfd
};

}  // namespace wf::net
