#pragma once
// The sending side of the peer transfer protocol: files on this computer's
// disk go to another core as one offer, then one resumable upload per file.
//
// Threads: sendToPeer runs on the caller's thread (one background task per
// send) and on up to kFilesInFlight - 1 threads of its own, each sending one
// file at a time over a connection it keeps open. The progress function is
// called by all of them, one call at a time, and must be quick.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/json.h"
#include "core/net/client.h"
#include "core/net/socket.h"
#include "core/peers/discovery.h"
#include "core/self.h"

namespace wf {

class PeerLinks;

// One file staged for sending.
struct stageFile {
  std::string Path;  // absolute path on this computer
  std::string Name;  // the name offered to the peer
  int64_t Size = 0;
  int64_t MTime = 0;  // ms since the epoch
  // Its folder inside a sent folder, the sent folder's name first
  // ("Trip/2026"); "" for a file sent on its own.
  std::string Dir{};
};

// Why a send ended. A fatal error stops the send at once and its text is
// meant for the user; any other error is passing and retried where that
// makes sense.
struct SendError {
  std::string msg;
  bool fatal = false;
  bool declined = false;  // the other side said no
  const std::string& text() const { return msg; }
};
inline SendError fatalError(std::string msg) { return SendError{std::move(msg), true}; }
inline SendError passingError(std::string msg) { return SendError{std::move(msg), false}; }

// Counts the bytes of a request body as they are read.
struct countingReader {
  std::function<net::IoResult(char*, size_t)> r;
  int64_t sent = 0;
  std::function<void(int64_t)> onBytes;
  net::IoResult read(char* buf, size_t n);
};

// The longest answer body read from a peer; a longer one is an error.
inline constexpr size_t kMaxPeerAnswer = size_t{64} * 1024;

// A peer's answer: status and body object, or the transport error.
struct PeerAnswer {
  int status = 0;
  json::object body;  // empty when the body is not a JSON object
  std::optional<std::string> err;
  // The kept connection had closed before the answer came (see
  // net::kConnectionStale): the request may be made again at once where
  // repeating it is harmless.
  bool stale = false;
};

// An offer waits this long for the other core's answer (its user may be
// asked first).
inline constexpr std::chrono::milliseconds kOfferIdle{75'000};

// One request to a peer, redirects not followed: on conn's connection when
// given (a request without a file body is made once more on a fresh
// connection when that one turns out stale), else on a fresh one. The
// connect attempt and every read and write may each take at most idle. The
// body is the JSON value when given, else bytes [offset, offset+length) of
// the open file fd (-1 for none), counted into progress and fed into digest
// as they are read. A non-empty sha256 goes out as the file's digest header.
// Through links (TLS and the peer's binding) when given, else plain HTTP.
PeerAnswer callPeer(PeerLinks* links, const Peer& peer, const std::string& method, const std::string& path,
                    const json::value* jsonBody, int fd, int64_t offset, int64_t length,
                    std::chrono::milliseconds idle, const std::function<void(int64_t)>& progress = nullptr,
                    Sha256* digest = nullptr, const std::string& sha256 = "",
                    net::ClientConn* conn = nullptr);

// The last this many bytes of a file go in a request of their own that
// carries the digest of the whole file: a header leaves before its body, so
// the digest must be complete when the last request starts.
inline constexpr int64_t kDigestTail = 1 << 20;

// Files sent at once, each on its own connection. They start in the order
// offered, and a file starts only while the first one not yet done is fewer
// than this many places before it, so files finish near their place in the
// offer. A file of kLoneFileSize or more goes alone: the others wait.
inline constexpr size_t kFilesInFlight = 4;
inline constexpr int64_t kLoneFileSize = int64_t{8} << 20;

struct SendOptions {
  // The wait after the n-th consecutive failure of a file.
  std::function<std::chrono::milliseconds(int failures)> backoff;
  // Called once the peer has answered the offer, whatever the answer.
  std::function<void()> offerAnswered;
  PeerLinks* links = nullptr;
};
// min(2^min(n, 5) s, 30 s).
std::chrono::milliseconds defaultBackoff(int failures);

inline constexpr int kMaxSendFailures = 30;
// 409 answers in a row that give back the offset just sent from.
inline constexpr int kMaxStuckConflicts = 4;

// Sends files to the peer that current() names (asked anew before every
// request, so the send follows a peer whose address changed; none when it is
// gone). progress gets the bytes of the whole send that the peer holds or is
// receiving. None on success.
std::optional<SendError> sendToPeer(const std::function<std::optional<Peer>()>& current, const Self& self,
                                    const std::function<void(int64_t)>& progress,
                                    const std::vector<stageFile>& files, const SendOptions& opt = {});

// Offers a text (already accepted by AcceptText) to the peer and waits for
// its answer: accepted, the text is in the peer's history. A core that does
// not know text offers refuses them as malformed; that is told apart from
// the other refusals. None on success.
std::optional<SendError> sendTextToPeer(PeerLinks* links, const Peer& peer, const Self& self,
                                        const std::string& text);
inline constexpr const char* kNoTextSuffix =
    " không nhận được văn bản: Wayfern trên máy đó cần được cập nhật";

}  // namespace wf
