#include "core/net/sse.h"

namespace wf {

std::string sseFrame(std::string_view name, const json::value& payload) {
  std::string f;
  f.reserve(64);
  f += "event: ";
  f += name;
  f += "\ndata: ";
  appendJSON(f, payload);
  f += "\n\n";
  return f;
}

SseStream::SseStream(std::weak_ptr<net::Connection> conn) : conn_(std::move(conn)) {}

void SseStream::send(std::string_view name, const json::value& payload) {
  sendFrame(sseFrame(name, payload));
}

void SseStream::sendFrame(std::string frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() < kSseQueue && queued_ + frame.size() <= kSseQueueBytes) {
      queued_ += frame.size();
      queue_.push_back(std::move(frame));
      wake_.signal();
      return;
    }
  }
  close();
}

void SseStream::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_ = 0;
  }
  wake_.signal();
  if (auto c = conn_.lock()) c->interrupt();
}

bool SseStream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SseStream::drain(std::deque<std::string>& out) {
  wake_.drain();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  out.swap(queue_);
  queued_ = 0;
  return true;
}

Status serveSSE(net::ResponseWriter& w, net::Request& r, const StreamHook& onOpen, const StreamHook& onClose,
                std::chrono::milliseconds pingInterval) {
  w.header().set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  // The stream joins before its first line leaves: a client that has read
  // the retry line must not miss an event raised right after it. What is
  // queued meanwhile goes out after the retry line.
  auto stream = std::make_shared<SseStream>(r.conn);
  if (onOpen) onOpen(stream);
  w.writeHeader(200);
  (void)w.write("retry: 2000\n\n");
  Status st = w.flush();
  auto nextPing = std::chrono::steady_clock::now() + pingInterval;
  std::deque<std::string> batch;
  while (st.ok()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto wake = r.conn ? r.conn->wait(stream->wakeFd(), left) : net::Socket::Wake::Extra;
    if (wake == net::Socket::Wake::PeerGone) break;
    if (wake == net::Socket::Wake::Timeout) {
      if (!(st = w.write(": ping\n\n"))) break;
      st = w.flush();
      nextPing = std::chrono::steady_clock::now() + pingInterval;
      continue;
    }
    if (!stream->drain(batch)) break;
    // A burst goes out with one flush.
    for (auto& m : batch) {
      if (!(st = w.write(m))) break;
    }
    batch.clear();
    if (st.ok()) st = w.flush();
  }
  stream->close();
  if (onClose) onClose(stream);
  // The answer has begun; whatever ended the stream, nothing more is written.
  return {};
}

}  // namespace wf
