// A TLS connection's first phase, on its worker's thread: the handshake, within its bound
// (TransportWaits::handshake, from the connection's start), before anything of HTTP. Once done,
// the stream goes to an HTTP connection; a client that stalls, fails or speaks something else is
// dropped without a word.
#pragma once

#include <memory>
#include <string>

#include "tls_stream.h"
#include "wake.h"
#include "worker.h"

namespace zopiru::server::net {

class TlsHandshake final : public std::enable_shared_from_this<TlsHandshake>, public Tracked {
 public:
  TlsHandshake(Worker& worker, TlsStream stream, std::string peer);

  void start();
  void shut_down() override { end(); }
  void abandon() override {}
  void on_wake();

 private:
  void step();
  void end();

  Worker& worker_;
  TlsStream stream_;
  Wake wake_;
  std::string peer_;
  Clock::time_point deadline_ = kNever;
  bool ended_ = false;
};

}  // namespace zopiru::server::net
