#pragma once
// This computer's identity between cores, and TLS over our own Socket.
//
// The identity is an EC P-256 key and a self-signed certificate kept in the
// state folder (identity.key readable by the user only, identity.crt), made
// once at first start and reused for ever. Its fingerprint is the SHA-256 of
// the certificate's DER bytes, as 64 lower-case hex digits. Certificates are
// not checked against any authority: a core compares the fingerprint a peer
// presents with the one it bound to that peer's id (core/peers/bindings.h).
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

struct ssl_ctx_st;
struct x509_st;

namespace wf::net {

// The start of the error a failed handshake gives: the other side speaks no
// TLS (an older core), or not with us.
inline constexpr const char* kTlsHandshakeFailed = "tls handshake";

// The two files' names in the state folder.
inline constexpr const char* kIdentityKeyFile = "identity.key";
inline constexpr const char* kIdentityCertFile = "identity.crt";

// The TLS settings of one identity: one context for the server side and one
// for the client side, both presenting the identity's certificate and both
// asking the other side for its own (which may be missing on the server
// side: browsers and phones stay on plain HTTP and never send one).
class TlsContext {
 public:
  // Loads the identity from dir, or makes it when either file is missing.
  static Result<std::shared_ptr<TlsContext>> LoadOrCreate(const std::string& dir);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const std::string& fingerprint() const { return fp_; }
  ssl_ctx_st* server() const { return server_; }
  ssl_ctx_st* client() const { return client_; }

 private:
  TlsContext() = default;
  std::string fp_;
  ssl_ctx_st* server_ = nullptr;
  ssl_ctx_st* client_ = nullptr;
};

// True when the first bytes of a connection are a TLS handshake record
// (content type 22, version major 3); false for an HTTP request line.
bool looksLikeTls(std::string_view first);

// The fingerprint of a PEM certificate ("" when it cannot be read), and of
// a certificate in memory ("" for none).
std::string pemFingerprint(std::string_view pem);
std::string certFingerprint(x509_st* cert);

}  // namespace wf::net
