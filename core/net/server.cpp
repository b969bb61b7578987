#include "core/net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wf_config.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "core/net/fd_flags.h"
#include "core/net/request_head.h"
#include "core/net/splice.h"
#include "core/net/wire.h"

namespace wf::net {
namespace http = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBuffer = 32 * 1024;
constexpr size_t kDrainLimit = 256 * 1024;

// The body of one request: Content-Length bodies are read straight from the
// socket into the caller's buffer; chunked bodies go through Beast's parser.
class ConnBody : public BodySource {
 public:
  ConnBody(Socket& s, std::string& leftover, RequestParser& parser, int64_t length, bool chunked,
           std::function<bool()> beforeFirstRead)
      : s_(s),
        left_(leftover),
        parser_(parser),
        remaining_(length),
        chunked_(chunked),
        beforeFirst_(std::move(beforeFirstRead)) {}

  IoResult read(char* buf, size_t n) override {
    if (failed_) return {0, IoError::Failed};
    if (n == 0) return {};
    if (!chunked_ && remaining_ <= 0) return {};
    if (chunked_ && parser_.is_done()) return {};
    if (beforeFirst_) {
      auto f = std::move(beforeFirst_);
      beforeFirst_ = nullptr;
      if (!f()) return fail(IoError::Closed);
    }
    return chunked_ ? readChunked(buf, n) : readPlain(buf, n);
  }

#if WF_HAVE_SPLICE
  ~ConnBody() override {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }

  // socket -> pipe -> file: the bytes stay in the kernel.
  std::optional<SpliceResult> spliceTo(int fd, int64_t at, size_t n) {
    if (chunked_ || !left_.empty() || failed_) return std::nullopt;
    if (remaining_ <= 0 || n == 0) return SpliceResult{};
    if (pipe_[0] < 0 && !openPipe()) return std::nullopt;
    if (beforeFirst_) {
      auto f = std::move(beforeFirst_);
      beforeFirst_ = nullptr;
      if (!f()) return SpliceResult{fail(IoError::Closed), 0};
    }
    IoResult r = fillPipe(static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n))));
    if (!r.ok()) return SpliceResult{fail(r.err), 0};
    remaining_ -= static_cast<int64_t>(r.n);
    loff_t off = at;
    size_t moved = 0;
    while (moved < r.n) {
      ssize_t w = ::splice(pipe_[0], nullptr, fd, &off, r.n - moved, SPLICE_F_MOVE);
      if (w > 0) {
        moved += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      // What stays in the pipe is lost with the request.
      failed_ = true;
      return SpliceResult{{moved, IoError::None}, w < 0 ? errno : EIO};
    }
    return SpliceResult{{moved, IoError::None}, 0};
  }
#endif

  bool complete() const { return chunked_ ? parser_.is_done() : remaining_ <= 0; }
  bool failed() const { return failed_; }

 private:
  IoResult fail(IoError e) {
    failed_ = true;
    return {0, e};
  }

  IoResult readPlain(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    if (!left_.empty()) {
      size_t k = std::min(want, left_.size());
      std::memcpy(buf, left_.data(), k);
      left_.erase(0, k);
      remaining_ -= static_cast<int64_t>(k);
      return {k, IoError::None};
    }
    IoResult r = s_.readSome(buf, want);
    if (!r.ok()) return fail(r.err);
    remaining_ -= static_cast<int64_t>(r.n);
    return r;
  }

  IoResult readChunked(char* buf, size_t n) {
    for (;;) {
      ChunkStep step = DecodeChunked(parser_, left_, buf, n);
      switch (step.kind) {
        case ChunkStep::Data:
          return {step.n, IoError::None};
        case ChunkStep::End:
          return {};
        case ChunkStep::Bad:
          return fail(IoError::Failed);
        case ChunkStep::NeedMore:
          break;
      }
      char tmp[kReadChunk];
      IoResult r = s_.readSome(tmp, sizeof tmp);
      if (!r.ok()) return fail(r.err);
      left_.append(tmp, r.n);
    }
  }

  Socket& s_;
  std::string& left_;
  RequestParser& parser_;
  int64_t remaining_;
  bool chunked_;
  std::function<bool()> beforeFirst_;
  bool failed_ = false;
#if WF_HAVE_SPLICE
  bool openPipe() {
    if (!net::openPipe(pipe_)) {
      pipe_[0] = pipe_[1] = -1;
      return false;
    }
    // Larger moves per call; the default 64 KiB works too.
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);
    return true;
  }
  // Socket to the empty pipe, with the socket's read rules: the idle
  // time-out, and interrupt() (which shuts the socket down) ends a wait.
  IoResult fillPipe(size_t n) {
    for (;;) {
      if (s_.interrupted()) return {0, IoError::Interrupted};
      // The pipe is empty, so "would block" can only mean no data yet.
      ssize_t r = ::splice(s_.fd(), nullptr, pipe_[1], nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) return {static_cast<size_t>(r), IoError::None};
      if (r == 0) return {0, IoError::Closed};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return {0, errno == ECONNRESET ? IoError::Closed : IoError::Failed};
      const int64_t idle = s_.readTimeout().count();
      pollfd p{s_.fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, idle > 0 ? static_cast<int>(idle) : -1);
      if (ready < 0 && errno != EINTR) return {0, IoError::Failed};
      if (ready == 0) return {0, IoError::Timeout};
    }
  }
  static constexpr int kPipeSize = 1 << 20;
  int pipe_[2] = {-1, -1};
