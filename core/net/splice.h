#pragma once
// Moving a request body straight from the connection into a file, where the
// system can (splice(2): socket -> pipe -> file), so that the bytes of a
// large upload never pass through this process.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/net/http.h"

namespace wf::net {

struct SpliceResult {
  IoResult in;      // bytes now in the file; 0 with ok() at the end of the body
  int fileErr = 0;  // errno of a failed write into the file
};

// Moves up to n bytes of req's body into the file fd at offset at (body
// bytes that arrived with the head are written from the connection's
// buffer). nullopt when that cannot be done (no such facility, a chunked
// body, a body that is not the connection's): read the body then. A
// failure on either side leaves the connection unusable.
std::optional<SpliceResult> spliceBody(const Request& req, int fd, int64_t at, size_t n);

}  // namespace wf::net
