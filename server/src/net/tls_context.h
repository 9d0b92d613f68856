// The TLS side of the transport: the OpenSSL context that new handshakes use, built from the
// certificate files with the settings every connection gets, and replaced whole when the files
// are read again. A connection's SSL keeps a reference to the context it began with, so that a
// new context never touches a connection already open; the old one goes with the last of them.
//
// The settings: TLS 1.2 and 1.3 only; for 1.2, ECDHE with AES-GCM or ChaCha20-Poly1305 alone
// (forward secrecy, authenticated encryption), in the server's order; no compression, no
// renegotiation, no early data. Resumption by one ticket per handshake, whose key lives with the
// context (a reload starts a new one); TLS 1.3 resumes with a fresh key exchange. No session
// cache on the server: a ticket carries all it needs. Buffers are given back while a connection
// waits (SSL_MODE_RELEASE_BUFFERS): an idle socket holds its SSL and little else.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "zopiru/base/c_handle.h"
#include "zopiru/base/expected.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::net {

using SslContext = base::CHandle<SSL_CTX, SSL_CTX_free>;
using Ssl = base::CHandle<SSL, SSL_free>;

// A server context for `files`, or why not (the file at fault, and OpenSSL's or the system's
// reason): a file missing or unreadable, no certificate or no key in it, an encrypted key (no
// password is ever asked), a key that is not the certificate's.
base::Expected<SslContext, std::string> make_server_context(const TlsFiles& files);

// The certificate a context serves, for the log: its subject's common name and the last day it
// is valid ("chat.example.org, valid until 2026-03-01").
std::string describe_certificate(SSL_CTX* context);

class TlsCredentials {
 public:
  static base::Expected<std::unique_ptr<TlsCredentials>, std::string> load(TlsFiles files);

  // Reads the files again. On success, sessions made from now on use them, and the answer
  // describes the new certificate; on failure, why, and nothing changes.
  base::Expected<std::string, std::string> reload();

  // A server session on the context of the moment; null when OpenSSL cannot make one.
  Ssl new_session();

  const TlsFiles& files() const { return files_; }

 private:
  TlsCredentials(TlsFiles files, SslContext context)
      : files_(std::move(files)), context_(std::move(context)) {}

  const TlsFiles files_;
  std::mutex mutex_;  // a reload on one thread, handshakes begun on another
  SslContext context_;
};

}  // namespace zopiru::server::net
