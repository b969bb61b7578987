#pragma once
// The body of one request on a server connection: Content-Length bodies are
// read straight from the socket into the caller's buffer, or spliced into a
// file where the system can; chunked bodies go through Beast's parser.
#include <wf_config.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/net/http.h"
#include "core/net/request_head.h"
#include "core/net/socket.h"
#include "core/net/splice.h"

namespace wf::net {

// Threads: the connection's own thread only.
class ConnBody : public BodySource {
 public:
  ConnBody(Socket& s, std::string& leftover, RequestParser& parser, int64_t length, bool chunked,
           std::function<bool()> beforeFirstRead)
      : s_(s),
        left_(leftover),
        parser_(parser),
        remaining_(length),
        chunked_(chunked),
        beforeFirst_(std::move(beforeFirstRead)) {}

  IoResult read(char* buf, size_t n) override;

#if WF_HAVE_SPLICE
  ~ConnBody() override;

  // socket -> pipe -> file: the bytes stay in the kernel. Body bytes that
  // came with the head are written from the connection's buffer first.
  std::optional<SpliceResult> spliceTo(int fd, int64_t at, size_t n);
#endif

  bool complete() const { return chunked_ ? parser_.is_done() : remaining_ <= 0; }
  bool failed() const { return failed_; }

 private:
  IoResult fail(IoError e);
  IoResult readPlain(char* buf, size_t n);
  IoResult readChunked(char* buf, size_t n);

  Socket& s_;
  std::string& left_;
  RequestParser& parser_;
  int64_t remaining_;
  bool chunked_;
  std::function<bool()> beforeFirst_;
  bool failed_ = false;
#if WF_HAVE_SPLICE
  bool openPipe();
  // Socket to the empty pipe, with the socket's read rules: the idle
  // time-out, and interrupt() (which shuts the socket down) ends a wait.
  IoResult fillPipe(size_t n);
  std::optional<SpliceResult> writeBuffered(int fd, int64_t at, size_t n);
  // The socket's receive low-water mark for a wait of want more body
  // bytes: large while much of the body remains, so that a wait ends with
  // a large batch instead of every few packets; never above what remains,
  // and back to one byte for the body's end and the next request's head.
  void setLowWater(size_t want);
  static constexpr int kPipeSize = 1 << 20;
  // A body wait asks for at least this much once more than that remains.
  static constexpr int kLowWater = 256 << 10;
  int pipe_[2] = {-1, -1};
  int lowWater_ = 1;  // the socket's mark as this body set it
#endif
};

}  // namespace wf::net
