#pragma once
// Test-side HTTP helpers: a raw client that can speak from a chosen source
// address (a non-loopback "guest" inside the test network namespace), and
// small conveniences over the core's own client.
#include <string>
#include <vector>

#include "core/net/client.h"

namespace wf::test {

// The guest source: inside the test network namespace scripts/test-net-setup.sh
// gives this machine 10.213.0.1 and 10.213.0.2. A request from 10.213.0.2 to
// 10.213.0.1 arrives from a non-loopback address.
inline constexpr const char* kGuestSource = "10.213.0.2";
inline constexpr const char* kGuestTarget = "10.213.0.1";
bool guestNetworkAvailable();

struct RawResponse {
  int status = 0;
  net::Headers headers;
  std::string body;
  bool closed = false;  // the server closed the connection without an answer
};

// Sends raw bytes on a fresh connection (optionally from a source address)
// and reads one response (or until the server closes).
RawResponse rawExchange(const std::string& host, int port, const std::string& bytes,
                        const std::string& source = "", int timeoutMs = 5000);

// Waits until the peer has acknowledged every byte sent on the TCP socket
// fd (its kernel holds them, read or not): a close after this ends the
// stream behind those bytes instead of racing them. False after the limit.
bool delivered(int fd, int timeoutMs = 5000);

// One request through the core's client; body read whole.
struct SimpleResponse {
  int status = 0;
  net::Headers headers;
  std::string body;
};
SimpleResponse request(const std::string& method, const std::string& host, int port,
                       const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace wf::test
