#pragma once
// Who the other cores are: this computer's identity, and the fingerprint
// each peer id was first seen with (trust on first use).
//
// A peer id is bound to the fingerprint of the certificate it first shows
// over TLS, with its name and when that was. From then on:
//  - a connection for that id with another certificate is refused both
//    ways, and the binding is marked "changed identity" (both fingerprints
//    kept) until the person removes it; a trusted binding stops being
//    trusted;
//  - the id is never spoken to, nor accepted from, in plain HTTP again.
// An id never seen with TLS (an older core) is spoken to in plain HTTP.
//
// The bindings live in "peers.json" in the state folder, replaced whole on
// every change.
//
// Threads: any. mu_ guards bindings_, plain_ and noTls_; it is released before a
// request goes out and before onChange runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/net/client.h"
#include "core/result.h"

namespace wf {

inline constexpr const char* kChangedIdentity = "Thiết bị đã đổi danh tính";
inline constexpr const char* kPlainAfterTls =
    "Thiết bị này đã từng dùng kết nối mã hoá; kết nối không mã hoá bị từ chối";

struct PeerBinding {
  std::string fp;
  std::string name;
  int64_t firstSeenMs = 0;
  bool trusted = false;
  std::string changedFp;  // the other certificate last shown for this id
};

class PeerLinks {
 public:
  PeerLinks(std::shared_ptr<const net::TlsContext> tls, std::string path, const Clock& clock,
            std::function<void()> onChange = nullptr);
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // One request to the core that claims id: over TLS with its bound
  // certificate (or any, which then becomes bound); in plain HTTP only for
  // an id never seen with TLS whose handshake fails. After a failed
  // handshake the id stays plain for kPlainRetry before TLS is tried again.
  // With conn, the request goes on the connection it keeps open when that
  // one suits (its certificate was checked when it was opened).
  Result<net::ClientResponse> call(const std::string& id, const std::string& name, net::ClientRequest req,
                                   net::ClientConn* conn = nullptr);

  // Whether an offer or upload in id's name may come over a connection
  // whose client certificate has fingerprint fp ("" for plain HTTP or no
  // certificate). A first TLS sight binds the id.
  Status admit(const std::string& id, const std::string& name, const std::string& fp);

  std::optional<PeerBinding> binding(const std::string& id) const;
  // "verified", "changed", "plain" (spoken to without TLS) or "" (not yet).
  std::string state(const std::string& id) const;
  bool trusted(const std::string& id) const;
  // False when there is no binding for id.
  bool setTrusted(const std::string& id, bool on);
  bool remove(const std::string& id);

  const std::string& ownFingerprint() const;

  static constexpr std::chrono::minutes kPlainRetry{10};

 private:
  // Compares fp with id's binding (binds it on first sight); an error for a
  // mismatch, which is then recorded.
  Status check(const std::string& id, const std::string& name, const std::string& fp);
  bool saveLocked() const;
  void changed();

  std::shared_ptr<const net::TlsContext> tls_;
  const std::string path_;
  const Clock& clock_;
  std::function<void()> onChange_;
  mutable std::mutex mu_;
  std::map<std::string, PeerBinding> bindings_;
  std::set<std::string> plain_;                    // ids spoken with in plain HTTP, either way
  std::map<std::string, Clock::TimePoint> noTls_;  // ids whose handshake failed, and when
};

}  // namespace wf
