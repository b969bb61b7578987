#pragma once
// Server-Sent Event streams. Sending never waits: the thread that raises an
// event writes it straight to each stream's socket when the socket takes it
// at once, so an event reaches many streams without waking one thread per
// stream. What a socket does not take waits in the stream's bounded backlog
// for the stream's own thread, which writes it out with the usual deadline.
// A client that stops reading loses its stream once 1,024 events or 4 MiB
// wait, instead of slowing the sender or growing the core.
//
// Threads: send(), sendFrame() and close() from any thread. At most one
// thread writes to the socket at a time: the one that set writing_ under mu_.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/net/http.h"
#include "core/net/server.h"
#include "core/net/wakeup.h"

namespace wf {

inline constexpr size_t kSseQueue = 1024;
inline constexpr size_t kSseQueueBytes = 4 << 20;

// A comment line that keeps idle connections (and the proxies on the way)
// open.
inline constexpr std::string_view kSsePing = ": ping\n\n";

// "event: <name>\ndata: <json>\n\n"
std::string sseFrame(std::string_view name, const json::value& payload);

class SseStream {
 public:
  explicit SseStream(std::weak_ptr<net::Connection> conn);
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Sends the event, or queues it; a full backlog closes the stream instead.
  void send(std::string_view name, const json::value& payload);
  void sendFrame(std::string_view frame);
  // Ends the stream; later calls do nothing. Also cuts the connection, so a
  // serving thread blocked in a write to a client that stopped reading ends.
  void close();
  bool closed() const;

  // For the serving loop.
  int wakeFd() const { return wake_.fd(); }
  // The head is out: from now on events go straight to the socket, framed
  // as chunks when chunked. What was queued before waits for writeBacklog.
  void goLive(std::shared_ptr<net::Connection> conn, bool chunked);
  // Writes the backlog on the calling thread (waiting as the socket's write
  // time-out allows); false once the stream is closed or a write failed.
  bool writeBacklog();

 private:
  // With mu_ held: the frame as it goes on the wire.
  void appendFramed(std::string& out, std::string_view frame) const;
  // With mu_ held: adds to the backlog; false when that overflows it.
  bool queueLocked(std::string_view framed);

  mutable std::mutex mu_;           // guards everything below but wake_
  std::vector<std::string> early_;  // events raised before goLive, not yet framed
  size_t earlyBytes_ = 0;
  std::string backlog_;  // framed bytes, in order, behind whatever is being written
  size_t backlogEvents_ = 0;
  bool closed_ = false;
  bool writing_ = false;  // some thread is writing to the socket
  bool chunked_ = false;
  std::shared_ptr<net::Connection> live_;  // set by goLive
  net::WakeFd wake_;                       // the serving thread has backlog to write, or the stream closed
  std::weak_ptr<net::Connection> conn_;
};

using StreamHook = std::function<void(const std::shared_ptr<SseStream>&)>;

// Serves one event stream until the client goes away, the stream is closed,
// or a write fails. onOpen runs once before the head and the retry line are
// written, so no event raised after a client read the retry line is missed;
// onClose runs once at the end. Pings are the owner's to send (kSsePing).
Status serveSSE(net::ResponseWriter& w, net::Request& r, const StreamHook& onOpen, const StreamHook& onClose);

}  // namespace wf
