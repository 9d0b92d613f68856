// The load generator's side of the wire: a pool of network threads, each with its own event
// loop, REST calls over short HTTP/1.1 connections, and WebSocket clients that keep a reader
// running and write their frames in order.
//
// Every connection binds one of several loopback source addresses before it connects: the
// servers limit sign-ups per address, and thousands of accounts made from one address would
// hit the limit that a real crowd, coming from many addresses, never meets.
//
// A client's frames and its handler run on its own thread only; what the main thread reads of
// it is atomic.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zopiru::load {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// N threads, each running one event loop until the pool is destroyed.
class Pool {
 public:
  explicit Pool(unsigned threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  net::io_context& context(std::size_t slot) { return *contexts_[slot % contexts_.size()]; }

 private:
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Where the servers listen (instances of one service, sharing its database), and the source
// addresses to spread connections over. Account `n` talks to one instance only, always the same:
// with `pairs_within`, the two accounts of a pair (2p, 2p+1) share one, so that their envelopes
// stay on it; otherwise accounts alternate between instances, and with several every envelope
// between a pair's accounts goes from one instance to another. Its connections come from
// sources[n % size].
struct Target {
  std::vector<tcp::endpoint> servers;
  bool pairs_within = false;
  std::vector<net::ip::address_v4> sources;

  const tcp::endpoint& server(std::size_t n) const {
    return servers[(pairs_within ? n / 2 : n) % servers.size()];
  }
  const net::ip::address_v4& source(std::size_t n) const { return sources[n % sources.size()]; }
};

// A TCP connection to account `n`'s server from its source address (its port left to connect).
net::awaitable<tcp::socket> connect_from(const Target& target, std::size_t n);

struct Reply {
  unsigned status = 0;
  std::string body;
};

// One REST call, for account `n`, on a connection of its own; `body` JSON (or empty), `token` a bearer token (or
// empty). Throws boost::system::system_error when the connection fails.
net::awaitable<Reply> call(const Target& target, std::size_t n, std::string_view method,
                           std::string_view path, std::string body, std::string_view token = {});

// One account's WebSocket. `open` connects, upgrades at /ws and sends the auth frame; from then
// on every frame the server sends is given to the handler, on the client's thread, until the
// socket ends (then `ended` is true). `send` queues a text frame; frames go out in the order
// they were queued. `send` and `drop` are called on the client's own thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handler = std::function<void(Client&, std::string_view frame)>;

  Client(net::io_context& context, std::size_t index, Handler handler);

  std::size_t index() const { return index_; }
  net::io_context& context() { return context_; }
  bool ended() const { return ended_; }
  // Once ended, why: 0 when this side dropped it, the server's close code, or 1006 when the
  // connection ended without one.
  int close_code() const { return close_code_; }

  net::awaitable<void> open(const Target& target, std::string_view token);
  void send(std::string frame);
  // Ends the connection without a closing handshake, as a process that goes away would.
  void drop();

 private:
  net::awaitable<void> read_loop();
  net::awaitable<void> write_loop();

  net::io_context& context_;
  std::size_t index_;
  Handler handler_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<int> close_code_{0};
  bool dropped_ = false;
};

}  // namespace zopiru::load
