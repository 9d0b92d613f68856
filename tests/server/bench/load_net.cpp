/*
 * Builds the generator's network side: a pool of single-threaded event loops, TCP connections
 * bound to an account's source address, one-shot HTTP calls and WebSocket clients. `Client::open`
 * connects, upgrades, queues the auth frame and then spawns `read_loop` on the client's context.
 * `send` queues frames and spawns `write_loop` only when no writer is running, so only one write
 * is in flight at a time. When the reader ends, it records the close code, clears the outbox and
 * sets `ended_`, which stops the writer and turns later sends into no-ops. Each spawned loop holds
 * a `shared_ptr` to its client, which keeps the client alive while it runs.
 */
#include "load_net.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

namespace zopiru::load {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::use_awaitable;

// All contexts are built before any thread starts. Each thread holds the raw pointer of its
// context, which the `unique_ptr` keeps valid for the pool's life. The work guards keep `run()`
// from returning while a loop has nothing to do.
Pool::Pool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<net::io_context>(1));
    guards_.push_back(net::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([c = context.get()] { c->run(); });
  }
}

// The guards are released and the loops stopped before joining. Without `stop`, open sockets would
// keep `run()` going and the joins would never return.
Pool::~Pool() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

net::awaitable<tcp::socket> connect_from(const Target& target, std::size_t n) {
  tcp::socket socket(co_await net::this_coro::executor);
  socket.open(tcp::v4());
  // The port is chosen at connect, for the whole address pair: thousands of connections from one
  // source address then share its ports with those to other destinations.
  const int yes = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  socket.bind(tcp::endpoint(target.source(n), 0));
  socket.set_option(tcp::no_delay(true));
  co_await socket.async_connect(target.server(n), use_awaitable);
  co_return socket;
}

// The 60-second expiry is set after `connect_from`, so it bounds the write and the read but not
// the connect. Any HTTP status is returned as it is; only connection or I/O errors throw.
// `prepare_payload` sets Content-Length, and `keep_alive(false)` with the shutdown below leaves
// one connection per call.
net::awaitable<Reply> call(const Target& target, std::size_t n, std::string_view method,
                           std::string_view path, std::string body, std::string_view token) {
  beast::tcp_stream stream(co_await connect_from(target, n));
  stream.expires_after(std::chrono::seconds(60));
  http::request<http::string_body> request{http::string_to_verb(method),
                                           std::string(path), 11};
  request.set(http::field::host, target.server(n).address().to_string());
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + std::string(token));
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.keep_alive(false);
  request.prepare_payload();
  co_await http::async_write(stream, request, use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, use_awaitable);
  beast::error_code ignored;
  // The reply is already read, so a failed shutdown changes nothing.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return Reply{response.result_int(), std::move(response.body())};
}

Client::Client(net::io_context& context, std::size_t index, Handler handler)
    : context_(context), index_(index), handler_(std::move(handler)), ws_(context) {}

// The 60-second expiry covers only the connect and the upgrade; `expires_never` then leaves timing
// to the WebSocket options. Because `send` is called from here, `open` must run on the client's
// own context.
net::awaitable<void> Client::open(const Target& target, std::string_view token) {
  beast::get_lowest_layer(ws_).socket() = co_await connect_from(target, index_);
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));
  const tcp::endpoint& server = target.server(index_);
  co_await ws_.async_handshake(server.address().to_string() + ":" + std::to_string(server.port()),
                               "/ws", use_awaitable);
  beast::get_lowest_layer(ws_).expires_never();
  // No timeout of its own on a quiet socket: the server's pings are answered by the reader.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws_.text(true);
  send(std::string(R"({"type":"auth","token":")") + std::string(token) +
       R"(","status":"online"})");
  net::co_spawn(context_, [self = shared_from_this()] { return self->read_loop(); },
                net::detached);
}

// Once the socket has ended, frames are discarded. A frame queued while a writer runs is picked up
// by that writer's loop.
void Client::send(std::string frame) {
  if (ended_) return;
  outbox_.push_back(std::move(frame));
  if (writing_) return;
  writing_ = true;
  net::co_spawn(context_, [self = shared_from_this()] { return self->write_loop(); },
                net::detached);
}

// `dropped_` is set first, so the failing `read_loop` leaves the close code at 0. Closing the
// socket makes the pending read and write complete with errors.
void Client::drop() {
  dropped_ = true;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// The front frame is popped only after its write completes, so the buffer stays valid during the
// write. On an error the loop stops with frames still queued; `read_loop` clears them when it
// ends.
net::awaitable<void> Client::write_loop() {
  try {
    while (!outbox_.empty() && !ended_) {
      co_await ws_.async_write(net::buffer(outbox_.front()), use_awaitable);
      outbox_.pop_front();
    }
  } catch (const boost::system::system_error&) {
    // The reader sees the same end and reports it.
  }
  writing_ = false;
}

// The view given to the handler points into `buffer` and is valid only during the call; `consume`
// empties the buffer for the next read.
net::awaitable<void> Client::read_loop() {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      co_await ws_.async_read(buffer, use_awaitable);
      const auto data = buffer.cdata();
      handler_(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  } catch (const boost::system::system_error&) {
  }
  // A close frame from the server leaves its code in `reason()`; an abrupt end leaves code 0
  // there, and 1006 is recorded instead.
  if (!dropped_) close_code_ = ws_.reason().code != 0 ? ws_.reason().code : 1006;
  outbox_.clear();
  ended_ = true;
}

}  // namespace zopiru::load
