#include "core/net/client.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

namespace wf::net {
namespace http = boost::beast::http;

namespace {

constexpr int64_t kHandshakeLimit = 5'000;

}  // namespace

struct ClientState {
  std::unique_ptr<Socket> sock;
  std::unique_ptr<http::response_parser<http::buffer_body>> pp =
      std::make_unique<http::response_parser<http::buffer_body>>();
  std::string in;
  Clock::time_point deadline{};
  bool hasDeadline = false;
  bool failed = false;

  IoResult fill() {
    char tmp[64 * 1024];
    IoResult r = sock->readSome(tmp, sizeof tmp);
    if (r.ok()) in.append(tmp, r.n);
    return r;
  }

  // Returns as soon as some body bytes are in buf; no bytes and no error mean the end. The parser
  // writes straight into buf and lowers body.size by what it stored, so n - body.size is the
  // amount delivered.
  IoResult readBody(char* buf, size_t n) {
    auto& parser = *pp;
    if (failed) return {0, IoError::Failed};
    for (;;) {
      if (parser.is_done()) return {};
      auto& body = parser.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      boost::system::error_code ec;
      size_t used = 0;
      if (!in.empty()) {
        used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
        in.erase(0, used);
        // need_buffer only says that buf is full; unparsed input stays in in for the next call.
        if (ec == http::error::need_buffer) ec = {};
        size_t got = n - body.size;
        if (ec && ec != http::error::need_more) {
          failed = true;
          return {0, IoError::Failed};
        }
        if (got > 0) return {got, IoError::None};
        if (parser.is_done()) return {};
        if (used > 0 && ec != http::error::need_more) continue;
      }
      IoResult r = fill();
      if (r.err == IoError::Closed) {
        // The body ends with the connection when no length was given.
        parser.put_eof(ec);
        // put_eof reports an error when a declared length or the final chunk was not reached, so a
        // cut body is not taken for a whole one.
        if (ec) {
          failed = true;
          return {0, IoError::Failed};
        }
        return {};
      }
      if (!r.ok()) {
        failed = true;
        return r;
      }
    }
  }

  // Whether the next request may go on this connection: the last answer
  // was read to its end, nothing follows it, and neither side closed.
  bool reusable() const {
    return sock && !failed && pp->is_done() && pp->get().keep_alive() && in.empty() && !sock->peerGone();
  }
};

namespace {

const char* ioText(IoError e) {
  switch (e) {
    case IoError::Timeout:
      return "i/o timeout";
    case IoError::Closed:
      return "connection closed";
    case IoError::Interrupted:
      return "connection cut";
    default:
      return "i/o error";
  }
}

}  // namespace

// Stops at limit without an error: a longer body comes back as its first limit bytes and the rest
// stays unread.
Result<std::string> ClientResponse::readAll(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    IoResult r = read(buf, std::min(sizeof buf, limit - out.size()));
    if (!r.ok()) return internalError(std::string("read body: ") + ioText(r.err));
    if (r.n == 0) break;
    out.append(buf, r.n);
  }
  return out;
}

ClientConn::ClientConn() = default;
ClientConn::~ClientConn() = default;

void ClientConn::reset() {
  st_.reset();
  key_.clear();
}

