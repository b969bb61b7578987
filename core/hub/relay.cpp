// The host page talks only to its own core; the relay forwards its per-file
// upload requests to another core's peer endpoints and streams the answer
// back. It reaches nothing but "/api/peer/..." of a peer in the table.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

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
  auto bodyFailed = std::make_shared<bool>(false);
  if (length > 0) {
    req.bodyLength = length;
    auto read = std::make_shared<int64_t>(0);
    req.bodyReader = [&r, &watch, read, length, bodyFailed](char* buf, size_t n) {
      net::IoResult res = r.read(buf, n);
      *read += static_cast<int64_t>(res.n);
      if (res.ok() && *read >= length) watch.start();
      if (!res.ok()) {
        res.err = net::IoError::Interrupted;
        *bodyFailed = true;
      }
      return res;
    };
  } else {
    // Forwarded with an empty body: POST still says Content-Length 0.
    req.bodyLength = 0;
    watch.start();
  }
  auto resp = links_->call(peer->ID, peer->Name, std::move(req));
  if (!resp) {
    watch.stop();
    bool pageGone = watch.gone() || (r.conn && r.conn->socket().interrupted());
    if (pageGone || *bodyFailed) return errDisconnected();
    return httpError(502, "Mất kết nối tới " + peer->Name + " (" + resp.error().message + ")");
  }
  relayAnswerHeaders(w.header(), resp->headers.get("Content-Type"));
  w.writeHeader(resp->status);
  char buf[64 * 1024];
  for (;;) {
    net::IoResult got = resp->read(buf, sizeof buf);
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
  return {};
}

}  // namespace wf
