#pragma once
// Server-Sent Event streams. Each stream has a bounded queue of complete
// messages; sending never waits, and a client that stops reading loses its
// stream once 1,024 messages or 4 MiB wait, instead of slowing the sender.
//
// Threads: send() and close() from any thread; the stream is written only by
// its own serving thread.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/net/http.h"
#include "core/net/server.h"
#include "core/net/wakeup.h"

namespace wf {

inline constexpr size_t kSseQueue = 1024;
inline constexpr size_t kSseQueueBytes = 4 << 20;

// "event: <name>\ndata: <json>\n\n"
std::string sseFrame(std::string_view name, const json::value& payload);

class SseStream {
 public:
  explicit SseStream(std::weak_ptr<net::Connection> conn);
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Queues the event; a full queue closes the stream instead.
  void send(std::string_view name, const json::value& payload);
  void sendFrame(std::string frame);
  // Ends the stream; later calls do nothing. Also cuts the connection, so a
  // serving thread blocked in a write to a client that stopped reading ends.
  void close();
  bool closed() const;

  // For the serving loop.
  int wakeFd() const { return wake_.fd(); }
  // Takes every queued message; false once the stream is closed.
  bool drain(std::deque<std::string>& out);

 private:
  mutable std::mutex mu_;  // guards queue_, queued_ and closed_
  std::deque<std::string> queue_;
  size_t queued_ = 0;  // bytes in queue_
  bool closed_ = false;
  net::WakeFd wake_;  // signalled for every queued message and on close
  std::weak_ptr<net::Connection> conn_;
};

using StreamHook = std::function<void(const std::shared_ptr<SseStream>&)>;

// Serves one event stream until the client goes away, the stream is closed,
// or a write fails. onOpen runs once after the head and the retry line are
// written, before the first event is taken; onClose runs once at the end.
Status serveSSE(net::ResponseWriter& w, net::Request& r, const StreamHook& onOpen, const StreamHook& onClose,
                std::chrono::milliseconds pingInterval);

}  // namespace wf
