#pragma once
// The small request and response types every handler sees. Beast stays inside
// core/net/; nothing above it depends on a parser library.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/socket.h"
#include "core/result.h"
#include "core/text.h"

namespace wf::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII letter case aside (header names, tokens): core/text.h.
using wf::equalsIgnoreCase;

// Adds directives to the head's Content-Security-Policy, after any already
// there.
void addPolicy(Headers& h, std::string_view directives);

// Query strings as browsers write them: "+" is a space, percent escapes are
// decoded, a key without "=" has an empty value.
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  std::string get(std::string_view key) const;  // first value, "" when absent
  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

class Connection;  // core/net/server.h

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes of the request body. 0 bytes with ok() means the end
  // of the body. A failed read leaves the connection unusable.
  virtual IoResult read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // decoded path
  std::string rawQuery;  // without "?"
  Query query;
  Headers headers;
  int versionMinor = 1;  // HTTP/1.x
  // -1 when the length is not known in advance (chunked).
  int64_t contentLength = 0;
  std::string remoteAddr;  // "ip:port" of the peer
  std::shared_ptr<Connection> conn;
  BodySource* body = nullptr;

  std::string header(std::string_view name) const { return headers.get(name); }
  // Reads the body into buf; see BodySource::read.
  IoResult read(char* buf, size_t n) const;
  // Reads the whole body, failing with errDisconnected on a broken body and
  // with the given error once more than limit bytes arrived.
  Result<std::string> readAll(size_t limit, const Error& tooLarge) const;
};

// The response side of one exchange. The head is sent with the first body
// byte, a flush, or the end of the handler. A handler that writes everything
// without flushing gets a Content-Length; a streamed answer of unknown length
// is sent chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual Status write(std::string_view data) = 0;
  virtual Status flush() = 0;
  // Streams len bytes of an open file from offset (sendfile where possible).
  // The head must carry Content-Length for this to be used.
  virtual Status sendFile(int fd, int64_t offset, int64_t len) = 0;
  // Set once writeHeader or write was called: the answer has begun and
  // nothing must be added to it by an error path.
  virtual bool wrote() const = 0;
  virtual bool isHead() const = 0;
  // Once the head is sent: whether body bytes go out as chunks. A caller
  // that writes to the connection itself after a flush frames each piece so.
  virtual bool chunked() const { return false; }
};

using Handler = std::function<Status(ResponseWriter&, Request&)>;

std::string statusText(int status);

}  // namespace wf::net