#endif
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Socket& s, const Request& req, bool head) : s_(s), req_(req), head_(head) {}

  Headers& header() override { return h_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  Status write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return errDisconnected();
    if (head_ || !bodyAllowed()) return {};
    if (!headSent_ && buf_.size() + data.size() <= kWriteBuffer) {
      buf_.append(data);
      return {};
    }
    if (!headSent_ && !sendHead(false)) return errDisconnected();
    if (chunked_) {
      if (data.empty()) return {};
      char line[32];
      int k = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
      buf_.append(line, static_cast<size_t>(k));
      buf_.append(data);
      buf_.append("\r\n");
    } else {
      buf_.append(data);
    }
    // More of the answer follows: corked, so the tail of this piece waits
    // for the next one instead of leaving as a partial segment.
    if (buf_.size() >= kWriteBuffer) {
      cork();
      return flushBuf();
    }
    return {};
  }
  Status flush() override {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return errDisconnected();
    if (!headSent_ && !sendHead(false)) return errDisconnected();
    Status st = flushBuf();
    uncork();
    return st;
  }
  Status sendFile(int fd, int64_t offset, int64_t len) override {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return errDisconnected();
    if (head_ || !bodyAllowed()) return {};
    if (!headSent_ && !sendHead(false)) return errDisconnected();
    if (chunked_) {
      // Without a length the file goes through the ordinary chunked path.
      std::string piece(256 * 1024, '\0');
      int64_t done = 0;
      while (done < len) {
        size_t want = static_cast<size_t>(std::min<int64_t>(len - done, static_cast<int64_t>(piece.size())));
        ssize_t r = ::pread(fd, piece.data(), want, offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return internalError("read failed");
        if (auto st = write(std::string_view(piece.data(), static_cast<size_t>(r))); !st) return st;
        done += r;
      }
      return {};
    }
    // The head leaves together with the start of the body: a small file
    // joins it in one send; a larger one goes out corked until the answer
    // ends, or, where there is no cork, its first piece joins the head.
    // A head alone in a packet followed by a partial one makes a client
    // that acknowledges late wait for its delayed ACK.
    int64_t first =
        len <= static_cast<int64_t>(kWriteBuffer) || !cork() ? std::min<int64_t>(len, kWriteBuffer) : 0;
    if (first > 0 && !appendFile(fd, offset, first)) {
      failed_ = true;
      return errDisconnected();
    }
    if (auto st = flushBuf(); !st) return st;
    if (first == len) return {};
    IoResult r = s_.sendFile(fd, offset + first, len - first);
    if (!r.ok()) {
      failed_ = true;
      return errDisconnected();
    }
    return {};
  }
  bool wrote() const override { return wroteHeader_; }
  bool isHead() const override { return head_; }
  bool chunked() const override { return chunked_; }

  // Ends the answer. Returns false when the connection cannot be reused.
  bool finish() {
    if (failed_) return false;
    if (!wroteHeader_) writeHeader(200);
    if (!headSent_ && !sendHead(true)) return false;
    if (chunked_) buf_.append("0\r\n\r\n");
    if (!flushBuf()) return false;
    uncork();
    return !closeAfter_;
  }

  bool failed() const { return failed_; }
  void forceClose() { closeAfter_ = true; }
  bool headSent() const { return headSent_; }
  int status() const { return status_; }

 private:
  bool bodyAllowed() const {
    return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200));
  }

  bool sendHead(bool final) {
    headSent_ = true;
    std::string pending = std::move(buf_);
    buf_.clear();
    if (equalsIgnoreCase(h_.get("Connection"), "close")) closeAfter_ = true;
    bool hasLength = h_.has("Content-Length");
    if (bodyAllowed() && !hasLength) {
      if (final && !head_) {
        h_.set("Content-Length", std::to_string(pending.size()));
      } else if (final && head_) {
        // HEAD with nothing said about the length: nothing to add.
      } else if (req_.versionMinor >= 1) {
        chunked_ = !head_;
        if (chunked_) h_.set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;
      }
    }
    if (closeAfter_) h_.set("Connection", "close");
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 " + std::to_string(status_) + " " + statusText(status_) + "\r\n";
    bool hasDate = false;
    for (const auto& [k, v] : h_.all()) {
      if (equalsIgnoreCase(k, "Date")) hasDate = true;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!hasDate) out += "Date: " + httpDate() + "\r\n";
    out += "\r\n";
    buf_ = std::move(out);
    if (chunked_ && !pending.empty()) {
      char line[32];
      int k = std::snprintf(line, sizeof line, "%zx\r\n", pending.size());
      buf_.append(line, static_cast<size_t>(k));
      buf_.append(pending);
      buf_.append("\r\n");
    } else if (!head_) {
      buf_.append(pending);
    }
    return true;
  }

  // While corked, only full segments leave; uncorking sends the rest at
  // once. Where the platform has no cork, cork() says so and the caller
  // joins the pieces itself.
  bool cork() {
#if WF_HAVE_TCP_CORK
    int on = 1;
    if (!corked_) corked_ = setsockopt(s_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
#endif
    return corked_;
  }
  void uncork() {
#if WF_HAVE_TCP_CORK
    int off = 0;
    if (corked_) corked_ = setsockopt(s_.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0;
#endif
  }

  // Reads n bytes of the file at offset onto the end of the buffer.
  bool appendFile(int fd, int64_t offset, int64_t n) {
    size_t at = buf_.size();
    buf_.resize(at + static_cast<size_t>(n));
    int64_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, buf_.data() + at + done, static_cast<size_t>(n - done), offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // a read error, or the file shrank under us
      done += r;
    }
    return true;
  }

  Status flushBuf() {
    if (buf_.empty()) return {};
    IoResult r = s_.writeAll(buf_.data(), buf_.size());
    buf_.clear();
    if (!r.ok()) {
      failed_ = true;
      return errDisconnected();
    }
    return {};
  }

  Socket& s_;
  const Request& req_;
  bool head_;
  Headers h_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool corked_ = false;
  std::string buf_;
};

