#pragma once
// Network namespaces a test makes for itself, joined by a bridge, so several
// cores can broadcast to each other without anything leaving the test's own
// namespace. Needs root inside the test namespace (ip netns add).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wf::test {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    ok_ = sh("ip netns add " + name_) && sh("ip -n " + name_ + " link set lo up");
  }
  ~NetNs() { sh("ip netns del " + name_); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs fn on a thread that lives in this namespace. Sockets and threads
  // created there stay in it, whichever thread uses them later.
  template <class F>
  void run(F&& fn) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// N namespaces, each with one veth leg on a shared bridge in the test's
// namespace, addressed 10.214.0.1/24, 10.214.0.2/24, ...
class Lan {
 public:
  explicit Lan(int n) {
    std::string tag = std::to_string(::getpid() % 100000);
    bridge_ = "wfb" + tag;
    ok_ = sh("ip link add " + bridge_ + " type bridge") && sh("ip link set " + bridge_ + " up");
    for (int i = 0; ok_ && i < n; ++i) {
      std::string ns = "wfn" + tag + "_" + std::to_string(i);
      std::string leg = "wfv" + tag + "_" + std::to_string(i);
      auto node = std::make_unique<NetNs>(ns);
      ok_ = node->ok() && sh("ip link add " + leg + " type veth peer name e0 netns " + ns) &&
            sh("ip link set " + leg + " master " + bridge_) && sh("ip link set " + leg + " up") &&
            sh("ip -n " + ns + " addr add " + address(i) + "/24 dev e0") &&
            sh("ip -n " + ns + " link set e0 up");
      legs_.push_back(leg);
      nodes_.push_back(std::move(node));
    }
  }
  ~Lan() {
    nodes_.clear();  // deleting a namespace deletes its veth end and the pair
    for (const auto& l : legs_) sh("ip link del " + l);
    sh("ip link del " + bridge_);
  }

  bool ok() const { return ok_; }
  NetNs& node(int i) { return *nodes_[i]; }
  static std::string address(int i) { return "10.214.0." + std::to_string(i + 1); }

 private:
  bool ok_ = false;
  std::string bridge_;
  std::vector<std::string> legs_;
  std::vector<std::unique_ptr<NetNs>> nodes_;
};

}  // namespace wf::test
