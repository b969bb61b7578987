#pragma once
// An HTTP/1.1 client for talking to other cores and to ourselves: one
// request per connection unless the caller keeps a ClientConn, redirects
// never followed; over TLS when given an identity.
#include <functional>
#include <memory>
#include <string>

#include "core/net/http.h"
#include "core/net/socket.h"
#include "core/result.h"

namespace wf::net {

struct ClientRequest {
  std::string method = "GET";
  std::string host;  // numeric address or name
  int port = 80;
  std::string target = "/";  // path and query
  Headers headers;
  // A body of known length: either bytes held here, or a reader that yields
  // exactly bodyLength bytes (0 bytes with ok() before that is an error).
  std::string body;
  int64_t bodyLength = -1;  // -1: use body.size()
  std::function<IoResult(char*, size_t)> bodyReader;

  Duration connectTimeout{30'000};
  // Every single read and write must make progress within this (0: none).
  Duration idleTimeout{30'000};
  // The whole exchange, body included, within this (0: none).
  Duration overallTimeout{0};
  // Lets another thread abort the exchange (for example when the browser
  // request that a relay serves goes away). Called with nullptr when the
  // connection ends in its TLS handshake, before it is closed.
  std::function<void(Socket*)> onConnected;
  // Speaks TLS with this identity as its client certificate (none: plain
  // HTTP). A handshake that fails gives an error starting with
  // kTlsHandshakeFailed (core/net/tls.h).
  std::shared_ptr<const TlsContext> tls;
  // Sees the fingerprint the server presented before anything is sent; an
  // error ends the exchange there.
  std::function<Status(const std::string& fp)> checkPeer;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  // Reads the response body; 0 bytes with ok() at its end.
  std::function<IoResult(char*, size_t)> read;
  std::shared_ptr<void> keep;  // owns the connection and parser
  std::string peerFp;          // the server's certificate over TLS, else ""
  // Reads the whole body up to limit bytes (more is cut off, not an error).
  Result<std::string> readAll(size_t limit);
};

struct ClientState;

// One connection kept open across requests to the same server. A request
// made with it goes on the open connection when the previous answer was
// read to its end and the server kept the connection; otherwise on a fresh
// one, which the ClientConn then keeps. One request at a time.
class ClientConn {
 public:
  ClientConn();
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;
  // Closes the connection; the next request opens a new one.
  void reset();
  // Connections opened so far.
  int opened() const { return opened_; }

 private:
  friend Result<ClientResponse> Do(ClientRequest req, ClientConn* conn);
  std::shared_ptr<ClientState> st_;
  std::string key_;  // host, port and identity it was opened for
  int opened_ = 0;
};

// The error of a request that failed on a reused connection before any of
// the answer arrived: the server most likely closed it while it was idle,
// so the request may not have been seen at all. Its message starts with
// this.
inline constexpr const char* kConnectionStale = "kept connection closed";

// Without conn, the request goes on a connection of its own, closed after
// the answer.
Result<ClientResponse> Do(ClientRequest req, ClientConn* conn = nullptr);

}  // namespace wf::net
