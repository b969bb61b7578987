#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/net/fd_flags.h"
#include "tests/support/eventually.h"

namespace wf::test {

bool delivered(int fd, int timeoutMs) {
  return eventually(
      [fd] {
        int unacked = -1;
        return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
      },
      std::chrono::milliseconds(timeoutMs));
}

bool guestNetworkAvailable() {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return false;
  bool found = false;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf) == kGuestSource) found = true;
  }
  freeifaddrs(ifs);
  return found;
}

namespace {
int connectFrom(const std::string& host, int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Parses one response out of data; returns false while incomplete.
// noBody: the answer to HEAD, whose head says what GET would have sent.
bool parseResponse(const std::string& data, RawResponse& out, bool eof, bool noBody = false) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  out.status = std::atoi(data.c_str() + 9);
  size_t pos = data.find("\r\n") + 2;
  out.headers = {};
  while (pos < end) {
    size_t e = data.find("\r\n", pos);
    std::string line = data.substr(pos, e - pos);
    size_t c = line.find(':');
    std::string v = line.substr(c + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    out.headers.add(line.substr(0, c), v);
    pos = e + 2;
  }
  std::string rest = data.substr(end + 4);
  if (noBody && (out.status < 100 || out.status >= 200)) return true;
  if (out.status >= 100 && out.status < 200) {
    RawResponse next;
    if (!parseResponse(rest, next, eof, noBody)) return false;
    out = next;
    return true;
  }
  if (out.headers.has("Content-Length")) {
    size_t len = std::stoul(out.headers.get("Content-Length"));
    if (rest.size() < len) return false;
    out.body = rest.substr(0, len);
    return true;
  }
  if (net::equalsIgnoreCase(out.headers.get("Transfer-Encoding"), "chunked")) {
    std::string body;
    size_t p = 0;
    for (;;) {
      size_t le = rest.find("\r\n", p);
      if (le == std::string::npos) return false;
      size_t n = std::stoul(rest.substr(p, le - p), nullptr, 16);
      if (n == 0) {
        out.body = body;
        return rest.find("\r\n", le + 2) != std::string::npos;
      }
      if (rest.size() < le + 2 + n + 2) return false;
      body += rest.substr(le + 2, n);
      p = le + 2 + n + 2;
    }
  }
  out.body = rest;
  return eof;
}
}  // namespace

RawResponse rawExchange(const std::string& host, int port, const std::string& bytes,
                        const std::string& source, int timeoutMs) {
  RawResponse out;
  int fd = connectFrom(host, port, source);
  if (fd < 0) {
    out.closed = true;
    return out;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, wf::net::kSendFlags);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  const bool head = bytes.starts_with("HEAD ");
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      if (!parseResponse(data, out, true, head)) out.closed = true;
      close(fd);
      return out;
    }
    data.append(buf, static_cast<size_t>(r));
    if (parseResponse(data, out, false, head)) break;
  }
  close(fd);
  if (out.status == 0) out.closed = true;
  return out;
}

SimpleResponse request(const std::string& method, const std::string& host, int port,
                       const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  net::ClientRequest req;
  req.method = method;
  req.host = host;
  req.port = port;
  req.target = target;
  req.body = body;
  req.overallTimeout = net::Duration(10000);
  for (const auto& [k, v] : headers) req.headers.add(k, v);
  SimpleResponse out;
  auto r = net::Do(std::move(req));
  if (!r) return out;
  out.status = r->status;
  out.headers = r->headers;
  auto b = r->readAll(1 << 30);
  if (b) out.body = *b;
  return out;
}

}  // namespace wf::test
