#pragma once
// A private network and mount namespace with its own system bus and Avahi
// daemon, so that service publishing can be tested for real without ever
// touching the machine's own daemons or network: /run is a fresh tmpfs in
// there, and every daemon is started by us and ended by its PID.
//
// The test process itself stays where it is and reaches the lab's bus
// through /proc/<holder>/root (busAddress()), which is all the dns_sd
// library needs. Two labs joined by link() are two computers on one wire.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

extern char** environ;

namespace wf::test {

class MdnsLab {
 public:
  // What this machine lacks to run a lab ("" when nothing): root, unshare,
  // nsenter, dbus-daemon, avahi-daemon, avahi-browse.
  static std::string missing();

  // The namespaces (network, mount, host name) and the bus; Avahi is
  // started separately.
  explicit MdnsLab(const std::string& hostName);
  ~MdnsLab();
  MdnsLab(const MdnsLab&) = delete;
  MdnsLab& operator=(const MdnsLab&) = delete;

  bool ok() const { return holder_ > 0 && bus_ > 0; }
  // The D-Bus address of this lab's system bus, for DBUS_SYSTEM_BUS_ADDRESS
  // (the same for every lab of this process: it follows the last one asked).
  std::string busAddress() const;

  // A veth pair between this lab and other, with addresses 10.216.0.1/24
  // here and 10.216.0.2/24 there.
  bool link(MdnsLab& other);

  bool startAvahi();
  void stopAvahi(int sig = SIGTERM);

  // The resolved entries ("=;..." lines of avahi-browse -rpt) of the service
  // type as this lab's daemon sees them now.
  std::vector<std::string> browse(const std::string& type);
  // Polls browse until some line contains every one of texts (true), or
  // until timeout passes (false).
  bool waitListed(const std::string& type, const std::vector<std::string>& texts,
                  std::chrono::milliseconds timeout);
  // Polls browse until no line contains text.
  bool waitGone(const std::string& type, const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::vector<std::string> inLab(std::vector<std::string> argv) const;
  int holder_ = -1;
  int bus_ = -1;
  int avahi_ = -1;
};

namespace mdns_detail {
// Helpers of MdnsLab below.

using Clock = std::chrono::steady_clock;

inline bool onPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts argv with standard input and error on /dev/null and standard output
// on outFd (or /dev/null); returns the PID, or -1. The programs run in a lab
// and use its own bus at /run/dbus: the test's DBUS_SYSTEM_BUS_ADDRESS (a
// path through /proc/<holder>/root, which only root may follow) is not
// passed on, or an Avahi daemon, no longer root, fails to reach its bus and
// exits at once.
inline int spawn(const std::vector<std::string>& argv, int outFd = -1) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  int pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(outFd >= 0 ? outFd : devnull, 1);
  dup2(devnull, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  environ = env.data();  // execvp passes environ on
  execvp(args[0], args.data());
  _exit(127);
}

inline void end(int& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs argv to its end (killed after timeout) and returns its output lines.
inline std::vector<std::string> capture(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) {
  int p[2];
  if (pipe(p) != 0) return {};
  int pid = spawn(argv, p[1]);
  close(p[1]);
  std::string out;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pf{p[0], POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  end(pid, SIGKILL);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

}  // namespace mdns_detail

inline std::string MdnsLab::missing() {
  if (geteuid() != 0) return "needs root (network and mount namespaces)";
  for (const char* tool : {"unshare", "nsenter", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
    if (!mdns_detail::onPath(tool))
      return std::string(tool) + " is not installed (make deps-test installs it)";
  }
  return "";
}

inline MdnsLab::MdnsLab(const std::string& hostName) {
  int p[2];
  if (pipe(p) != 0) return;
  // The holder keeps the namespaces alive; /run is private to it, so the
  // daemons' sockets and PID files never meet the machine's own.
  // A host name of its own, or two labs' daemons would fight over one name.
  holder_ = mdns_detail::spawn(
      {"unshare", "--net", "--mount", "--uts", "--propagation", "private", "--", "sh", "-c",
       "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus && hostname " + hostName +
           " && ip link set lo up && echo ready && exec sleep 100000"},
      p[1]);
  close(p[1]);
  char buf[8] = {};
  pollfd pf{p[0], POLLIN, 0};
  bool ready =
      poll(&pf, 1, 5000) > 0 && read(p[0], buf, sizeof buf) > 0 && std::string(buf).starts_with("ready");
  close(p[0]);
  if (!ready) {
    mdns_detail::end(holder_, SIGKILL);
    return;
  }
  bus_ = mdns_detail::spawn(inLab({"dbus-daemon", "--system", "--nofork", "--nopidfile"}));
  std::string socket = "/proc/" + std::to_string(holder_) + "/root/run/dbus/system_bus_socket";
  if (!eventually([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(5),
                  std::chrono::milliseconds(200)))
    mdns_detail::end(bus_, SIGKILL);
}

inline MdnsLab::~MdnsLab() {
  stopAvahi();
  mdns_detail::end(bus_, SIGTERM);
  mdns_detail::end(holder_, SIGKILL);
}

inline std::string MdnsLab::busAddress() const {
  // libdbus reads the address once per process, so it names a link that
  // each lab points at its own bus.
  std::string link = "/tmp/wf-mdns-bus-" + std::to_string(getpid());
  std::string target = "/proc/" + std::to_string(holder_) + "/root/run/dbus/system_bus_socket";
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) return "";
  return "unix:path=" + link;
}

inline std::vector<std::string> MdnsLab::inLab(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(holder_), "-n", "-m", "-u", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

inline bool MdnsLab::link(MdnsLab& other) {
  std::string here = std::to_string(holder_), there = std::to_string(other.holder_);
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  return run("nsenter -t " + here + " -n ip link add wfm0 type veth peer name wfm0 netns " + there) &&
         run("nsenter -t " + here + " -n ip addr add 10.216.0.1/24 dev wfm0") &&
         run("nsenter -t " + there + " -n ip addr add 10.216.0.2/24 dev wfm0") &&
         run("nsenter -t " + here + " -n ip link set wfm0 up") &&
         run("nsenter -t " + there + " -n ip link set wfm0 up");
}

inline bool MdnsLab::startAvahi() {
  if (avahi_ > 0) return true;
  avahi_ = mdns_detail::spawn(inLab({"avahi-daemon", "--no-rlimits", "--no-proc-title"}));
  return avahi_ > 0;
}

inline void MdnsLab::stopAvahi(int sig) { mdns_detail::end(avahi_, sig); }

inline std::vector<std::string> MdnsLab::browse(const std::string& type) {
  std::vector<std::string> resolved;
  for (auto& line : mdns_detail::capture(inLab({"avahi-browse", "-rpt", type}), std::chrono::seconds(5))) {
    if (line.starts_with("=;")) resolved.push_back(std::move(line));
  }
  return resolved;
}

inline bool MdnsLab::waitListed(const std::string& type, const std::vector<std::string>& texts,
                                std::chrono::milliseconds timeout) {
  auto listed = [&] {
    for (const auto& line : browse(type)) {
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) return true;
    }
    return false;
  };
  return eventually(listed, timeout, std::chrono::milliseconds(200));  // each look runs a browser
}

inline bool MdnsLab::waitGone(const std::string& type, const std::string& text,
                              std::chrono::milliseconds timeout) {
  auto gone = [&] {
    for (const auto& line : browse(type)) {
      if (line.find(text) != std::string::npos) return false;
    }
    return true;
  };
  return eventually(gone, timeout, std::chrono::milliseconds(200));
}

}  // namespace wf::test
