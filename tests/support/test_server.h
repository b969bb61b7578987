#pragma once
// A real Server on an ephemeral port with its state in a temporary folder.
// Host requests go to 127.0.0.1; guest requests come from the test network's
// non-loopback address (see http_client.h).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/hub/config.h"
#include "core/hub/server.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace wf::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions opt = {}, const std::function<void(Config&)>& tweak = nullptr) {
    Config c;
    c.ID = "11111111-2222-4333-8444-555555555555";
    c.Name = "Studio";
    c.Token = "0123456789abcdef01234567";
    c.Port = 0;
    c.dir = dir_.sub("state");
    c.SaveDir = dir_.sub("save");
    std::filesystem::create_directories(c.dir);
    std::filesystem::create_directories(c.SaveDir);
    if (tweak) tweak(c);
    auto fd = net::HttpServer::Listen(0);
    listenFd_ = *fd;
    c.Port = net::HttpServer::boundPort(listenFd_);
    port_ = static_cast<int>(c.Port);
    // Discovery keeps to itself unless a test says otherwise: other test
    // processes in the same namespace announce on the usual port.
    opt.tuneDiscovery = [user = std::move(opt.tuneDiscovery)](DiscoveryOptions& d) {
      d.port = 0;
      d.targets = [] { return std::vector<std::string>{}; };
      if (user) user(d);
    };
    auto s = Server::New(c, kVersion, std::move(opt));
    srv_ = std::move(*s);
    auto fake = std::make_unique<test::FakeDesktop>();
    desktop_ = fake.get();
    srv_->setDesktop(std::move(fake));
    thread_ = std::thread([this] { (void)srv_->Serve(listenFd_); });
  }
  ~TestServer() {
    srv_->Close();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
    ::close(listenFd_);
  }

  Server& server() { return *srv_; }
  test::FakeDesktop& desktop() { return *desktop_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string saveDir() const { return dir_.sub("save"); }
  std::string stateDir() const { return dir_.sub("state"); }

  // From loopback: the host role.
  SimpleResponse host(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {
                          {"X-WF-Client", "test"}}) {
    return request(method, "127.0.0.1", port_, target, body, headers);
  }
  // Raw bytes from the guest source address.
  RawResponse guestRaw(const std::string& bytes, int timeoutMs = 5000) {
    return rawExchange(kGuestTarget, port_, bytes, kGuestSource, timeoutMs);
  }
  // A guest request with the token in the query and a client id.
  RawResponse guest(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& client = "guest-0001", const std::string& extraHeaders = "") {
    std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    std::string target = path + sep + "k=" + token_ + "&client=" + client;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + kGuestTarget +
                      "\r\nX-WF-Client: t\r\n" + extraHeaders +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return guestRaw(req);
  }

 private:
  TempDir dir_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string token_ = "0123456789abcdef01234567";
  std::unique_ptr<Server> srv_;
  test::FakeDesktop* desktop_ = nullptr;
  std::thread thread_;
};

}  // namespace wf::test
