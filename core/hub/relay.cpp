// The host page talks only to its own core; the relay forwards its per-file
// upload requests to another core's peer endpoints and streams the answer
// back. It reaches nothing but "/api/peer/..." of a peer in the table.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/hub/server.h"
#include "core/net/client.h"
#include "core/net/server.h"
#include "core/peers/discovery.h"
#include "core/peers/peer_links.h"
#include "core/text.h"

namespace wf {
namespace {

constexpr net::Duration kRelayConnect{10'000};

// Letters, digits, "_" and "-": what the peer's paths are made of.
bool keySegment(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t slash = p.find('/', pos);
    parts.push_back(p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// Watches the page's connection while the peer works on an answer: when the
// page goes away, the forwarded request is cut so that nothing waits for it.
// Only started once the page's body has been read whole, so this thread is
// then the only one touching the page's connection.
class PageWatch {
 public:
  PageWatch(std::shared_ptr<net::Connection> page, std::function<void()> onGone)
      : page_(std::move(page)), onGone_(std::move(onGone)) {}
  ~PageWatch() { stop(); }

  void start() {
    if (!page_ || thread_.joinable()) return;
    thread_ = std::jthread([this](const std::stop_token& st) {
      while (!st.stop_requested()) {
        if (page_->wait(stop_.fd(), net::Duration(-1)) == net::Socket::Wake::PeerGone) {
          gone_ = true;
          onGone_();
          return;
        }
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    stop_.signal();
    thread_.join();
  }
  bool gone() const { return gone_; }

 private:
  std::shared_ptr<net::Connection> page_;
  std::function<void()> onGone_;
  net::WakeFd stop_;
  std::atomic<bool> gone_{false};
  std::jthread thread_;
};

// The page's body on its way to the peer: the page's connection thread
// reads into free slots while the thread that forwards the request copies
// filled ones out and sends them on (through TLS, which costs as much as the
// reading), so that receiving and sending overlap instead of taking turns.
// Memory stays bounded by the slots.
class BodyPipe {
 public:
  static constexpr size_t kSlot = size_t{256} * 1024;
  static constexpr size_t kSlots = 4;

  BodyPipe() {
    for (auto& s : slots_) s.data = std::make_unique_for_overwrite<char[]>(kSlot);
  }

  // The page's side. A free slot to read into, waiting for one; nullptr once
  // the forwarding side has stopped taking bytes.
  char* acquire() {
    std::unique_lock lock(mu_);
    spaceCv_.wait(lock, [&] { return filled_ < kSlots || abandoned_; });
    if (abandoned_) return nullptr;
    return slots_[(head_ + filled_) % kSlots].data.get();
  }
  // The slot from acquire() now holds n bytes.
  void commit(size_t n) {
    {
      std::lock_guard lock(mu_);
      slots_[(head_ + filled_) % kSlots].len = n;
      ++filled_;
    }
    dataCv_.notify_one();
  }
  // No more bytes will come; failed: the page's body broke off.
  void finish(bool failed) {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      failed_ = failed;
    }
    dataCv_.notify_one();
  }

  // The forwarding side: up to n bytes of what has arrived, waiting for the
  // first. 0 bytes with ok() when the body ended early (the request then
  // fails as shorter than its length).
  net::IoResult take(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    dataCv_.wait(lock, [&] { return filled_ > 0 || finished_; });
    size_t got = 0;
    while (got < n && filled_ > 0) {
      Slot& s = slots_[head_];
      size_t k = std::min(n - got, s.len - offset_);
      std::memcpy(buf + got, s.data.get() + offset_, k);
      got += k;
      offset_ += k;
      if (offset_ == s.len) {
        offset_ = 0;
        head_ = (head_ + 1) % kSlots;
        --filled_;
        spaceCv_.notify_one();
      }
    }
    taken_ += got;
    if (got == 0 && failed_) return {0, net::IoError::Interrupted};
    return {got, net::IoError::None};
  }
  // Whether none of the body was taken yet.
  bool untouched() {
    std::lock_guard lock(mu_);
    return taken_ == 0;
  }
  // The forwarding side takes nothing more: the page's side stops reading.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    spaceCv_.notify_one();
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };
  std::mutex mu_;
  std::condition_variable dataCv_, spaceCv_;
  Slot slots_[kSlots];
  size_t head_ = 0;    // the oldest filled slot
  size_t filled_ = 0;  // filled slots from head_ on
  size_t offset_ = 0;  // what of head_ was taken already
  int64_t taken_ = 0;
  bool finished_ = false, failed_ = false, abandoned_ = false;
};

// The head of a relayed answer, given the type the peer named: only JSON
// keeps its type; anything else leaves as bytes to save, never as a page or
// a script of this origin.
void relayAnswerHeaders(net::Headers& h, std::string_view peerType) {
  std::string media = toLowerASCII(trimSpace(peerType.substr(0, peerType.find(';'))));
  if (peerType.empty()) {
    h.set("Content-Type", "application/json; charset=utf-8");
  } else if (media == "application/json") {
    h.set("Content-Type", std::string(peerType));
  } else {
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Disposition", "attachment");
  }
  h.set("X-Content-Type-Options", "nosniff");
  net::addPolicy(h, "sandbox; default-src 'none'");
}

}  // namespace

// "/api/relay/<peer id>/<segment>[/<segment>...]" goes to the peer's
// "/api/peer/<segment>[/...]".
Status Server::relay(Call& c) {
  net::ResponseWriter& w = c.w;
  net::Request& r = c.r;
  // Reads too: a plain link from another site must not reach a peer.
  if (r.header("X-WF-Client").empty()) return httpError(403, "Thiếu header X-WF-Client");
  std::vector<std::string> parts = splitPath(c.params.get("rest"));
  std::optional<Peer> peer = discovery_->peer(parts.front());
  if (!peer) return httpError(503, "Thiết bị không còn trong mạng");
  std::string rest;
  if (parts.size() < 2) return httpError(400, "Đường dẫn không hợp lệ");
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!keySegment(parts[i])) return httpError(400, "Đường dẫn không hợp lệ");
    rest += (i > 1 ? "/" : "") + parts[i];
  }
  // Browsers always give upload bodies a length; a body of unknown length
  // cannot be forwarded with one.
  if (r.contentLength < 0) return httpError(411, "Thiếu Content-Length");

  net::ClientRequest req;
  req.method = r.method;
  req.host = peer->IP;
  req.port = static_cast<int>(peer->Port);
  req.target = "/api/peer/" + rest + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  req.connectTimeout = kRelayConnect;
  // The peer may take its time (a chunk of many megabytes being written);
  // the page going away is what ends the wait.
  req.idleTimeout = net::Duration(0);
  req.overallTimeout = net::Duration(0);
  if (std::string ct = r.header("Content-Type"); !ct.empty()) req.headers.set("Content-Type", ct);

  std::mutex sockMu;
  net::Socket* out = nullptr;
  std::atomic<bool> cancelled{false};
  PageWatch watch(r.conn, [&] {
    cancelled = true;
    std::lock_guard lock(sockMu);
    if (out) out->interrupt();
  });
  req.onConnected = [&](net::Socket* s) {
    std::lock_guard lock(sockMu);
    out = s;
    if (cancelled && s) s->interrupt();
  };
  const int64_t length = r.contentLength;
  // Set when the page's body stopped arriving: the page went away as well.
  bool bodyFailed = false;
  std::optional<Result<net::ClientResponse>> resp;
  const std::string connKey = peer->ID + " " + peer->IP + " " + std::to_string(peer->Port);
  std::unique_ptr<net::ClientConn> conn = relayConns_.take(connKey);
  // A kept connection that the peer closed while it was idle fails before
  // any answer: when none of the body went out yet, the request goes again
  // on a new connection.
  auto forwardOnce = [&](const std::function<bool()>& untouched) {
    net::ClientRequest again = req;
    resp.emplace(links_->call(peer->ID, peer->Name, std::move(req), conn.get()));
    if (!*resp && resp->error().message.starts_with(net::kConnectionStale) && untouched()) {
      resp.reset();
      conn->reset();
      resp.emplace(links_->call(peer->ID, peer->Name, std::move(again), conn.get()));
    }
  };
  if (length > 0) {
    req.bodyLength = length;
    auto pipe = std::make_shared<BodyPipe>();
    req.bodyReader = [pipe](char* buf, size_t n) { return pipe->take(buf, n); };
    std::thread forward([&, pipe] {
      forwardOnce([&] { return pipe->untouched(); });
      pipe->abandon();
    });
    int64_t left = length;
    while (left > 0) {
      char* slot = pipe->acquire();
      if (!slot) break;  // the peer's side failed: it has its answer
      net::IoResult got = r.read(slot, static_cast<size_t>(std::min<int64_t>(left, BodyPipe::kSlot)));
      if (!got.ok() || got.n == 0) {
        bodyFailed = true;
        break;
      }
      pipe->commit(got.n);
      left -= static_cast<int64_t>(got.n);
    }
    pipe->finish(bodyFailed);
    if (bodyFailed) {
      // The forwarding thread may be stuck on a peer that takes nothing.
      cancelled = true;
      std::lock_guard lock(sockMu);
      if (out) out->interrupt();
    } else if (left == 0) {
      watch.start();
    }
    forward.join();
  } else {
    // Forwarded with an empty body: POST still says Content-Length 0.
    req.bodyLength = 0;
    watch.start();
    forwardOnce([] { return true; });
  }
  if (!*resp) {
    watch.stop();
    bool pageGone = watch.gone() || (r.conn && r.conn->socket().interrupted());
    if (pageGone || bodyFailed) return errDisconnected();
    return httpError(502, "Mất kết nối tới " + peer->Name + " (" + resp->error().message + ")");
  }
  net::ClientResponse& answer = **resp;
  relayAnswerHeaders(w.header(), answer.headers.get("Content-Type"));
  w.writeHeader(answer.status);
  char buf[64 * 1024];
  for (;;) {
    net::IoResult got = answer.read(buf, sizeof buf);
    if (!got.ok()) {
      watch.stop();
      return errDisconnected();
    }
    if (got.n == 0) break;
    if (Status st = w.write(std::string_view(buf, got.n)); !st) {
      watch.stop();
      return errDisconnected();
    }
  }
  watch.stop();
  if (watch.gone()) return errDisconnected();
  // The answer was read to its end: the connection can carry the next one.
  resp.reset();
  relayConns_.give(connKey, std::move(conn));
  return {};
}

}  // namespace wf