// Closing a socket that still holds unread bytes sends a reset, and a
// reset can destroy the answer before the client reads it (an early 413 to
// a client still sending its body). End our side first, then discard what
// arrives for a moment before closing.
void lingeringClose(Socket& s) {
  ::shutdown(s.fd(), SHUT_WR);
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
    : handler_(std::move(handler)), log_(std::move(log)), limits_(limits) {}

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

namespace {

// The remote address a cap counts by (IPv4-mapped IPv6 as plain IPv4), and
// whether it is loopback.
std::string peerKey(const sockaddr_storage& ss, bool& loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  loopback = false;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, sizeof v4);
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

}  // namespace

bool HttpServer::admit(const std::string& ip, bool loopback) {
  std::lock_guard lock(mu_);
  if (open_ >= limits_.maxConnections) return false;
  if (!loopback) {
    size_t& n = perAddress_[ip];
    if (n >= limits_.maxPerAddress) {
      if (n == 0) perAddress_.erase(ip);
      return false;
    }
    ++n;
  }
  ++open_;
  return true;
}

void HttpServer::release(const std::string& ip, bool loopback) {
  std::lock_guard lock(mu_);
  --open_;
  if (loopback) return;
  auto it = perAddress_.find(ip);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

void HttpServer::logThrottled(const std::string& line) {
  {
    std::lock_guard lock(mu_);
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
    std::string ip = peerKey(from, loopback);
    if (!admit(ip, loopback)) {
      // Over a limit: close before anything is allocated for it.
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::make_unique<Socket>(fd));
    // Answers leave whole (see ConnWriter): Nagle's wait for an ACK would
    // only hold back the last piece of each one.
    conn->socket().setNoDelay(true);
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) {
        conn->interrupt();
        --open_;
        if (!loopback && --perAddress_[ip] == 0) perAddress_.erase(ip);
        continue;
      }
      conns_.insert(conn);
      ++active_;
    }
    try {
      std::thread([this, conn, ip, loopback]() mutable {
        runConnection(conn);
        {
          std::lock_guard lock(mu_);
          conns_.erase(conn);
        }
        conn.reset();
        release(ip, loopback);
        std::lock_guard lock(mu_);
        if (--active_ == 0) doneCv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for it (a thread or memory limit): this connection is
      // closed, the others and the listener go on.
      {
        std::lock_guard lock(mu_);
        conns_.erase(conn);
        if (--active_ == 0) doneCv_.notify_all();
      }
      conn.reset();
      release(ip, loopback);
      logThrottled(std::string("http: cannot start a connection thread: ") + e.what());
    }
  }
}

void HttpServer::close() {
  if (closed_.exchange(true)) return;
  int fd = listenFd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) c->interrupt();
}

void HttpServer::runConnection(std::shared_ptr<Connection> conn) {
  Socket& s = conn->socket();
  s.setWriteTimeout(limits_.writeTimeout);
  std::string in;  // bytes read but not yet parsed
  bool first = true;
  for (;;) {
    // 1. Wait for the first byte of the next request.
    if (in.empty()) {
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

std::optional<SpliceResult> spliceBody(const Request& req, int fd, int64_t at, size_t n) {
#if WF_HAVE_SPLICE
  if (auto* body = dynamic_cast<ConnBody*>(req.body)) return body->spliceTo(fd, at, n);
#endif
  return std::nullopt;
}

}  // namespace wf::net
