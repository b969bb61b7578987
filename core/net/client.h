#pragma once
// An HTTP/1.1 client for talking to other cores and to ourselves: one
// request per connection (keep-alive off), redirects never followed; over
// TLS when given an identity.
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

Result<ClientResponse> Do(ClientRequest req);

}  // namespace wf::net
