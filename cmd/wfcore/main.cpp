// wfcore: the Wayfern core. Console mode by default; -shell runs it under the
// native app (JSON status lines on standard output, ends with standard input).
#include <unistd.h>

#include <boost/json/parser.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/wfcore/devices.h"
#include "cmd/wfcore/send.h"
#include "core/access/qr.h"
#include "core/desktop/desktop.h"
#include "core/hub/config.h"
#include "core/hub/server.h"
#include "core/lan_addresses.h"
#include "core/log.h"
#include "core/net/client.h"

namespace {

constexpr const char* kUsageHelp =
    "chạy bên trong ứng dụng Mac: JSON trên đầu ra chuẩn, thoát khi đầu vào chuẩn đóng, không mở cửa sổ "
    "trình duyệt";

void usage(FILE* to) {
  std::fprintf(to,
               "Cách dùng wfcore:\n"
               "  wfcore [-shell]                             chạy lõi Wayfern\n"
               "  wfcore send [--to THIẾT_BỊ] [--json] ĐƯỜNG_DẪN...\n"
               "                                              gửi tệp qua lõi đang chạy\n"
               "  wfcore devices [--json]                     liệt kê các thiết bị lõi đang thấy\n"
               "  -shell\n    \t%s\n"
               "Xem wfcore send --help và wfcore devices --help để biết các tuỳ chọn của chúng.\n",
               kUsageHelp);
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "wfcore: %s\n", message.c_str());
  usage(stderr);
  return 2;
}

// Parses the one boolean flag the way Go's flag package does: -shell,
// --shell, -shell=true/false/1/0/t/f. Any other word (a mistyped command
// among them) is a usage error rather than a core started with it ignored.
// Returns -1 to go on, else the exit status.
int parseFlags(int argc, char** argv, bool& shell) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-' || a == "--")
      return usageError(i == 1 ? "không có lệnh \"" + a + "\"" : "không hiểu \"" + a + "\"");
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(stderr);
      return 0;
    }
    if (name != "shell") return usageError("không có tuỳ chọn -" + name);
    if (!hasValue) {
      shell = true;
      continue;
    }
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
        value == "True") {
      shell = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      shell = false;
    } else {
      return usageError("giá trị \"" + value + "\" của -shell không phải true hoặc false");
    }
  }
  return -1;
}

void statusLine(const wf::json::object& o) {
  std::string line = wf::marshal(wf::sortedKeys(o), wf::JsonEscape::Html) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void fail(bool shell, const std::string& message) {
  if (shell) statusLine(wf::json::object{{"event", "error"}, {"message", message}});
  wf::logLine(message);
  std::exit(1);
}

}  // namespace

namespace wf {

bool AlreadyRunning(int port) {
  net::ClientRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  req.target = "/api/info";
  req.overallTimeout = net::Duration(2000);
  req.connectTimeout = net::Duration(2000);
  req.idleTimeout = net::Duration(2000);
  auto resp = net::Do(std::move(req));
  if (!resp) return false;
  auto body = resp->readAll(65536);
  if (!body) return false;
  // Only the first JSON value of the body counts; what follows is not looked at.
  boost::json::parser p;
  boost::system::error_code ec;
  p.write_some(*body, ec);
  if (ec) return false;
  std::optional<boost::json::value> v;
  try {
    v = p.release();
  } catch (const std::exception&) {
    return false;
  }
  if (!v->is_object()) return false;
  auto it = v->as_object().find("app");
  return it != v->as_object().end() && it->value().is_string() && it->value().as_string() == "wayfern";
}

}  // namespace wf

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "send") == 0 || std::strcmp(argv[1], "devices") == 0)) {
    std::vector<std::string> args(argv + 2, argv + argc);
    return std::strcmp(argv[1], "send") == 0 ? wf::cli::runSend(args) : wf::cli::runDevices(args);
  }
  bool shell = false;
  if (int rc = parseFlags(argc, argv, shell); rc >= 0) return rc;
  if (shell) wf::setLogStream(stderr);
  // Avahi's dns_sd layer warns on every call otherwise; set before any
  // thread exists, as setenv is not safe beside other threads' getenv.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);

  // Signals are taken by a thread of their own from here on, so a second
  // interrupt during shutdown does nothing by itself.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto cfg = wf::LoadConfig();
  if (!cfg) fail(shell, cfg.error().message);
  auto srvR = wf::Server::New(*cfg, wf::kVersion);
  if (!srvR) fail(shell, srvR.error().message);
  std::unique_ptr<wf::Server> srv = std::move(*srvR);
  wf::Server* s = srv.get();
  if (shell) {
    s->setDesktop(
        std::make_unique<wf::ShellDesktop>([s](const wf::json::value& p) { s->toHosts("shell", p); }));
  }
  int port = static_cast<int>(s->port());
  auto lfd = s->Listen();
  if (!lfd) {
    if (wf::AlreadyRunning(port)) {
      if (shell) {
        statusLine(wf::json::object{{"event", "already-running"}, {"port", port}});
      } else {
        std::printf("Wayfern đã chạy sẵn trên cổng %d. Đang mở giao diện...\n", port);
        std::fflush(stdout);
        s->desktop().ShowMain();
        // The window is opened by a started program; give it a moment to go.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::_Exit(0);
    }
    fail(shell, "Cổng " + std::to_string(port) +
                    " đang bị ứng dụng khác dùng. Đặt biến môi trường WF_PORT để đổi cổng.");
  }

  static std::once_flag once;
  auto shutdown = [s] {
    std::call_once(once, [s] {
      s->Shutdown();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    });
  };
  std::thread([sigs, shutdown]() mutable {
    int sig = 0;
    sigwait(&sigs, &sig);
    shutdown();
  }).detach();

  if (shell) {
    statusLine(wf::json::object{{"event", "ready"}, {"port", port}, {"version", wf::kVersion}});
    std::thread([shutdown] {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(0, buf, sizeof buf);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      wf::logLine("wfcore: stdin đã đóng, thoát (app phải giữ một Pipe nối vào stdin của lõi)");
      shutdown();
    }).detach();
  } else {
    auto addrs = wf::LanAddresses();
    std::string banner = wf::bannerText(wf::kVersion, s->Name(), port, s->saveDir(), addrs, s->token());
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    s->desktop().ShowMain();
  }

  auto st = s->Serve(*lfd);
  if (!st) {
    wf::logLine(st.error().message);
    std::_Exit(1);
  }
  std::_Exit(0);
}
