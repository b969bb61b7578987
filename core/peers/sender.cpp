// Sending files from this computer's disk to another core, and the host
// page's own offer (it then uploads through the relay).
#include "core/peers/sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/net/client.h"
#include "core/peers/peer_links.h"
#include "core/values.h"

namespace wf {
namespace {

constexpr std::chrono::milliseconds kStartIdle{30'000};
constexpr std::chrono::milliseconds kBytesIdle{60'000};
constexpr std::chrono::milliseconds kStatusIdle{30'000};
constexpr const char* kPeerGone = "thiết bị không còn trong mạng";

// A byte position a peer reports for a file: a safe integer within the file.
// Anything else (1e300, -1, 0.5) is never used to size or place a request.
std::optional<int64_t> positionIn(const json::value* v, int64_t size) {
  double d = jsNumber(v);
  if (!isSafeInteger(d) || d < 0 || d > static_cast<double>(size)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string errorText(const json::object& body) { return jsString(field(body, "error")); }

std::string statusError(const json::object& body, const std::string& peerName, int status) {
  std::string e = errorText(body);
  return !e.empty() ? e : peerName + " báo lỗi " + std::to_string(status);
}

std::string lengthError(const json::object& body, int status) {
  std::string e = errorText(body);
  return !e.empty() ? e : "Lỗi " + std::to_string(status);
}

// Why the peer did not take an offer; none when it accepted.
std::optional<SendError> offerRefusal(const PeerAnswer& ans, const std::string& name) {
  if (ans.err) return fatalError("Không kết nối được tới " + name + " (" + *ans.err + ")");
  if (ans.status != 200) return fatalError(statusError(ans.body, name, ans.status));
  const json::value* accepted = field(ans.body, "accepted");
  if (accepted && accepted->is_bool() && accepted->as_bool()) return std::nullopt;
  if (jsString(field(ans.body, "reason")) == "timeout") return fatalError(name + " không trả lời");
  SendError e = fatalError(name + " đã từ chối");
  e.declined = true;
  return e;
}

// An open file, closed on every path.
struct FileFd {
  int fd = -1;
  ~FileFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

net::IoResult countingReader::read(char* buf, size_t n) {
  net::IoResult res = r(buf, n);
  sent += static_cast<int64_t>(res.n);
  if (res.n > 0 && onBytes) onBytes(sent);
  return res;
}

std::chrono::milliseconds defaultBackoff(int failures) {
  int64_t secs = int64_t{1} << std::min(failures, 5);
  return std::chrono::milliseconds(std::min<int64_t>(secs, 30) * 1000);
}

PeerAnswer callPeer(PeerLinks* links, const Peer& peer, const std::string& method, const std::string& path,
                    const json::value* jsonBody, int fd, int64_t offset, int64_t length,
                    std::chrono::milliseconds idle, const std::function<void(int64_t)>& progress,
                    Sha256* digest, const std::string& sha256, net::ClientConn* conn) {
  PeerAnswer a;
  // A request without a file body is the same request again: made once more
  // when the kept connection turns out to have closed while idle.
  for (int round = 0;; ++round) {
    net::ClientRequest req;
    req.method = method;
    req.host = peer.IP;
    req.port = static_cast<int>(peer.Port);
    req.target = path;
    req.connectTimeout = idle;
    req.idleTimeout = idle;
    req.overallTimeout = net::Duration(0);
    // The reader lives as long as this round; Do is done with it on return.
    countingReader counter;
    if (jsonBody) {
      req.headers.set("Content-Type", "application/json");
      req.body = marshal(*jsonBody);
    } else if (fd >= 0) {
      req.headers.set("Content-Type", "application/octet-stream");
      req.bodyLength = length;
      if (!sha256.empty()) req.headers.set(kDigestHeader, sha256);
      counter.r = [fd, offset, &counter, digest](char* buf, size_t n) -> net::IoResult {
        for (;;) {
          ssize_t got = ::pread(fd, buf, n, offset + counter.sent);
          if (got >= 0) {
            if (digest) digest->update(buf, static_cast<size_t>(got));
            return {static_cast<size_t>(got), net::IoError::None};
          }
          if (errno != EINTR) return {0, net::IoError::Failed};
        }
      };
      counter.onBytes = progress;
      req.bodyReader = [&counter](char* buf, size_t n) { return counter.read(buf, n); };
    }
    auto resp = links ? links->call(peer.ID, peer.Name, std::move(req), conn) : net::Do(std::move(req), conn);
    if (!resp) {
      bool stale = resp.error().message.starts_with(net::kConnectionStale);
      if (stale && fd < 0 && round == 0) continue;
      a.err = resp.error().message;
      a.stale = stale;
      return a;
    }
    a.status = resp->status;
    // Our peers answer a few hundred bytes; a bigger answer is not one of theirs.
    auto text = resp->readAll(kMaxPeerAnswer + 1);
    if (!text) {
      a.err = text.error().message;
      return a;
    }
    if (text->size() > kMaxPeerAnswer) {
      a.err = "answer over " + std::to_string(kMaxPeerAnswer) + " bytes";
      return a;
    }
    if (auto v = parseJSON(*text); v && v->is_object()) a.body = std::move(v->as_object());
    return a;
  }
}

namespace {

// What the files of one send share: the session, the order in which files
// may start, the first error, and the bytes the peer holds or receives.
class SendRun {
 public:
  SendRun(const std::function<std::optional<Peer>()>& current, const std::vector<stageFile>& files,
          const SendOptions& opt, const std::function<void(int64_t)>& progress, std::string name,
          const std::string& session)
      : current(current),
        files(files),
        opt(opt),
        backoff(opt.backoff ? opt.backoff : defaultBackoff),
        name(std::move(name)),
        sessionQuery("session=" + encodeURIComponent(session)),
        progress_(progress),
        finished_(files.size(), false) {}

  const std::function<std::optional<Peer>()>& current;
  const std::vector<stageFile>& files;
  const SendOptions& opt;
  const std::function<std::chrono::milliseconds(int)> backoff;
  const std::string name;
  const std::string sessionQuery;

  // Sends files, one after another, until none is left or the send ended.
  void work(net::ClientConn& conn);
  // The error that ended the send; none when every file arrived.
  std::optional<SendError> result() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Whether another file's error ended the send.
  bool ended() {
    std::lock_guard lock(mu_);
    return err_.has_value();
  }
  // Waits d unless the send ends meanwhile.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return err_.has_value(); });
  }
  // A peer that keeps closing kept connections gets a connection of its own
  // for every request from then on.
  net::ClientConn* kept(net::ClientConn& conn) const { return stale_.load() < kStaleLimit ? &conn : nullptr; }
  void noteStale() { ++stale_; }
  // File i's bytes that the peer holds or is receiving now.
  void moved(size_t i, int64_t bytes) {
    std::lock_guard lock(progressMu_);
    moving_[i] = bytes;
    report();
  }

 private:
  bool lone(size_t i) const { return files[i].Size >= kLoneFileSize; }
  // Whether the next file may start now.
  bool mayStart() const {
    if (loneRunning_ || next_ - firstOpen_ >= kFilesInFlight) return false;
    return !lone(next_) || running_ == 0;
  }
  void finish(size_t i) {
    std::lock_guard lock(progressMu_);
    moving_.erase(i);
    done_ += files[i].Size;
    report();
  }
  void report() {
    if (!progress_) return;
    int64_t total = done_;
    for (const auto& [i, bytes] : moving_) total += bytes;
    progress_(total);
  }
  std::optional<SendError> sendFile(size_t i, net::ClientConn& conn);

  const std::function<void(int64_t)>& progress_;
  std::mutex mu_;  // guards the order and the error
  std::condition_variable cv_;
  size_t next_ = 0;       // the next file to start
  size_t firstOpen_ = 0;  // the first file not yet done
  size_t running_ = 0;
  bool loneRunning_ = false;
  std::vector<bool> finished_;
  std::optional<SendError> err_;
  static constexpr int kStaleLimit = 8;
  std::atomic<int> stale_{0};  // chunk requests that met a kept connection closed
  // Progress is told one total at a time, so the totals it sees follow
  // one another.
  std::mutex progressMu_;
  int64_t done_ = 0;                  // bytes of the files done
  std::map<size_t, int64_t> moving_;  // of the files under way
};

void SendRun::work(net::ClientConn& conn) {
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return err_ || next_ >= files.size() || mayStart(); });
      if (err_ || next_ >= files.size()) return;
      i = next_++;
      ++running_;
      loneRunning_ = lone(i);
    }
    std::optional<SendError> e = sendFile(i, conn);
    if (!e) finish(i);
    std::lock_guard lock(mu_);
    --running_;
    if (lone(i)) loneRunning_ = false;
    if (e) {
      if (!err_) err_ = std::move(e);
    } else {
      finished_[i] = true;
      while (firstOpen_ < files.size() && finished_[firstOpen_]) ++firstOpen_;
    }
    cv_.notify_all();
  }
}

std::optional<SendError> SendRun::sendFile(size_t i, net::ClientConn& conn) {
  const stageFile& file = files[i];
  json::object status;
  int statusCode = 200;  // of the answer status came from, for the error text
  int failures = 0;
  int stuck = 0;  // conflicts in a row that name the offset just sent from
  auto peerError = [&](int code) { return fatalError(name + " báo lỗi " + std::to_string(code)); };
  // Digest of the file's bytes [0, hashed) as read for sending.
  Sha256 digest;
  int64_t hashed = 0;
  int mismatches = 0;
  bool staleAgain = false;  // the last request failed on a kept connection gone stale

  auto start = [&]() -> std::optional<SendError> {
    std::optional<Peer> p = current();
    if (!p) return passingError(kPeerGone);
    json::value body = json::object{{"lastModified", file.MTime}};
    // Starting a file again is harmless: the receiver goes on with the
    // upload it has for this index.
    PeerAnswer a =
        callPeer(opt.links, *p, "POST", "/api/peer/uploads?index=" + std::to_string(i) + "&" + sessionQuery,
                 &body, -1, 0, 0, kStartIdle, nullptr, nullptr, "", kept(conn));
    if (a.err) return passingError(*a.err);
    if (a.status != 200) return fatalError(statusError(a.body, name, a.status));
    status = std::move(a.body);
    statusCode = a.status;
    return std::nullopt;
  };

  auto attempt = [&]() -> std::optional<SendError> {
    std::optional<Peer> p = current();
    if (!p) return passingError(kPeerGone);
    FileFd f;
    f.fd = ::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fatalError("Không đọc được " + file.Name + " (" + std::strerror(errno) + ")");
    std::optional<int64_t> pos = positionIn(field(status, "offset"), file.Size);
    if (!pos) return peerError(statusCode);
    int64_t offset = *pos;
    std::string id = jsString(field(status, "id"));
    // The digest follows the bytes from the receiver's offset on; after a
    // rewind it reads the file again up to there.
    if (hashed > offset) {
      digest.reset();
      hashed = 0;
    }
    if (Status caught = digest.updateFromFile(f.fd, hashed, offset); !caught) {
      digest.reset();
      hashed = 0;
      return fatalError("Không đọc được " + file.Name + " (" + caught.error().message + ")");
    }
    hashed = offset;
    // All but the tail streams through the digest; the tail is hashed
    // first so that its request can carry the whole file's digest.
    int64_t length = std::max<int64_t>(file.Size - offset - kDigestTail, 0);
    std::string sha256;
    if (length == 0) {
      length = file.Size - offset;
      if (Status tail = digest.updateFromFile(f.fd, offset, file.Size); !tail) {
        digest.reset();
        hashed = 0;
        return fatalError("Không đọc được " + file.Name + " (" + tail.error().message + ")");
      }
      hashed = file.Size;
      sha256 = digest.hex();
    }
    std::atomic<int64_t> fed{0};  // the request is done with it when callPeer returns
    std::function<void(int64_t)> onBytes = [this, i, &fed, offset](int64_t sent) {
      fed.store(sent);
      moved(i, offset + sent);
    };
    moved(i, offset);
    PeerAnswer a = callPeer(opt.links, *p, "POST",
                            "/api/peer/uploads/" + encodeURIComponent(id) +
                                "?offset=" + std::to_string(offset) + "&" + sessionQuery,
                            nullptr, f.fd, offset, length, kBytesIdle, onBytes,
                            sha256.empty() ? &digest : nullptr, sha256, kept(conn));
    if (sha256.empty()) hashed = offset + fed.load();
    ::close(f.fd);
    f.fd = -1;
    if (a.err) {
      staleAgain = a.stale;
      return passingError(*a.err);
    }
    if (a.status == 409 && errorText(a.body) == kDigestMismatch) {
      // The receiver got other bytes than these and dropped them: send
      // the file once more, then give up.
      if (++mismatches > 1) return fatalError(kDigestMismatch);
      status["offset"] = 0;
      return std::nullopt;
    }
    if (a.status == 409) {
      if (const json::value* o = field(a.body, "offset"); o && o->is_number()) {
        std::optional<int64_t> at = positionIn(o, file.Size);
        if (!at) return peerError(a.status);
        status["offset"] = *o;
        statusCode = a.status;
        if (*at != offset) {
          stuck = 0;
          return std::nullopt;
        }
        // Told to resume where it just tried: wait as after a failure,
        // and give up with the peer's text once it keeps saying so.
        if (++stuck >= kMaxStuckConflicts) return fatalError(lengthError(a.body, a.status));
        return passingError(lengthError(a.body, a.status));
      }
    }
    if (a.status == 404) return start();
    if (a.status == 200) {
      status = std::move(a.body);
      statusCode = a.status;
      failures = 0;
      return std::nullopt;
    }
    if (a.status >= 400 && a.status <= 499 && a.status != 408 && a.status != 429)
      return fatalError(lengthError(a.body, a.status));
    return passingError(lengthError(a.body, a.status));
  };

  // Asks the receiver where the file stands; a receiver that lost the
  // upload gets the file started again.
  auto askStatus = [&]() -> std::optional<SendError> {
    std::optional<Peer> p = current();
    if (!p) return std::nullopt;
    PeerAnswer a = callPeer(
        opt.links, *p, "GET",
        "/api/peer/uploads/" + encodeURIComponent(jsString(field(status, "id"))) + "?" + sessionQuery,
        nullptr, -1, 0, 0, kStatusIdle, nullptr, nullptr, "", kept(conn));
    if (!a.err && a.status == 200) {
      status = std::move(a.body);
      statusCode = a.status;
    } else if (!a.err && a.status == 404) {
      return start();
    }
    return std::nullopt;
  };

  // Files are under way side by side, so a receiver that restarts may be in
  // the middle of a file's start: one the connection fails for is started
  // again after the usual wait.
  for (;;) {
    auto e = start();
    if (!e) break;
    if (e->fatal || ++failures > kMaxSendFailures) return e;
    pause(backoff(failures));
    if (ended()) return SendError{};
  }
  failures = 0;
  bool retried = false;  // the status was asked at once after a stale connection
  for (;;) {
    const json::value* done = field(status, "done");
    if (done && done->is_bool() && done->as_bool()) break;
    // Another file's error ended the send: what this one says adds nothing.
    if (ended()) return SendError{};
    staleAgain = false;
    auto e = attempt();
    if (!e) {
      retried = false;
      continue;
    }
    // A kept connection that closed before any answer may have carried some
    // of the bytes or none: the receiver's offset tells where to go on, at
    // once and on a fresh connection, once.
    if (!e->fatal && staleAgain && !retried) {
      retried = true;
      noteStale();
      if (auto se = askStatus()) return se;
      // Not the status request's connection either: the bytes go on a
      // connection of their own.
      conn.reset();
      continue;
    }
    retried = false;
    ++failures;
    if (e->fatal) return e;
    if (failures > kMaxSendFailures) return e;
    pause(backoff(failures));
    if (ended()) return SendError{};
    if (auto se = askStatus()) return se;
  }
  const json::value* saved = field(status, "saved");
  if (saved && saved->is_number()) {
    std::optional<int64_t> s = positionIn(saved, file.Size);
    if (!s) return peerError(statusCode);
    if (*s != file.Size) {
      return fatalError(name + " chỉ lưu được " + std::to_string(*s) + " / " + std::to_string(file.Size) +
                        " byte của \"" + file.Name + "\"");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SendError> sendToPeer(const std::function<std::optional<Peer>()>& current, const Self& self,
                                    const std::function<void(int64_t)>& progress,
                                    const std::vector<stageFile>& files, const SendOptions& opt) {
  std::optional<Peer> peer = current();
  if (!peer) return passingError(kPeerGone);
  const std::string name = peer->Name;

  json::array offered;
  for (const auto& f : files) {
    json::object entry{{"name", f.Name}, {"size", f.Size}};
    // A receiver that knows no folders ignores it and takes the files flat.
    if (!f.Dir.empty()) entry["dir"] = f.Dir;
    offered.push_back(std::move(entry));
  }
  json::value offer = json::object{{"from", self.toJson()}, {"files", std::move(offered)}};
  // The offer opens the connection that the first files go on.
  net::ClientConn first;
  PeerAnswer ans = callPeer(opt.links, *peer, "POST", "/api/peer/offer", &offer, -1, 0, 0, kOfferIdle,
                            nullptr, nullptr, "", &first);
  if (opt.offerAnswered) opt.offerAnswered();
  if (auto refused = offerRefusal(ans, name)) return refused;

  SendRun run(current, files, opt, progress, name, jsString(field(ans.body, "session")));
  size_t helpers = std::min(files.size(), kFilesInFlight);
  std::vector<std::thread> threads;
  for (size_t t = 1; t < helpers; ++t) {
    threads.emplace_back([&run] {
      net::ClientConn conn;
      run.work(conn);
    });
  }
  run.work(first);
  for (auto& t : threads) t.join();
  return run.result();
}

std::optional<SendError> sendTextToPeer(PeerLinks* links, const Peer& peer, const Self& self,
                                        const std::string& text) {
  json::value offer = json::object{{"from", self.toJson()}, {"text", text}};
  PeerAnswer ans = callPeer(links, peer, "POST", "/api/peer/offer", &offer, -1, 0, 0, kOfferIdle);
  // An older core answers an offer without files as a malformed one; this
  // core's own refusals of a text carry their own words.
  bool older = ans.status == 404 || (ans.status == 400 && errorText(ans.body) == "Yêu cầu không hợp lệ");
  if (!ans.err && older) return fatalError(peer.Name + kNoTextSuffix);
  return offerRefusal(ans, peer.Name);
}

}  // namespace wf
