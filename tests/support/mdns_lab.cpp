#include "tests/support/mdns_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace wf::test {
namespace {

using Clock = std::chrono::steady_clock;

bool onPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts argv with standard input and error on /dev/null and standard output
// on outFd (or /dev/null); returns the PID, or -1.
int spawn(const std::vector<std::string>& argv, int outFd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pid = fork();
  if (pid != 0) return pid;
  int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(outFd >= 0 ? outFd : devnull, 1);
  dup2(devnull, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  execvp(args[0], args.data());
  _exit(127);
}

void end(int& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs argv to its end (killed after timeout) and returns its output lines.
std::vector<std::string> capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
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

bool pollFor(std::chrono::milliseconds timeout, const auto& cond) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

std::string MdnsLab::missing() {
  if (geteuid() != 0) return "needs root (network and mount namespaces)";
  for (const char* tool : {"unshare", "nsenter", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
    if (!onPath(tool)) return std::string(tool) + " is not installed (make deps-test installs it)";
  }
  return "";
}

MdnsLab::MdnsLab(const std::string& hostName) {
  int p[2];
  if (pipe(p) != 0) return;
  // The holder keeps the namespaces alive; /run is private to it, so the
  // daemons' sockets and PID files never meet the machine's own.
  // A host name of its own, or two labs' daemons would fight over one name.
  holder_ = spawn({"unshare", "--net", "--mount", "--uts", "--propagation", "private", "--", "sh", "-c",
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
    end(holder_, SIGKILL);
    return;
  }
  bus_ = spawn(inLab({"dbus-daemon", "--system", "--nofork", "--nopidfile"}));
  std::string socket = "/proc/" + std::to_string(holder_) + "/root/run/dbus/system_bus_socket";
  if (!pollFor(std::chrono::seconds(5), [&] { return access(socket.c_str(), F_OK) == 0; }))
    end(bus_, SIGKILL);
}

MdnsLab::~MdnsLab() {
  stopAvahi();
  end(bus_, SIGTERM);
  end(holder_, SIGKILL);
}

std::string MdnsLab::busAddress() const {
  // libdbus reads the address once per process, so it names a link that
  // each lab points at its own bus.
  std::string link = "/tmp/wf-mdns-bus-" + std::to_string(getpid());
  std::string target = "/proc/" + std::to_string(holder_) + "/root/run/dbus/system_bus_socket";
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) return "";
  return "unix:path=" + link;
}

std::vector<std::string> MdnsLab::inLab(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(holder_), "-n", "-m", "-u", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool MdnsLab::link(MdnsLab& other) {
  std::string here = std::to_string(holder_), there = std::to_string(other.holder_);
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  return run("nsenter -t " + here + " -n ip link add wfm0 type veth peer name wfm0 netns " + there) &&
         run("nsenter -t " + here + " -n ip addr add 10.216.0.1/24 dev wfm0") &&
         run("nsenter -t " + there + " -n ip addr add 10.216.0.2/24 dev wfm0") &&
         run("nsenter -t " + here + " -n ip link set wfm0 up") &&
         run("nsenter -t " + there + " -n ip link set wfm0 up");
}

bool MdnsLab::startAvahi() {
  if (avahi_ > 0) return true;
  avahi_ = spawn(inLab({"avahi-daemon", "--no-rlimits", "--no-proc-title"}));
  return avahi_ > 0;
}

void MdnsLab::stopAvahi(int sig) { end(avahi_, sig); }

std::vector<std::string> MdnsLab::browse(const std::string& type) {
  std::vector<std::string> resolved;
  for (auto& line : capture(inLab({"avahi-browse", "-rpt", type}), std::chrono::seconds(5))) {
    if (line.starts_with("=;")) resolved.push_back(std::move(line));
  }
  return resolved;
}

bool MdnsLab::waitListed(const std::string& type, const std::vector<std::string>& texts,
                         std::chrono::milliseconds timeout) {
  return pollFor(timeout, [&] {
    for (const auto& line : browse(type)) {
      bool all = true;
      for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) return true;
    }
    return false;
  });
}

bool MdnsLab::waitGone(const std::string& type, const std::string& text, std::chrono::milliseconds timeout) {
  return pollFor(timeout, [&] {
    for (const auto& line : browse(type)) {
      if (line.find(text) != std::string::npos) return false;
    }
    return true;
  });
}

}  // namespace wf::test
