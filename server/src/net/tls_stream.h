// TLS over a TCP socket, in the shape the HTTP connection and the WebSocket session read and
// write (tcp_stream.h), with OpenSSL working on the socket itself: no buffer of the stream's
// own is held while a connection waits, and OpenSSL gives its own back then
// (SSL_MODE_RELEASE_BUFFERS), so an idle socket costs its SSL and little more.
//
//   handshake(ec)             the server's side of the handshake, one step: no error once done,
//                             would_block until the peer has said more (wait_readable, again)
//   wait_readable(handler)    calls handler(error_code) once read_some (or handshake) can go on:
//                             bytes to read, or room to write what OpenSSL must send first
//   read_some(buffer, ec)     decrypts what is there, as much as fits; would_block when nothing
//                             is; fills the buffer or has found the socket empty
//   write(buffers, handler)   encrypts and writes them all, then handler(error_code, bytes)
//   shutdown_send()           a close_notify, then no more bytes from this side
//   close()                   ends it; pending waits and writes complete with an error
//
// One write at a time, as with TCP. Every operation's failure is kept: the next one reports it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "tls_context.h"

namespace zopiru::server::net {

class TlsStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using WriteHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

  // `ssl` is a fresh server session (TlsCredentials::new_session); it reads and writes the
  // socket's descriptor directly.
  TlsStream(Socket socket, Ssl ssl);
  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;

  auto executor() { return socket_.get_executor(); }

  void handshake(boost::system::error_code& ec);

  template <class Handler>
  void wait_readable(Handler&& handler) {
    if (failure_ || !ssl_) {
      // read_some reports it at once: no need to wait for the socket.
      boost::asio::post(socket_.get_executor(),
                        [handler = std::forward<Handler>(handler)]() mutable { handler({}); });
      return;
    }
    socket_.async_wait(read_wants_write_ ? Socket::wait_write : Socket::wait_read,
                       std::forward<Handler>(handler));
  }

  std::size_t read_some(std::span<char> into, boost::system::error_code& ec);

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    out_.assign(boost::asio::buffer_sequence_begin(buffers),
                boost::asio::buffer_sequence_end(buffers));
    begin_write(WriteHandler(std::forward<Handler>(handler)));
  }

  void shutdown_send();
  void close();

 private:
  // The caller's bytes still to write: out_[out_at_] from out_offset_ on, then the rest.
  void begin_write(WriteHandler handler);
  void write_more(WriteHandler handler);
  void stage();
  void fail(int ssl_error);

  Socket socket_;
  Ssl ssl_;
  boost::system::error_code failure_;  // what every operation answers once one has failed
  bool read_wants_write_ = false;      // OpenSSL must write before it reads on
  std::vector<boost::asio::const_buffer> out_;
  std::size_t out_at_ = 0;
  std::size_t out_offset_ = 0;
  std::size_t written_ = 0;  // of the caller's bytes, taken by OpenSSL
  // The caller's bytes gathered for one record: frames are small, and a record each would cost
  // a header, a tag and a system call each. Held only while a write is under way.
  std::vector<char> staged_;
  std::size_t staged_at_ = 0;  // what OpenSSL has taken of it
};

}  // namespace zopiru::server::net
