/*
 * Builds OpenSSL server contexts from a certificate chain file and a PEM key, and holds the
 * current one behind a mutex so that reloads and new sessions can run on different threads.
 * make_server_context checks that both files are readable, applies the protocol, suite, mode and
 * ticket settings, then loads the chain and matches the key to it. load, reload and
 * check_tls_files all go through it, so a failure at any step leaves an existing context in place.
 */
#include "tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "zopiru/base/openssl_error.h"

namespace zopiru::server {
namespace net {
namespace tls_detail {

// TLS 1.2's suites: ECDHE only, AEAD only, the fastest on most processors first. TLS 1.3's are
// all of that kind already.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kGroups = "X25519:P-256:P-384";

// An encrypted key would make OpenSSL ask for its password on the terminal: a server has none
// to give, so it fails at once instead.
int no_password(char*, int, int, void*) {
  return 0;
}

// HTTP/1.1 when the client offers it by ALPN; nothing else is spoken here.
int choose_http11(SSL*, const unsigned char** out, unsigned char* out_size,
                  const unsigned char* offered, unsigned int offered_size, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // SSL_select_next_proto looks for an entry of the server's list that the client also offered;
  // the list is in ALPN's length-prefixed form, here a single eight-byte name.
  if (SSL_select_next_proto(&chosen, out_size, kHttp11, sizeof kHttp11, offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on without ALPN rather than fail, so a client offering only
    // other protocols still connects.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

using KeyFile = base::CHandle<EVP_PKEY, EVP_PKEY_free>;

// The first private key of a PEM file; null when there is none, or it is encrypted.
KeyFile read_key(const std::string& path) {
  base::CHandle<BIO, BIO_free> file(BIO_new_file(path.c_str(), "r"));
  if (!file) return nullptr;
  return KeyFile(PEM_read_bio_PrivateKey(file.get(), nullptr, no_password, nullptr));
}

// The system's reason when a file cannot be read at all: clearer than OpenSSL's.
std::optional<std::string> unreadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // errno is read straight after fopen fails, before another call can change it.
  if (!file) return std::string(std::strerror(errno));
  std::fclose(file);
  return std::nullopt;
}

std::string reason(const char* what) {
  std::string text = base::openssl_error(what);
  // Clearing after reading keeps this failure out of the next error report on this thread.
  ERR_clear_error();
  return text;
}

}  // namespace tls_detail

base::Expected<SslContext, std::string> make_server_context(const TlsFiles& files) {
  using namespace tls_detail;
  // Errors left on this thread's queue by earlier calls would otherwise be folded into this
  // attempt's reason.
  ERR_clear_error();
  // Both files are opened before OpenSSL sees them, so a missing file is reported as its path
  // followed by the system's text.
  for (const std::string* path : {&files.certificate, &files.key}) {
    if (auto why = unreadable(*path)) return base::unexpected(*path + ": " + *why);
  }
  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return base::unexpected(reason("cannot make a TLS context"));
  SSL_CTX* ctx = context.get();
  // Only the floor is set; TLS_server_method allows versions up to 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::unexpected(reason("cannot set the TLS suites"));
  }
  // ACCEPT_MOVING_WRITE_BUFFER lets a retried write offer the same bytes from another address, and
  // PARTIAL_WRITE lets SSL_write_ex report a part taken.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // With the server cache off, resumption rests on this single ticket per handshake.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_default_passwd_cb(ctx, no_password);
  SSL_CTX_set_alpn_select_cb(ctx, choose_http11, nullptr);

  // Loaded first: the key check below reads the certificate from this context.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1) {
    return base::unexpected(reason((files.certificate + ": no certificate").c_str()));
  }
  const KeyFile key = read_key(files.key);
  if (!key) return base::unexpected(reason((files.key + ": no private key").c_str()));
  // The key is matched before it is installed, so a mismatch gets a plain message naming both
  // files.
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    // The message written here replaces OpenSSL's queued entries, which would otherwise reach the
    // next report.
    ERR_clear_error();
    return base::unexpected(files.key + ": not the key of the certificate " + files.certificate);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::unexpected(reason((files.key + ": unusable").c_str()));
  }
  return context;
}

std::string describe_certificate(SSL_CTX* context) {
  X509* certificate = SSL_CTX_get0_certificate(context);
  if (!certificate) return "no certificate";
  std::string name = "no common name";
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Only the first common name entry is used; -1 starts the search at the beginning.
  if (const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0) {
    unsigned char* text = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    // A negative size means the conversion failed, and the placeholder text stays.
    if (size >= 0) name.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(size));
    OPENSSL_free(text);
  }
  std::tm until{};
  // tm_year counts from 1900 and tm_mon from zero, hence the offsets; a date that cannot be
  // converted is left out of the text.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &until) == 1) {
    char day[40];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", until.tm_year + 1900, until.tm_mon + 1,
                  until.tm_mday);
    name += ", valid until ";
    name += day;
  }
  return name;
}

base::Expected<std::unique_ptr<TlsCredentials>, std::string> TlsCredentials::load(
    TlsFiles files) {
  // The constructor is private, so credentials exist only with a context that was built
  // successfully.
  auto context = make_server_context(files);
  if (!context) return base::unexpected(std::move(context).error());
  return std::unique_ptr<TlsCredentials>(
      new TlsCredentials(std::move(files), std::move(*context)));
}

base::Expected<std::string, std::string> TlsCredentials::reload() {
  auto context = make_server_context(files_);
  if (!context) return base::unexpected(std::move(context).error());
  // Described before the swap, while the new context is held only here.
  std::string description = describe_certificate(context->get());
  SslContext previous;  // freed outside the lock; its sessions keep it while they last
  {
    std::lock_guard lock(mutex_);
    // Only the exchange is under the lock; reading the files happens before it, so handshakes
    // begun meanwhile are not held up.
    previous = std::exchange(context_, std::move(*context));
  }
  return description;
}

Ssl TlsCredentials::new_session() {
  std::lock_guard lock(mutex_);
  // Under the same lock as reload, so the context cannot be replaced and released while SSL_new
  // uses it.
  Ssl ssl(SSL_new(context_.get()));
  // Accept state makes the first SSL_do_handshake act as the server.
  if (ssl) SSL_set_accept_state(ssl.get());
  return ssl;
}

}  // namespace net

// Builds a whole context and drops it, so a check applies exactly the rules that loading does.
std::optional<std::string> check_tls_files(const TlsFiles& files) {
  auto context = net::make_server_context(files);
  if (!context) return std::move(context).error();
  return std::nullopt;
}

}  // namespace zopiru::server
