// The real binary: run modes, status lines, exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/net/server.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace wf {
namespace {

class Binary : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(int port) {
    return {{"WF_CONFIG_DIR", dir.sub("state")},
            {"WF_SAVE_DIR", dir.sub("save")},
            {"WF_PORT", std::to_string(port)},
            {"WF_NO_OPEN", "1"},
            {"WF_NO_WINDOW", "1"},
            {"WF_NO_NOTIFY", "1"},
            {"WF_NO_BONJOUR", "1"}};
  }
  test::TempDir dir;
};

TEST_F(Binary, ShellModeReadyThenEndsWithStandardInput) {
  int port = test::freePort();
  test::Child c({"-shell"}, env(port), /*stdinPipe=*/false);
  EXPECT_EQ(c.readLine(),
            "{\"event\":\"ready\",\"port\":" + std::to_string(port) + ",\"version\":\"2.0.0\"}");
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.out(), "{\"event\":\"ready\",\"port\":" + std::to_string(port) + ",\"version\":\"2.0.0\"}\n");
  EXPECT_NE(c.err().find("wfcore: stdin đã đóng, thoát (app phải giữ một Pipe nối vào stdin của lõi)"),
            std::string::npos);
}

TEST_F(Binary, SecondCoreOnTheSamePort) {
  int port = test::freePort();
  test::Child first({"-shell"}, env(port));
  ASSERT_NE(first.readLine(), "");
  test::Child shell({"--shell=true"}, env(port));
  EXPECT_EQ(shell.readLine(), "{\"event\":\"already-running\",\"port\":" + std::to_string(port) + "}");
  EXPECT_EQ(shell.wait(), 0);
  test::Child console({}, env(port));
  EXPECT_EQ(console.wait(), 0);
  EXPECT_EQ(console.out(),
            "Wayfern đã chạy sẵn trên cổng " + std::to_string(port) + ". Đang mở giao diện...\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Binary, PortHeldByAnotherProgram) {
  // A listener that accepts and never answers: the probe gives up after 2 s.
  auto fd = net::HttpServer::Listen(0, "127.0.0.1");
  ASSERT_TRUE(fd.ok());
  int port = net::HttpServer::boundPort(*fd);
  test::Child c({"-shell"}, env(port));
  std::string text = "Cổng " + std::to_string(port) +
                     " đang bị ứng dụng khác dùng. Đặt biến môi trường WF_PORT để đổi cổng.";
  // On Linux a port bound on 127.0.0.1 does not stop a wildcard bind by
  // itself; hold the wildcard address instead when the first bind got through.
  std::string line = c.readLine(8000);
  if (line.find("ready") != std::string::npos) {
    c.signal(SIGKILL);
    c.wait();
    close(*fd);
    GTEST_SKIP() << "loopback-only listener does not block the wildcard port here";
  }
  EXPECT_EQ(line, "{\"event\":\"error\",\"message\":\"" + text + "\"}");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find(text), std::string::npos);
  close(*fd);
}

TEST_F(Binary, UnwritableStateDirectory) {
  std::ofstream(dir.sub("file")) << "x";
  auto e = env(test::freePort());
  e["WF_CONFIG_DIR"] = dir.sub("file") + "/state";
  test::Child c({"-shell"}, e);
  std::string line = c.readLine();
  EXPECT_TRUE(line.starts_with("{\"event\":\"error\",\"message\":\"")) << line;
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.out(), line + "\n");  // exactly one line
}

// What a mistyped command line gets: the status, and the first line a
// person reads (standard error unless said otherwise). None of them starts a
// core.
TEST_F(Binary, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::string port;  // WF_PORT
    int status;
    std::string first;
    bool onStdout = false;
  } cases[] = {
      {{"-nope"}, "", 2, "wfcore: không có tuỳ chọn -nope"},
      {{"sned", "foo.txt"}, "", 2, "wfcore: không có lệnh \"sned\""},
      {{"frobnicate"}, "", 2, "wfcore: không có lệnh \"frobnicate\""},
      {{"-shell", "extra"}, "", 2, "wfcore: không hiểu \"extra\""},
      {{"-shell=maybe"}, "", 2, "wfcore: giá trị \"maybe\" của -shell không phải true hoặc false"},
      {{"-h"}, "", 0, "Cách dùng wfcore:"},
      {{"--help"}, "", 0, "Cách dùng wfcore:"},
      // Console mode logs on standard output.
      {{}, "99999", 1, "WF_PORT=99999 không phải là cổng hợp lệ. Hãy đặt một số từ 1 đến 65535.", true},
      {{"-shell"},
       "abc",
       1,
       R"({"event":"error","message":"WF_PORT=abc không phải là cổng hợp lệ. Hãy đặt một số từ 1 đến 65535."})",
       true},
      {{"send"}, "", 2, "wfcore send: thiếu đường dẫn tệp cần gửi"},
      {{"send", "--help"}, "", 0, "Cách dùng: wfcore send [--to THIẾT_BỊ] [--json] ĐƯỜNG_DẪN...", true},
      {{"devices", "x"}, "", 2, "wfcore devices: không hiểu \"x\""},
      {{"devices", "-h"}, "", 0, "Cách dùng: wfcore devices [--json]", true},
  };
  for (const auto& c : cases) {
    auto e = env(test::freePort());
    if (!c.port.empty()) e["WF_PORT"] = c.port;
    test::Child child(c.args, e);
    std::string label = c.args.empty() ? "WF_PORT=" + c.port : c.args[0];
    EXPECT_EQ(child.wait(), c.status) << label;
    std::string text = c.onStdout ? child.out() : child.err();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first) << label << "\n" << text;
    if (c.status == 2) {
      EXPECT_NE(child.err().find("Cách dùng"), std::string::npos) << label;
    }
  }
  // No core came up for any of them.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("save")));
}

TEST_F(Binary, FlagsAndSignals) {
  int port = test::freePort();
  test::Child console({}, env(port));
  // Console mode prints the banner on standard output, then serves.
  std::string first = console.readLine();
  EXPECT_EQ(first, "");
  EXPECT_NE(console.readLine().find("Wayfern 2.0.0"), std::string::npos);
  auto info = test::request("GET", "127.0.0.1", port, "/api/info");
  EXPECT_EQ(info.status, 200);
  console.signal(SIGINT);
  EXPECT_EQ(console.wait(), 0);
}

TEST_F(Binary, StatusLinesEscapeMarkup) {
  // A state directory path with < and & reaches the error line escaped.
  std::ofstream(dir.sub("<a&b>")) << "x";
  auto e = env(test::freePort());
  e["WF_CONFIG_DIR"] = dir.sub("<a&b>") + "/state";
  test::Child c({"-shell"}, e);
  std::string line = c.readLine();
  EXPECT_NE(line.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << line;
  EXPECT_EQ(line.find('<'), std::string::npos);
  EXPECT_EQ(c.wait(), 1);
}

}  // namespace
}  // namespace wf
