/*
 * Runs the loopback test server declared beside it. The constructor binds a free loopback port,
 * builds a TLS context with a fresh self-signed certificate when asked, and starts a thread that
 * runs serve. serve polls the listener, accepts one connection at a time and hands it to answer.
 * answer reads the request head, looks up the reply by path under the mutex, and writes it plain,
 * chunked or stalled. The mutex guards routes_, requests_ and stopping_, which the test thread and
 * the serving thread share. The destructor sets stopping_ before joining, so the waiting loops in
 * serve and answer can see it and return.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

namespace zopiru::updates::testing {

namespace {

// A P-256 key and a certificate for 127.0.0.1 signed by itself; answers the certificate in PEM.
std::string self_signed(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour before now to an hour after, so a small clock difference cannot make it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, and below the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // The context takes its own references, so freeing cert and key at the end still leaves the
  // context able to use them.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* pem = nullptr;
  // The returned pointer is into the BIO's buffer and is not terminated, so the text is built from
  // the length n and copied before BIO_free releases it.
  const long n = BIO_get_mem_data(out, &pem);
  std::string text(pem, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestServer::TestServer(bool tls) : tls_(tls) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0, left by the zero-initialised addr, lets the kernel pick a free port; getsockname then
  // reads the chosen one back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: no loopback socket");
  }
  port_ = ntohs(addr.sin_port);
  if (tls_) {
    ssl_ = SSL_CTX_new(TLS_server_method());
    certificate_pem_ = self_signed(ssl_);
  }
  // Started last, once port_, ssl_ and the certificate are set, so serve never sees them half
  // built.
  thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock because the serving thread reads it under the same lock.
    stopping_ = true;
  }
  // shutdown wakes a poll on the listener at once. The descriptor is closed only after join, so
  // serve never polls a closed descriptor.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
  if (ssl_) SSL_CTX_free(ssl_);
}

// Replaces any reply already set for path, so one route can serve different cases in turn.
void TestServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestServer::certificate_pem() const { return certificate_pem_; }

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::serve() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The 200 ms timeout bounds how long a stop waits, since the flag is checked after every wake
    // whether a connection came or not.
    poll(&p, 1, 200);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are answered one by one on this thread. Another client waits in the listen queue
    // of 16 until this one is closed.
    answer(fd);
    close(fd);
  }
}

void TestServer::answer(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(ssl_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // the client refused the certificate
      SSL_free(ssl);
      return;
    }
  }
  const auto receive = [&](char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, static_cast<size_t>(n)));
  };
  // A client that left must not end the test with SIGPIPE.
  const auto send_all = [&](const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const int n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                        : static_cast<int>(send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      // A closed or failed connection ends the write and reports false, which the chunk loop uses
      // to stop.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };

  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head. A client that closes first leaves a partial
  // head, which is still recorded and routed.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = receive(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // The path is the text between the first two spaces: "GET /body HTTP/1.1" gives "/body". A query
  // string stays in it, so routes match it literally.
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  Reply reply{404, "", {}};
  {
    std::lock_guard lock(mutex_);
    // If no blank line came, substr with npos keeps the whole partial head.
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    // Copied under the lock, so a route changed meanwhile does not affect this answer.
    if (const auto it = routes_.find(path); it != routes_.end()) reply = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& h : reply.headers) out += h + "\r\n";
  // chunk takes precedence over announce_length, and a 204 never announces a length. With neither,
  // only closing the connection marks the body's end.
  if (reply.chunk) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (reply.status != 204 && reply.announce_length) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  bool sending = send_all(out);
  // For example, 3600 bytes in chunks of 12 go out as 300 pieces, each prefixed by its size in hex
  // ("c").
  for (size_t at = 0; reply.chunk && sending && at < reply.body.size(); at += *reply.chunk) {
    const std::string piece = reply.body.substr(at, *reply.chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    sending = send_all(size + piece + "\r\n");
    {
      std::lock_guard lock(mutex_);
      // Checked after each piece, so a stop need not wait out the remaining pauses.
      if (stopping_) break;
    }
    // poll with no descriptors just sleeps for pause_ms.
    if (reply.pause_ms > 0) poll(nullptr, 0, reply.pause_ms);
  }
  if (reply.chunk) {
    // The zero-size chunk ends the body. It is skipped once the client has gone.
    if (sending) send_all("0\r\n\r\n");
  } else {
    // A stall_after larger than the body sends the whole body, since substr stops at the end.
    send_all(reply.stall_after ? reply.body.substr(0, *reply.stall_after) : reply.body);
  }
  // Held open and silent until the client gives up, for 15 s at most (a client that never
  // gives up then sees the connection close); a stop ends it within the poll's period.
  for (int waited = 0; reply.stall_after && waited < 75; ++waited) {
    pollfd p{fd, POLLIN, 0};
    // Any event on the socket, data or the client closing, ends the wait.
    if (poll(&p, 1, 200) > 0) break;
    std::lock_guard lock(mutex_);
    if (stopping_) break;
  }
  if (ssl) {
    // Sends the TLS close notice before freeing. The socket itself is closed by serve after answer
    // returns.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace zopiru::updates::testing
