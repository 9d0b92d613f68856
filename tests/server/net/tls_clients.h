// TLS for the network side's tests: certificates made on the spot (a P-256 key, self-signed,
// written as PEM files), and a client that speaks TLS with the versions and suites a test
// chooses, then HTTP or WebSocket frames as RawClient does.
#pragma once

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "clients.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::net_test {

template <class T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freed<X509, X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freed<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freed<SSL, SSL_free>>;

inline PkeyPtr new_key() {
  return PkeyPtr(EVP_EC_gen("P-256"));
}

inline void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file || write(file) != 1) throw std::runtime_error("cannot write " + path.string());
  std::fclose(file);
}

inline void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  write_pem(path, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// A self-signed certificate for `common_name` (also its DNS name), valid from yesterday for a
// year, with a key of its own: `dir/<stem>.crt` and `dir/<stem>.key`.
inline TlsFiles make_certificate(const std::filesystem::path& dir, const std::string& stem,
                                 const std::string& common_name) {
  PkeyPtr key = new_key();
  X509Ptr certificate(X509_new());
  X509* x = certificate.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + common_name).c_str());
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  TlsFiles files{(dir / (stem + ".crt")).string(), (dir / (stem + ".key")).string()};
  write_pem(files.certificate, [&](FILE* f) { return PEM_write_X509(f, x); });
  write_key(files.key, key.get());
  return files;
}

// What a client offers. By default, what a current browser does: TLS 1.2 or 1.3, any suite.
struct TlsOffer {
  int min_version = TLS1_2_VERSION;
  int max_version = 0;  // 0: the highest
  std::string ciphers;  // TLS 1.2's list, as OpenSSL writes it; empty: OpenSSL's default
};

// A client that has done its handshake (or failed it: `connected()` says which). It trusts
// whatever certificate it is shown: the tests read which one it was.
class TlsClient final : public RawClient {
 public:
  explicit TlsClient(uint16_t port, const TlsOffer& offer = {}) : RawClient(port) {
    timeval wait{5, 0};  // a read that waits on a silent server gives up
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = context_.get();
    // Older versions and suites need the lowest security level to be offered at all: the test
    // is that the server refuses them, not that this client does.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, offer.min_version);
    SSL_CTX_set_max_proto_version(ctx, offer.max_version);
    if (!offer.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, offer.ciphers.c_str());
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd());
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    connected_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
    // From here, a read that finds only a record of TLS's own (a session ticket) answers at
    // once, rather than waiting for bytes that may never come.
    ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
  }

  bool connected() const { return connected_; }
  std::string version() const { return SSL_get_version(ssl_.get()); }
  std::string cipher() const { return SSL_get_cipher_name(ssl_.get()); }

  // Asks for a new handshake on this connection (TLS 1.2): whether the server went through it.
  bool renegotiate() {
    if (!connected_ || SSL_renegotiate(ssl_.get()) != 1) return false;
    for (;;) {
      const int result = SSL_do_handshake(ssl_.get());
      if (result == 1) return true;
      const int error = SSL_get_error(ssl_.get(), result);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{fd(), error == SSL_ERROR_WANT_WRITE ? short(POLLOUT) : short(POLLIN), 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
    }
  }

  // The common name of the certificate the server showed.
  std::string common_name() const {
    X509Ptr peer(SSL_get1_peer_certificate(ssl_.get()));
    if (!peer) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, name,
                              sizeof name);
    return name;
  }

 protected:
  ssize_t write_some(const char* bytes, std::size_t size) override {
    for (;;) {
      std::size_t n = 0;
      if (!connected_) return -1;
      if (SSL_write_ex(ssl_.get(), bytes, size, &n) == 1) return static_cast<ssize_t>(n);
      const int error = SSL_get_error(ssl_.get(), 0);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return -1;
      pollfd p{fd(), error == SSL_ERROR_WANT_WRITE ? short(POLLOUT) : short(POLLIN), 0};
      if (::poll(&p, 1, 5000) <= 0) return -1;  // a server that reads nothing
    }
  }
  ssize_t read_some(char* into, std::size_t size) override {
    std::size_t n = 0;
    if (!connected_) return -1;
    if (SSL_read_ex(ssl_.get(), into, size, &n) == 1) return static_cast<ssize_t>(n);
    const int error = SSL_get_error(ssl_.get(), 0);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ ? kNothingYet : -1;
  }
  bool buffered() const override { return connected_ && SSL_pending(ssl_.get()) > 0; }

 private:
  SslCtxPtr context_;
  SslPtr ssl_;
  bool connected_ = false;
};

}  // namespace zopiru::server::net_test
