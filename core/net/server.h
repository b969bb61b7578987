#pragma once
// The HTTP/1.1 server: one thread per connection, synchronous handlers.
//
// Limits: the request head (line and fields) must arrive within 60 s of its
// first byte; the request line may be at most 8 KiB (else 414) and the head
// 64 KiB (else 431); an idle keep-alive connection is closed after 120 s;
// every body read waits at most 60 s for a byte unless the handler changes
// that through its Connection, and every answer write at most 60 s. Bodies
// and answers have no size or overall time limit.
//
// Anyone on the network can open connections, and each holds a thread and
// descriptors: at most 512 are open at once, 64 of them kept for loopback
// (the host's own pages, which no per-source cap limits), and 64 from one
// source (an IPv4 address, or an IPv6 /64). When the total is reached, a
// connection still waiting for its request head makes way for the newcomer
// (core/net/conn_slots.h); otherwise a new connection is closed at once. A
// connection whose thread cannot start is closed and the server goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/net/conn_slots.h"
#include "core/net/http.h"
#include "core/net/socket.h"

namespace wf::net {

// The connection a request arrived on, reachable from the request so that a
// handler can change its read time-out, cut it off from another thread, or
// watch whether the client is still there.
class Connection {
 public:
  explicit Connection(std::unique_ptr<Socket> s) : sock_(std::move(s)) {}
  Socket& socket() { return *sock_; }
  const std::string& remoteAddr() const { return sock_->remoteAddr(); }
  void setReadTimeout(Duration d) { sock_->setReadTimeout(d); }
  // Makes a read blocked on this connection fail at once (its request then
  // ends with errDisconnected and the connection is dropped).
  void interrupt() { sock_->interrupt(); }
  Socket::Wake wait(int extraFd, Duration timeout) { return sock_->wait(extraFd, timeout); }

 private:
  std::unique_ptr<Socket> sock_;
};

inline std::shared_ptr<Connection> connOf(const Request& r) { return r.conn; }

struct ServerLimits {
  Duration headerTimeout{60'000};
  Duration idleTimeout{120'000};
  Duration bodyReadTimeout{60'000};
  // No progress on an answer for this long ends the connection (0: none).
  Duration writeTimeout{60'000};
  size_t maxRequestLine = size_t{8} * 1024;
  size_t maxHeader = size_t{64} * 1024;
  size_t maxConnections = 512;
  size_t maxPerAddress = 64;
  size_t loopbackReserve = 64;
};

// Raises the soft limit on open descriptors to the hard limit (capped where
// the system caps it), so the connection limits, not the descriptor limit,
// decide how many clients are served. Returns the soft limit now in force.
uint64_t RaiseFileLimit();

using LogFn = std::function<void(const std::string&)>;

class HttpServer {
 public:
  HttpServer(Handler handler, LogFn log, ServerLimits limits = {});
  ~HttpServer();

  // Opens a listening socket on every address (IPv6 with IPv4 mapped; IPv4
  // alone where IPv6 is missing). port 0 picks a free port.
  static Result<int> Listen(int port, const std::string& bindAddr = "");
  static int boundPort(int listenFd);

  // Serves TLS as well as plain HTTP from now on (call before serve()).
  void enableTls(std::shared_ptr<const TlsContext> tls) { tls_ = std::move(tls); }

  // Accepts until close() is called; returns no error then.
  Status serve(int listenFd);
  // Stops accepting and cuts every open connection.
  void close();

 private:
  void runConnection(ConnectionSlots::Id id, const std::shared_ptr<Connection>& conn);
  void awaitingHead(ConnectionSlots::Id id, bool awaiting);
  void release(ConnectionSlots::Id id);
  void logThrottled(const std::string& line);

  Handler handler_;
  LogFn log_;
  ServerLimits limits_;
  std::shared_ptr<const TlsContext> tls_;
  std::atomic<bool> closed_{false};
  std::atomic<int> listenFd_{-1};
  std::mutex mu_;  // guards conns_, active_, slots_, nextId_ and lastLog_
  std::condition_variable doneCv_;
  std::map<ConnectionSlots::Id, std::shared_ptr<Connection>> conns_;
  int active_ = 0;  // connection threads still running
  ConnectionSlots slots_;
  ConnectionSlots::Id nextId_ = 0;
  std::chrono::steady_clock::time_point lastLog_{};
};

}  // namespace wf::net
