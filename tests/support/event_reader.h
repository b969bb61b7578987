#pragma once
// Reads a host page's event stream (GET /api/events from loopback) on a
// background thread and keeps every frame, so a test can wait for the
// events an action should send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wf::test {

struct SseEvent {
  std::string name;
  std::string data;
};

class EventReader {
 public:
  explicit EventReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { run(); });
  }
  ~EventReader() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // The first event named name (after the index from) whose data passes
  // match; nullopt after the timeout.
  std::optional<SseEvent> waitFor(const std::string& name,
                                  const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    std::optional<SseEvent> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e.name == name && match(e.data)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<SseEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Undoes the chunked framing, then splits the stream into frames.
  void run() {
    std::string raw;
    std::string body;
    bool headDone = false;
    char buf[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      raw.append(buf, static_cast<size_t>(n));
      if (!headDone) {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        raw.erase(0, end + 4);
        headDone = true;
      }
      for (;;) {
        size_t le = raw.find("\r\n");
        if (le == std::string::npos) break;
        size_t len = std::stoul(raw.substr(0, le), nullptr, 16);
        if (raw.size() < le + 2 + len + 2) break;
        body += raw.substr(le + 2, len);
        raw.erase(0, le + 2 + len + 2);
      }
      for (;;) {
        size_t end = body.find("\n\n");
        if (end == std::string::npos) break;
        std::string frame = body.substr(0, end);
        body.erase(0, end + 2);
        SseEvent e;
        size_t pos = 0;
        while (pos <= frame.size()) {
          size_t nl = frame.find('\n', pos);
          std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          if (line.starts_with("event: ")) e.name = line.substr(7);
          if (line.starts_with("data: ")) e.data = line.substr(6);
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        if (e.name.empty()) continue;
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SseEvent> events_;
};

}  // namespace wf::test
