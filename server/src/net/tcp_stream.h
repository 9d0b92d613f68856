// The byte stream under a connection, as the HTTP connection and the WebSocket session use it.
// They are written against this shape, not against a TCP socket, so that another stream (TLS)
// takes its place without touching them:
//   wait_readable(handler)    calls handler(error_code) once bytes (or the end) can be read
//   read_some(buffer, ec)     reads what is there without waiting; would_block when nothing
//   write(buffers, handler)   writes them all, then handler(error_code, bytes written)
//   shutdown_send()           no more bytes from this side (the peer reads the end)
//   close()                   ends it; pending waits and writes complete with an error
//   executor()
// A wait may follow a read that found less than it could take, without reading until nothing
// is left: Asio sets a wait on a socket again through the system (EPOLL_CTL_MOD), which reports
// bytes already there as well as new ones. A connection thus costs one read per arrival and
// holds no buffer while it waits.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace zopiru::server::net {

class TcpStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit TcpStream(Socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  auto executor() { return socket_.get_executor(); }

  template <class Handler>
  void wait_readable(Handler&& handler) {
    socket_.async_wait(Socket::wait_read, std::forward<Handler>(handler));
  }

  std::size_t read_some(std::span<char> into, boost::system::error_code& ec) {
    return socket_.read_some(boost::asio::buffer(into.data(), into.size()), ec);
  }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    boost::asio::async_write(socket_, buffers, std::forward<Handler>(handler));
  }

  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

}  // namespace zopiru::server::net
