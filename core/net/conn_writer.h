#pragma once
// Writing one answer on a server connection: the head is held until the
// start of the body can leave with it, small answers leave in one send,
// files go by sendfile, and answers without a length are chunked.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net/http.h"
#include "core/net/socket.h"

namespace wf::net {

// Threads: the connection's own thread only.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Socket& s, const Request& req, bool head) : s_(s), req_(req), head_(head) {}

  Headers& header() override { return h_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  Status sendFile(int fd, int64_t offset, int64_t len) override;
  bool wrote() const override { return wroteHeader_; }
  bool isHead() const override { return head_; }
  bool chunked() const override { return chunked_; }

  // Ends the answer. Returns false when the connection cannot be reused.
  bool finish();

  bool failed() const { return failed_; }
  void forceClose() { closeAfter_ = true; }
  bool headSent() const { return headSent_; }
  int status() const { return status_; }

 private:
  bool bodyAllowed() const;
  bool sendHead(bool final);

  // While corked, only full segments leave; uncorking sends the rest at
  // once. Where the platform has no cork, cork() says so and the caller
  // joins the pieces itself.
  bool cork();
  void uncork();

  // Reads n bytes of the file at offset onto the end of the buffer.
  bool appendFile(int fd, int64_t offset, int64_t n);

  Status flushBuf();

  Socket& s_;
  const Request& req_;
  bool head_;
  int64_t headLength_ = 0;  // HEAD: the bytes GET would have sent
  Headers h_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool corked_ = false;
  std::string buf_;
};

}  // namespace wf::net
