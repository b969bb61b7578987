#pragma once
// A test client for event streams: opens GET on a raw socket (optionally from
// the guest source address), decodes the chunked body as it arrives and hands
// out one record at a time ("retry: 2000", ": ping", "event: x\ndata: {...}"),
// or waits for a named event among all it has read.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.h"

namespace wf::test {

struct SseEvent {
  std::string name;
  std::string data;
};

class SseClient {
 public:
  // recvBuf > 0 shrinks the socket's receive buffer before connecting (a
  // client that stops reading then backs the server up quickly).
  SseClient(const std::string& host, int port, const std::string& target, const std::string& source = "",
            const std::string& extraHeaders = "", int recvBuf = 0);
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // Waits for the response head; the status, or 0 when none came in time.
  int status(int timeoutMs = 5000);
  const net::Headers& headers() const { return headers_; }

  // The next record of the stream without its terminating blank line, or
  // none when nothing complete arrived in time or the stream ended.
  std::optional<std::string> next(int timeoutMs = 5000);
  // The first event named name whose data passes match, among those read
  // before and those arriving until the timeout; none after it.
  std::optional<SseEvent> waitFor(const std::string& name,
                                  const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Every event read so far, after taking in what has arrived.
  const std::vector<SseEvent>& events();
  // Waits until the server ends the connection; true when it did in time.
  bool waitClosed(int timeoutMs = 5000);
  // Everything of the body decoded so far and not yet handed out.
  const std::string& pending() const { return body_; }
  bool ended() const { return eof_; }

  // Closes the client's side at once.
  void close();
  // Sends bytes after the request, then optionally ends the client's sending
  // side (a half-close: the client reads on but will send nothing more).
  void sendRaw(const std::string& bytes);
  void shutdownWrite();

 private:
  bool pump(std::chrono::steady_clock::time_point deadline);
  void decode();
  void remember(const std::string& record);

  int fd_ = -1;
  std::string raw_;   // bytes received, not yet decoded
  std::string body_;  // decoded body, not yet handed out
  bool headDone_ = false;
  int status_ = 0;
  net::Headers headers_;
  bool eof_ = false;
  std::vector<SseEvent> seen_;  // every event handed out or read, in order
};

}  // namespace wf::test
