#include "core/net/sse.h"

#include <cstdio>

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

void SseStream::appendFramed(std::string& out, std::string_view frame) const {
  if (!chunked_) {
    out.append(frame);
    return;
  }
  char line[32];
  int k = std::snprintf(line, sizeof line, "%zx\r\n", frame.size());
  out.append(line, static_cast<size_t>(k));
  out.append(frame);
  out.append("\r\n");
}

bool SseStream::queueLocked(std::string_view framed) {
  if (backlogEvents_ >= kSseQueue || backlog_.size() + framed.size() > kSseQueueBytes) return false;
  backlog_.append(framed);
  ++backlogEvents_;
  return true;
}

void SseStream::sendFrame(std::string_view frame) {
  std::shared_ptr<net::Connection> conn;
  std::string framed;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!live_) {
      if (early_.size() < kSseQueue && earlyBytes_ + frame.size() <= kSseQueueBytes) {
        early_.emplace_back(frame);
        earlyBytes_ += frame.size();
        return;
      }
    } else {
      appendFramed(framed, frame);
      if (!writing_ && backlog_.empty()) {
        writing_ = true;
        conn = live_;
      } else if (queueLocked(framed)) {
        wake_.signal();
        return;
      }
    }
  }
  if (!conn) {  // the backlog is full
    close();
    return;
  }
  // This thread writes what the socket takes at once; the rest goes to the
  // stream's own thread, ahead of whatever was queued meanwhile.
  net::IoResult r = conn->socket().sendSome(framed.data(), framed.size());
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (r.ok() && r.n < framed.size() && !closed_) {
      framed.erase(0, r.n);
      framed += backlog_;
      backlog_ = std::move(framed);
      ++backlogEvents_;
      overflow = backlogEvents_ > kSseQueue || backlog_.size() > kSseQueueBytes;
    }
    if (!backlog_.empty()) wake_.signal();
  }
  if (!r.ok() || overflow) close();
}

void SseStream::goLive(std::shared_ptr<net::Connection> conn, bool chunked) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  chunked_ = chunked;
  live_ = std::move(conn);
  for (const auto& f : early_) appendFramed(backlog_, f);
  backlogEvents_ = early_.size();
  early_.clear();
  earlyBytes_ = 0;
  if (!backlog_.empty()) wake_.signal();
}

bool SseStream::writeBacklog() {
  wake_.drain();
  std::shared_ptr<net::Connection> conn;
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (writing_ || backlog_.empty() || !live_) return true;  // a writer signals when it is done
    out.swap(backlog_);
    backlogEvents_ = 0;
    writing_ = true;
    conn = live_;
  }
  net::IoResult r = conn->socket().writeAll(out.data(), out.size());
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!backlog_.empty()) wake_.signal();
  }
  if (!r.ok()) {
    close();
    return false;
  }
  return true;
}

void SseStream::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    early_.clear();
    earlyBytes_ = 0;
    backlog_.clear();
    live_.reset();
  }
  wake_.signal();
  if (auto c = conn_.lock()) c->interrupt();
}

bool SseStream::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status serveSSE(net::ResponseWriter& w, net::Request& r, const StreamHook& onOpen,
                const StreamHook& onClose) {
  w.header().set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  // HEAD learns what a stream would be without joining one: no presence,
  // no events.
  if (w.isHead()) {
    w.writeHeader(200);
    return {};
  }
  // The stream joins before its first line leaves: a client that has read
  // the retry line must not miss an event raised right after it. What is
  // queued meanwhile goes out after the retry line.
  auto stream = std::make_shared<SseStream>(r.conn);
  if (onOpen) onOpen(stream);
  w.writeHeader(200);
  (void)w.write("retry: 2000\n\n");
  if (w.flush().ok() && r.conn) {
    stream->goLive(r.conn, w.chunked());
    // Pings come from the event hub's timer like any other frame; this
    // thread only waits for the client to leave and for backlog to write.
    for (;;) {
      if (r.conn->wait(stream->wakeFd(), net::Duration(-1)) == net::Socket::Wake::PeerGone) break;
      if (!stream->writeBacklog()) break;
    }
  }
  stream->close();
  if (onClose) onClose(stream);
  // The answer has begun; whatever ended the stream, nothing more is written.
  return {};
}

}  // namespace wf
