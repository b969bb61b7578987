#include "core/net/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wf_config.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/net/conn_body.h"
#include "core/net/conn_writer.h"
#include "core/net/fd_flags.h"
#include "core/net/request_head.h"
#include "core/net/tls.h"

namespace wf::net {

namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;
constexpr size_t kDrainLimit = size_t{256} * 1024;

// Closing a socket that still holds unread bytes sends a reset, and a
// reset can destroy the answer before the client reads it (an early 413 to
// a client still sending its body). End our side first, then discard what
// arrives for a moment before closing.
void lingeringClose(Socket& s) {
  s.endOutput();
  s.clearReadDeadline();
  s.setReadDeadline(Clock::now() + Duration(500));
  s.setReadTimeout(Duration(500));
  char tmp[kReadChunk];
  for (;;) {
    IoResult r = s.readSome(tmp, sizeof tmp);
    if (!r.ok()) break;
  }
}

void writeSimple(Socket& s, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  s.setWriteTimeout(Duration(5000));
  (void)s.writeAll(out.data(), out.size());
  lingeringClose(s);
}

}  // namespace

HttpServer::HttpServer(Handler handler, LogFn log, ServerLimits limits)
    : handler_(std::move(handler)),
      log_(std::move(log)),
      limits_(limits),
      slots_(SlotLimits{limits.maxConnections, limits.maxPerAddress, limits.loopbackReserve}) {}

HttpServer::~HttpServer() {
  close();
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [&] { return active_ == 0; });
}

Result<int> HttpServer::Listen(int port, const std::string& bindAddr) {
  auto tryBind = [&](int family) -> Result<int> {
    int fd = openSocket(family, SOCK_STREAM, 0);
    if (fd < 0) return internalError(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_any;
      if (!bindAddr.empty()) inet_pton(AF_INET6, bindAddr.c_str(), &a.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (!bindAddr.empty()) inet_pton(AF_INET, bindAddr.c_str(), &a.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 512) != 0) {
      std::string err = std::string("listen tcp :") + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd);
      return internalError(err);
    }
    return fd;
  };
  if (port < 0 || port > 65535) return internalError("listen tcp: invalid port " + std::to_string(port));
  bool v4Only = !bindAddr.empty() && bindAddr.find(':') == std::string::npos;
  if (!v4Only) {
    auto r = tryBind(AF_INET6);
    if (r.ok() || !bindAddr.empty()) return r;
    // Fall back to IPv4 only where the system has no IPv6.
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return r;
  }
  return tryBind(AF_INET);
}

