#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

extern char** environ;

namespace wf::test {

std::string wfcoreBinary() { return WF_BINARY; }

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             bool stdinPipe) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (stdinPipe) {
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    std::string bin = wfcoreBinary();
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (!stdinPipe) {
    close(in_);
    in_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::pump(int timeoutMs) {
  pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(p, 2, timeoutMs) <= 0) return;
  char buf[4096];
  if (p[0].revents) {
    ssize_t r = read(outFd_, buf, sizeof buf);
    if (r > 0) outBuf_.append(buf, static_cast<size_t>(r));
    if (r <= 0) p[0].fd = -1;
  }
  if (p[1].revents) {
    ssize_t r = read(errFd_, buf, sizeof buf);
    if (r > 0) errBuf_.append(buf, static_cast<size_t>(r));
  }
}

std::string Child::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = outBuf_.find('\n', outPos_);
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(outPos_, nl - outPos_);
      outPos_ = nl + 1;
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pump(static_cast<int>(left.count()));
  }
}

bool Child::writeStdin(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

void Child::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::signal(int sig) { kill(pid_, sig); }

int Child::wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (status_ == -2) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -1;
      break;
    }
    pump(20);
  }
  for (int i = 0; i < 50; ++i) {
    size_t before = outBuf_.size() + errBuf_.size();
    pump(10);
    if (outBuf_.size() + errBuf_.size() == before) break;
  }
  return status_;
}

std::string Child::out() { return outBuf_; }
std::string Child::err() { return errBuf_; }

// A port below the kernel's ephemeral range (32768 and up), checked on the
// wildcard address the core binds: a port handed out by binding port 0 can be
// taken a moment later as the local port of some outgoing connection.
// Tests run in parallel processes, each of which may hand a port to a core
// it starts later: a lock on a file named after the port, held until this
// process ends, keeps every other test from choosing the same one.
int freePort() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static std::mt19937 rng(std::random_device{}());
  const std::string dir = "/tmp/wf-test-ports";
  ::mkdir(dir.c_str(), 0777);
  for (int i = 0; i < 500; ++i) {
    int port = 20000 + static_cast<int>(rng() % 12000);
    int lockFd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd < 0) continue;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      continue;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;  // lockFd stays open: the port stays this process's
    ::close(lockFd);
  }
  return 0;
}

}  // namespace wf::test
