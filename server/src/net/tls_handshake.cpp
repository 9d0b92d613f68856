/*
 * Runs a TLS server handshake step by step on its worker's loop, bounded by a deadline, then hands
 * the stream to an HTTP connection. The worker tracks it from start until either handover or end,
 * and ended_ keeps end, the wake and late wait callbacks from acting twice.
 */
#include "tls_handshake.h"

#include "http_connection.h"

namespace zopiru::server::net {

TlsHandshake::TlsHandshake(Worker& worker, TlsStream stream, std::string peer)
    : worker_(worker),
      stream_(std::move(stream)),
      wake_(worker.context()),
      peer_(std::move(peer)) {}

void TlsHandshake::start() {
  worker_.track(*this);
  // A worker already stopping ends it at once, closing the stream and untracking it.
  if (worker_.stopping()) return end();
  deadline_ = Clock::now() + worker_.waits().handshake;
  wake_.at(deadline_, shared_from_this());
  step();
}

void TlsHandshake::step() {
  boost::system::error_code ec;
  stream_.handshake(ec);
  // OpenSSL needs more from the peer, or room to write; the stream's wait picks the direction it
  // asked for.
  if (ec == boost::asio::error::would_block) {
    stream_.wait_readable([self = shared_from_this()](const boost::system::error_code& wait_ec) {
      if (self->ended_) return;
      if (wait_ec) return self->end();
      self->step();
    });
    return;
  }
  if (ec) return end();
  // Done: the connection takes the stream, and with it what the client sent after its
  // handshake, read or not.
  ended_ = true;
  // Cancelled and untracked before handover, so neither the wake nor the worker's shutdown reaches
  // this object again.
  wake_.cancel();
  worker_.untrack(*this);
  auto connection =
      std::make_shared<HttpConnection<TlsStream>>(worker_, std::move(stream_), std::move(peer_));
  connection->start();
}

void TlsHandshake::on_wake() {
  if (ended_) return;
  if (Clock::now() >= deadline_) return end();  // too slow
  // A wake before the deadline sets the same deadline again.
  wake_.at(deadline_, shared_from_this());
}

void TlsHandshake::end() {
  if (ended_) return;
  ended_ = true;
  wake_.cancel();
  stream_.close();
  worker_.untrack(*this);
}

}  // namespace zopiru::server::net
