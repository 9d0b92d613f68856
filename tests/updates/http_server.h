// A small HTTP server on the loopback interface, for the updater's tests: fixed answers by
// path, served over plain TCP or over TLS with a certificate that nothing trusts. It answers
// one connection at a time on its own thread and closes each after one answer.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zopiru::updates::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool announce_length = true;       // false: the body ends when the connection closes
  // Sends this much of the body, then nothing until the client leaves (15 s at most).
  std::optional<size_t> stall_after = std::nullopt;
  // Sends the body in chunked encoding (no length), in chunks of this size, `pause_ms` apart,
  // until it is sent or the client leaves.
  std::optional<size_t> chunk = std::nullopt;
  int pause_ms = 0;
};

class TestServer {
 public:
  // With `tls`, speaks HTTPS with a fresh self-signed certificate for 127.0.0.1.
  explicit TestServer(bool tls = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers `reply` to GET `path` from now on; any other path gets 404.
  void route(const std::string& path, Reply reply);
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(const std::string& path) const;
  // The heads of the requests received so far, as sent.
  std::vector<std::string> requests() const;
  // The certificate of a TLS server, in PEM.
  std::string certificate_pem() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  bool tls_ = false;
  SSL_CTX* ssl_ = nullptr;
  std::string certificate_pem_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zopiru::updates::testing
