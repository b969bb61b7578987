// The real binary in shell mode: the native app's view of it. Window and
// notification requests arrive as "shell" events on a host stream, no program
// is started, and closing standard input ends the core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/net/fd_flags.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/sse_client.h"
#include "tests/support/stand_ins.h"
#include "tests/support/test_server.h"

extern char** environ;

namespace wf {
namespace {

using namespace std::chrono_literals;

using test::freePort;

class ShellBinary : public test::StandInTest {
 protected:
  void SetUp() override {
    if (!test::guestNetworkAvailable()) GTEST_SKIP() << "needs the test network (scripts/run-tests.sh)";
    StandInTest::SetUp();
    for (const char* p : {"notify-send", "xdg-open", "chromium", "google-chrome", "osascript", "open"})
      install(p);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    StandInTest::TearDown();
  }

  // switches: the WF_NO_* environment switches. Without them a desktop that
  // wrongly started programs would show up in the stand-ins' records (PATH
  // holds only the stand-ins, so nothing real can start either way).
  void start(bool switches) {
    port_ = freePort();
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (std::string_view(*e).starts_with("WF_")) continue;
      env.emplace_back(*e);
    }
    for (const auto& kv :
         std::vector<std::string>{"WF_CONFIG_DIR=" + dir_.sub("state"), "WF_SAVE_DIR=" + dir_.sub("save"),
                                  "WF_PORT=" + std::to_string(port_),
                                  "WF_DISCOVERY_PORT=" + std::to_string(freePort()), "WF_NO_BONJOUR=1"})
      env.push_back(kv);
    if (switches)
      for (const char* kv : {"WF_NO_OPEN=1", "WF_NO_WINDOW=1", "WF_NO_NOTIFY=1"}) env.emplace_back(kv);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = WF_BINARY, flag = "-shell";
    argv = {bin.data(), flag.data(), nullptr};

    int inPipe[2], outPipe[2];
    ASSERT_TRUE(wf::net::openPipe(inPipe));
    ASSERT_TRUE(wf::net::openPipe(outPipe));
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
      ::dup2(devnull, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devnull);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }

  // One status line from standard output.
  std::string statusLine(int timeoutMs = 20000) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // The exit status, or -1 when the process did not end in time.
  int waitExit(std::chrono::milliseconds limit) {
    int st = 0;
    if (!test::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  test::TempDir dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
};

TEST_F(ShellBinary, ShowBecomesOneShellEventAndNothingIsStarted) {
  start(false);
  ASSERT_EQ(statusLine(),
            "{\"event\":\"ready\",\"port\":" + std::to_string(port_) + ",\"version\":\"2.0.0\"}");

  test::SseClient host("127.0.0.1", port_, "/api/events", "", "X-WF-Client: app\r\n");
  ASSERT_EQ(host.status(), 200);
  ASSERT_EQ(host.next(), "retry: 2000");  // sent once the stream has joined

  auto show = test::request("POST", "127.0.0.1", port_, "/api/app/show", "ignored",
                            {{"X-WF-Client", "app"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(show.status, 200);
  EXPECT_EQ(show.body, "{\"ok\":true}");
  EXPECT_EQ(host.next(), "event: shell\ndata: {\"type\":\"show\"}");
  EXPECT_EQ(host.next(500), std::nullopt);  // exactly one
  EXPECT_TRUE(recordsAfter(0).empty());

  // Closing the pipe ends the core with status 0.
  ::close(in_);
  in_ = -1;
  EXPECT_EQ(waitExit(10s), 0);
}

}  // namespace
}  // namespace wf
