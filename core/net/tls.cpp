#include "core/net/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>

#include "core/fsutil.h"

namespace wf::net {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string derFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

X509Ptr readCert(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return nullptr;
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

PKeyPtr readKey(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return nullptr;
  return PKeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// A new key and a certificate for it that signs itself. Nothing in it names
// this computer: peers know it by its fingerprint alone.
Status makeIdentity(PKeyPtr& key, X509Ptr& cert) {
  key.reset(EVP_EC_gen("P-256"));
  if (!key) return internalError("tls: cannot make a key");
  cert.reset(X509_new());
  if (!cert) return internalError("tls: cannot make a certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return internalError("tls: no random bytes");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!sn) return internalError("tls: cannot make a serial number");
  X509_set_serialNumber(cert.get(), sn);
  ASN1_INTEGER_free(sn);
  X509_set_version(cert.get(), 2);
  // Valid from a day back (clocks differ) for a hundred years: the identity
  // is meant to last as long as the installation.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 36500, 0, nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wayfern core"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return internalError("tls: cannot sign");
  return {};
}

Status saveIdentity(const std::string& dir, EVP_PKEY* key, X509* cert) {
  BioPtr kb(BIO_new(BIO_s_mem()));
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (!kb || !cb || PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), cert) != 1)
    return internalError("tls: cannot write the identity");
  std::string keyPem = bioText(kb.get());
  if (auto st = writeFileAtomic(joinPath(dir, kIdentityKeyFile), keyPem, 0600); !st) return st;
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return writeFileAtomic(joinPath(dir, kIdentityCertFile), bioText(cb.get()), 0644);
}

// Every certificate is taken during the handshake: there is no authority to
// check it against. Who the other side is follows from its fingerprint,
// which the caller compares with its bindings.
int acceptAny(int /*preverified*/, X509_STORE_CTX* /*ctx*/) { return 1; }

SSL_CTX* newContext(const SSL_METHOD* method, EVP_PKEY* key, X509* cert) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  // Only cores speak TLS to cores, all of this version or later.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::LoadOrCreate(const std::string& dir) {
  const std::string keyPath = joinPath(dir, kIdentityKeyFile);
  PKeyPtr key;
  X509Ptr cert;
  auto keyPem = readFile(keyPath);
  auto certPem = readFile(joinPath(dir, kIdentityCertFile));
  if (keyPem && certPem) {
    key = readKey(*keyPem);
    cert = readCert(*certPem);
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (key && cert && X509_check_private_key(cert.get(), key.get()) != 1) key.reset();
    // Copied with the folder or restored from a backup: the key is the
    // user's alone again.
    if (key) (void)::chmod(keyPath.c_str(), 0600);
  }
  if (!key || !cert) {
    if (auto st = makeIdentity(key, cert); !st) return st.takeError();
    if (auto st = saveIdentity(dir, key.get(), cert.get()); !st) return st.takeError();
  }
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->fp_ = derFingerprint(cert.get());
  t->server_ = newContext(TLS_server_method(), key.get(), cert.get());
  t->client_ = newContext(TLS_client_method(), key.get(), cert.get());
  if (t->fp_.empty() || !t->server_ || !t->client_) return internalError("tls: cannot use the identity");
  // Servers send no session tickets: every connection is one full handshake.
  SSL_CTX_set_num_tickets(t->server_, 0);
  return t;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(server_);
  SSL_CTX_free(client_);
}

bool looksLikeTls(std::string_view first) {
  if (first.empty() || static_cast<unsigned char>(first[0]) != 0x16) return false;
  return first.size() < 2 || static_cast<unsigned char>(first[1]) == 0x03;
}

std::string pemFingerprint(std::string_view pem) {
  X509Ptr c = readCert(pem);
  return c ? derFingerprint(c.get()) : std::string();
}

std::string certFingerprint(x509_st* cert) { return cert ? derFingerprint(cert) : std::string(); }

}  // namespace wf::net