// Callers hand their request over (most move it in), so it is taken by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Result<ClientResponse> Do(ClientRequest req, ClientConn* conn) {
  auto start = Clock::now();
  // An identity of its own makes another connection: a plain one is never
  // taken for a TLS one.
  std::string key =
      joinHostPort(req.host, req.port) + "/" + std::to_string(reinterpret_cast<uintptr_t>(req.tls.get()));
  std::shared_ptr<ClientState> st;
  bool reused = false;
  if (conn && conn->st_ && conn->key_ == key && conn->st_->reusable()) {
    st = conn->st_;
    st->pp = std::make_unique<http::response_parser<http::buffer_body>>();
    reused = true;
  } else {
    if (conn) conn->reset();
    Duration connectLimit = req.connectTimeout;
    if (req.overallTimeout.count() > 0 && (connectLimit.count() <= 0 || req.overallTimeout < connectLimit))
      connectLimit = req.overallTimeout;
    auto sr = Socket::Connect(req.host, req.port, connectLimit);
    if (!sr) return sr.takeError();
    st = std::make_shared<ClientState>();
    st->sock = std::move(*sr);
  }
  Socket& s = *st->sock;
  s.setReadTimeout(req.idleTimeout);
  s.setWriteTimeout(req.idleTimeout);
  if (req.overallTimeout.count() > 0) {
    s.setReadDeadline(start + req.overallTimeout);
  } else {
    s.clearReadDeadline();
  }
  if (req.onConnected) req.onConnected(&s);
  if (req.tls && !reused) {
    // An older core takes the handshake for the start of a request head and
    // waits for its end: the handshake gets a short limit of its own.
    Duration limit = std::min(req.idleTimeout.count() > 0 ? req.idleTimeout : Duration(kHandshakeLimit),
                              Duration(kHandshakeLimit));
    Status st = s.startTls(*req.tls, false, limit);
    if (st && req.checkPeer) st = req.checkPeer(s.peerFingerprint());
    if (!st) {
      // The connection ends here, and a caller may try another one.
      if (req.onConnected) req.onConnected(nullptr);
      return st.takeError();
    }
  }
  if (!reused) {
    // A head and its body go in separate writes: Nagle would hold the body
    // until the head's delayed acknowledgement.
    s.setNoDelay(true);
  }
  if (conn && !reused) {
    conn->st_ = st;
    conn->key_ = key;
    ++conn->opened_;
  }

  int64_t len = req.bodyLength >= 0 ? req.bodyLength : static_cast<int64_t>(req.body.size());
  bool hasBody = len > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  std::string hostField =
      req.headers.has("Host") ? req.headers.get("Host") : joinHostPort(req.host, req.port);
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + hostField + "\r\n";
  for (const auto& [k, v] : req.headers.all()) {
    if (equalsIgnoreCase(k, "Host") || equalsIgnoreCase(k, "Content-Length") ||
        equalsIgnoreCase(k, "Connection"))
      continue;
    head += k + ": " + v + "\r\n";
  }
  if (!req.headers.has("User-Agent")) head += "User-Agent: wfcore\r\n";
  if (hasBody) head += "Content-Length: " + std::to_string(len) + "\r\n";
  head += conn ? "\r\n" : "Connection: close\r\n\r\n";

  // On a reused connection, a failure before any of the answer came is most
  // likely the server having closed it while idle.
  auto lost = [&](std::string what) {
    if (conn) conn->reset();
    return internalError(reused ? std::string(kConnectionStale) + ": " + what : std::move(what));
  };
  auto writeErr = [&](IoError e) { return lost(std::string("write request: ") + ioText(e)); };
  if (!req.bodyReader && len > 0 && static_cast<int64_t>(req.body.size()) == len) {
    head += req.body;
    IoResult w = s.writeAll(head.data(), head.size());
    if (!w.ok()) return writeErr(w.err);
  } else {
    IoResult w = s.writeAll(head.data(), head.size());
    if (!w.ok()) return writeErr(w.err);
    if (len > 0) {
      if (!req.bodyReader) return internalError("request body shorter than its length");
      std::unique_ptr<char[]> buf(new char[size_t{256} * 1024]);
      int64_t sent = 0;
      while (sent < len) {
        size_t want = static_cast<size_t>(std::min<int64_t>(len - sent, int64_t{256} * 1024));
        IoResult r = req.bodyReader(buf.get(), want);
        if (!r.ok()) return internalError(std::string("read request body: ") + ioText(r.err));
        if (r.n == 0) return internalError("request body shorter than its length");
        IoResult w2 = s.writeAll(buf.get(), r.n);
        if (!w2.ok()) return writeErr(w2.err);
        sent += static_cast<int64_t>(r.n);
      }
    }
  }

  // Response head. Interim 1xx heads count towards the same limit, so an
  // endless series of them ends too.
  constexpr size_t kHeadLimit = size_t{64} * 1024;
  size_t headBytes = 0;
  st->pp->body_limit(boost::none);
  st->pp->header_limit(kHeadLimit);
  if (req.method == "HEAD") st->pp->skip(true);
  for (;;) {
    size_t end = st->in.find("\r\n\r\n");
    if (end != std::string::npos) {
      boost::system::error_code ec;
      size_t used = st->pp->put(boost::asio::buffer(st->in.data(), end + 4), ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || !st->pp->is_header_done()) return internalError("malformed HTTP response");
      st->in.erase(0, used);
      headBytes += used;
      // 1xx answers come before the real one.
      int code = static_cast<int>(st->pp->get().result_int());
      if (code >= 100 && code < 200) {
        if (headBytes > kHeadLimit) return internalError("HTTP response head too large");
        st->pp = std::make_unique<http::response_parser<http::buffer_body>>();
        st->pp->body_limit(boost::none);
        st->pp->header_limit(kHeadLimit);
        if (req.method == "HEAD") st->pp->skip(true);
        continue;
      }
      break;
    }
    if (headBytes + st->in.size() > kHeadLimit) return internalError("HTTP response head too large");
    bool none = headBytes == 0 && st->in.empty();
    IoResult r = st->fill();
    if (!r.ok()) {
      std::string what = std::string("read response: ") + ioText(r.err);
      if (none && r.err != IoError::Timeout) return lost(std::move(what));
      if (conn) conn->reset();
      return internalError(std::move(what));
    }
  }
  ClientResponse resp;
  resp.status = static_cast<int>(st->pp->get().result_int());
  for (const auto& f : st->pp->get()) resp.headers.add(std::string(f.name_string()), std::string(f.value()));
  resp.read = [st](char* buf, size_t n) { return st->readBody(buf, n); };
  resp.peerFp = s.peerFingerprint();
  resp.keep = st;
  return resp;
}

}  // namespace wf::net
