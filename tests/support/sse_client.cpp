#include "tests/support/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/net/fd_flags.h"

namespace wf::test {

using Clock = std::chrono::steady_clock;

SseClient::SseClient(const std::string& host, int port, const std::string& target, const std::string& source,
                     const std::string& extraHeaders, int recvBuf) {
  fd_ = wf::net::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  if (recvBuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close();
      return;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close();
    return;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n" +
                    extraHeaders + "\r\n";
  if (::send(fd_, req.data(), req.size(), wf::net::kSendFlags) != static_cast<ssize_t>(req.size())) close();
}

SseClient::~SseClient() { close(); }

void SseClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SseClient::sendRaw(const std::string& bytes) {
  if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), wf::net::kSendFlags);
}

void SseClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool SseClient::pump(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  decode();
  return true;
}

void SseClient::decode() {
  if (!headDone_) {
    size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    status_ = std::atoi(raw_.c_str() + 9);
    size_t pos = raw_.find("\r\n") + 2;
    while (pos < end) {
      size_t e = raw_.find("\r\n", pos);
      std::string line = raw_.substr(pos, e - pos);
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      headers_.add(line.substr(0, c), v);
      pos = e + 2;
    }
    raw_.erase(0, end + 4);
    headDone_ = true;
  }
  if (!net::equalsIgnoreCase(headers_.get("Transfer-Encoding"), "chunked")) {
    body_ += raw_;
    raw_.clear();
    return;
  }
  for (;;) {
    size_t eol = raw_.find("\r\n");
    if (eol == std::string::npos) return;
    size_t len = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
    if (raw_.size() < eol + 2 + len + 2) return;
    body_.append(raw_, eol + 2, len);
    raw_.erase(0, eol + 2 + len + 2);
    if (len == 0) return;
  }
}

int SseClient::status(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!headDone_ && pump(deadline)) {
  }
  return status_;
}

std::optional<std::string> SseClient::next(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (headDone_) {
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string rec = body_.substr(0, end);
        body_.erase(0, end + 2);
        remember(rec);
        return rec;
      }
    }
    if (!pump(deadline)) return std::nullopt;
  }
}

void SseClient::remember(const std::string& record) {
  SseEvent e;
  size_t pos = 0;
  while (pos <= record.size()) {
    size_t nl = record.find('\n', pos);
    std::string line = record.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.starts_with("event: ")) e.name = line.substr(7);
    if (line.starts_with("data: ")) e.data = line.substr(6);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (!e.name.empty()) seen_.push_back(std::move(e));
}

std::optional<SseEvent> SseClient::waitFor(const std::string& name,
                                           const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t checked = 0;
  for (;;) {
    for (; checked < seen_.size(); ++checked)
      if (seen_[checked].name == name && match(seen_[checked].data)) return seen_[checked];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!next(static_cast<int>(std::max<int64_t>(left, 0)))) return std::nullopt;
  }
}

const std::vector<SseEvent>& SseClient::events() {
  while (next(0)) {
  }
  return seen_;
}

bool SseClient::waitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    if (fd_ < 0) return false;
    if (Clock::now() >= deadline) return false;
    pump(deadline);
  }
  return true;
}

}  // namespace wf::test