int HttpServer::boundPort(int listenFd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

uint64_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max;
#ifdef OPEN_MAX
  // Where OPEN_MAX exists (macOS) the kernel refuses a soft limit above it.
  if (want == RLIM_INFINITY || want > static_cast<rlim_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
  if (want > rl.rlim_cur) {
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

void HttpServer::awaitingHead(ConnectionSlots::Id id, bool awaiting) {
  std::lock_guard lock(mu_);
  slots_.setAwaitingHead(id, awaiting);
}

void HttpServer::release(ConnectionSlots::Id id) {
  std::lock_guard lock(mu_);
  slots_.release(id);
}

void HttpServer::logThrottled(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    // Spaces log lines of an accept loop that takes no clock; nothing expires by it.
    auto now = std::chrono::steady_clock::now();
    if (lastLog_ != std::chrono::steady_clock::time_point{} && now - lastLog_ < std::chrono::minutes(1))
      return;
    lastLog_ = now;
  }
  if (log_) log_(line);
}

Status HttpServer::serve(int listenFd) {
  listenFd_.store(listenFd);
  RaiseFileLimit();
  // close() may have run before the descriptor was known here; it could not
  // shut the listener down then, so accept would wait for ever.
  if (closed_.load()) return {};
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int fd = acceptSocket(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (fd < 0) {
      if (closed_.load()) return {};
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning, as the load may pass.
        logThrottled(std::string("http: Accept error: ") + std::strerror(errno) + "; retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (closed_.load()) return {};
      return internalError(std::string("accept: ") + std::strerror(errno));
    }
    bool loopback = false;
    std::string source = SlotSource(from, loopback);
    auto conn = std::make_shared<Connection>(std::make_unique<Socket>(fd));
    ConnectionSlots::Id id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) continue;
      id = ++nextId_;
      auto admission = slots_.admit(id, source, loopback);
      if (!admission.admitted) continue;  // over a limit: conn closes its socket
      if (admission.evict != 0) {
        auto victim = conns_.find(admission.evict);
        if (victim != conns_.end()) victim->second->interrupt();
      }
      conns_.emplace(id, conn);
      ++active_;
    }
    // Answers leave whole (see ConnWriter): Nagle's wait for an ACK would
    // only hold back the last piece of each one.
    conn->socket().setNoDelay(true);
    try {
      std::thread([this, conn, id]() mutable {
        runConnection(id, conn);
        {
          std::lock_guard lock(mu_);
          conns_.erase(id);
        }
        conn.reset();
        release(id);
        std::lock_guard lock(mu_);
        if (--active_ == 0) doneCv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for it (a thread or memory limit): this connection is
      // closed, the others and the listener go on.
      {
        std::lock_guard lock(mu_);
        conns_.erase(id);
        if (--active_ == 0) doneCv_.notify_all();
      }
      conn.reset();
      release(id);
      logThrottled(std::string("http: cannot start a connection thread: ") + e.what());
    }
  }
}

void HttpServer::close() {
  if (closed_.exchange(true)) return;
  int fd = listenFd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : conns_) c->interrupt();
}

void HttpServer::runConnection(ConnectionSlots::Id id, const std::shared_ptr<Connection>& conn) {
  Socket& s = conn->socket();
  s.setWriteTimeout(limits_.writeTimeout);
  if (tls_) {
    // Another core opens with a TLS handshake, a browser with a request
    // line: the first bytes tell them apart on the one port. The handshake
    // falls under the same limit as a request head.
    s.setReadTimeout(limits_.headerTimeout);
    char first[2];
    IoResult p = s.peekSome(first, sizeof first);
    if (!p.ok()) return;
    if (looksLikeTls(std::string_view(first, p.n)) && !s.startTls(*tls_, true, limits_.headerTimeout)) return;
  }
  std::string in;  // bytes read but not yet parsed
  bool first = true;
  for (;;) {
    // 1. Wait for the first byte of the next request.
    if (in.empty()) {
      if (!first) awaitingHead(id, true);
      s.clearReadDeadline();
      s.setReadTimeout(first ? limits_.headerTimeout : limits_.idleTimeout);
      char tmp[kReadChunk];
      IoResult r = s.readSome(tmp, sizeof tmp);
      if (!r.ok()) return;
      in.append(tmp, r.n);
    }
    first = false;
    // 2. The whole head within the header limit of its first byte.
    s.setReadTimeout(Duration(0));
    s.setReadDeadline(Clock::now() + limits_.headerTimeout);
    HeadScan scan;
    size_t scanned = 0;
    for (;;) {
      scan = ScanHead(in, scanned, limits_.maxRequestLine, limits_.maxHeader);
      if (scan.refuse != 0 || scan.end != 0) break;
      char tmp[kReadChunk];
      IoResult r = s.readSome(tmp, sizeof tmp);
      if (!r.ok()) return;
      in.append(tmp, r.n);
    }
    if (scan.refuse == 414) {
      writeSimple(s, 414, "414 Request-URI Too Long");
      return;
    }
    if (scan.refuse == 431) {
      writeSimple(s, 431, "431 Request Header Fields Too Large");
      return;
    }
    s.clearReadDeadline();
    awaitingHead(id, false);

    RequestParser parser;
    Request req;
    req.remoteAddr = s.remoteAddr();
    req.conn = conn;
    if (int bad = ParseHead(parser, in, scan.end, limits_.maxHeader, req); bad != 0) {
      writeSimple(s, bad, std::to_string(bad) + " " + statusText(bad));
      return;
    }
    bool chunked = req.contentLength < 0;
    bool head = req.method == "HEAD";
    ConnWriter w(s, req, head);
    bool expectContinue = req.versionMinor >= 1 && equalsIgnoreCase(req.header("Expect"), "100-continue") &&
                          (chunked || req.contentLength > 0);
    ConnBody body(s, in, parser, req.contentLength, chunked, [&]() {
      // Answer "go on" only when the handler asks for the body and has not
      // answered yet, as a client waiting for it would otherwise stall.
      if (!expectContinue || w.headSent()) return true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return s.writeAll(kContinue.data(), kContinue.size()).ok();
    });
    req.body = &body;
    s.setReadTimeout(limits_.bodyReadTimeout);

    Status st = handler_(w, req);
    if (!st.ok() && st.error().disconnected) {
      s.abortive();
      return;
    }
    bool reuse = true;
    bool clientClose = equalsIgnoreCase(req.header("Connection"), "close") ||
                       (req.versionMinor == 0 && !equalsIgnoreCase(req.header("Connection"), "keep-alive"));
    if (clientClose || closed_.load()) w.forceClose();
    if (!body.complete()) {
      // Unread body: drain a little so the connection can be reused, but
      // never wait long for a client that keeps sending.
      if (body.failed() || expectContinue) {
        w.forceClose();
      } else {
        s.setReadTimeout(Duration(1000));
        size_t drained = 0;
        char tmp[kReadChunk];
        while (!body.complete() && drained < kDrainLimit) {
          IoResult r = body.read(tmp, sizeof tmp);
          if (!r.ok() || r.n == 0) break;
          drained += r.n;
        }
        if (!body.complete()) w.forceClose();
      }
    }
    reuse = w.finish();
    if (!reuse) {
      lingeringClose(s);
      return;
    }
  }
}

}  // namespace wf::net
