// The transport over TCP, or TLS over TCP: one worker (an event loop on a thread of its own) per
// thread, the connections dealt to them in turn as they are accepted, and the signals that stop
// it all (SIGTERM, SIGINT) or read the TLS files again (SIGHUP).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

#include "http_connection.h"
#include "peer.h"
#include "tcp_stream.h"
#include "tls_context.h"
#include "tls_handshake.h"
#include "tls_stream.h"
#include "worker.h"
#include "zopiru/server/log.h"
#include "zopiru/server/transport.h"

namespace zopiru::server {

const std::string* RequestHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (boost::beast::iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace net {
namespace {

using boost::asio::ip::tcp;

// Each socket is a descriptor: ten thousand of them need more than the usual soft limit of
// 1,024, and the hard limit is there to be used.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void run_loop(Worker& worker) {
  for (;;) {
    try {
      worker.context().run();
      return;
    } catch (const std::exception& e) {
      // A fault in one connection's handler must not take the others down with it.
      log_line(std::string("internal error in the network loop: ") + e.what());
    }
  }
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(std::vector<std::shared_ptr<Worker>> workers, tcp::acceptor acceptor,
               std::unique_ptr<TlsCredentials> tls)
      : workers_(std::move(workers)),
        acceptor_(std::move(acceptor)),
        retry_(workers_.front()->context()),
        tls_(std::move(tls)),
        port_(acceptor_.local_endpoint().port()) {
    // Caught from now on, not from run(): the program says it listens before it runs, and a
    // signal in between would otherwise end it by the system's default, with nothing closed.
    // What arrives before run() waits is kept for its first wait.
    signals_.emplace(workers_.front()->context(), SIGTERM, SIGINT);
    hangup_.emplace(workers_.front()->context(), SIGHUP);
  }

  ~TcpTransport() override {
    stop();
    // Whatever is left in the loops is never run: it lets go of the application's objects.
    for (const auto& worker : workers_) worker->abandon_all();
  }

  uint16_t port() const override { return port_; }

  void run() override {
    Worker& first = *workers_.front();
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) stop();
    });
    await_hangup();
    accept();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      threads.emplace_back([worker = workers_[i]] { run_loop(*worker); });
    }
    run_loop(first);
    for (std::thread& thread : threads) thread.join();
  }

  base::Expected<void, std::string> reload_tls() override {
    if (!tls_) return {};
    auto reloaded = tls_->reload();
    if (!reloaded) return base::unexpected(std::move(reloaded).error());
    return {};
  }

  void stop() override {
    if (stopping_.exchange(true)) return;
    boost::asio::post(workers_.front()->context(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      // Still caught, not waited for: a reload asked for while the server ends does not end it
      // before its time.
      if (hangup_) hangup_->cancel(ignored);
      if (signals_) {
        signals_->cancel(ignored);
        // A second signal, while the application closes what it holds, ends the process.
        signals_->clear(ignored);
      }
    });
    for (const auto& worker : workers_) {
      boost::asio::post(worker->context(), [w = worker.get()] { w->shut_down_all(); });
    }
  }

 private:
  // Each SIGHUP reads the TLS files again (systemctl reload, after a renewal), with one line in
  // the log whatever comes of it.
  void await_hangup() {
    hangup_->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec || stopping_) return;
      if (!tls_) {
        log_line("SIGHUP: no TLS certificate to read again");
      } else if (auto reloaded = tls_->reload()) {
        log_line("TLS certificate read again: " + tls_->files().certificate + " (" + *reloaded +
                 "); new connections use it");
      } else {
        log_line("TLS certificate not read again, the previous one stays: " + reloaded.error());
      }
      await_hangup();
    });
  }

  void start_connection(Worker& target, tcp::socket socket) {
    std::string peer = peer_address(socket);
    if (!tls_) {
      auto connection = std::make_shared<HttpConnection<TcpStream>>(
          target, TcpStream(std::move(socket)), std::move(peer));
      boost::asio::post(target.context(), [connection] { connection->start(); });
      return;
    }
    Ssl ssl = tls_->new_session();
    if (!ssl) return;  // out of memory: this client is dropped, the next may fare better
    auto handshake = std::make_shared<TlsHandshake>(
        target, TlsStream(std::move(socket), std::move(ssl)), std::move(peer));
    boost::asio::post(target.context(), [handshake] { handshake->start(); });
  }

  void accept() {
    Worker& target = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    acceptor_.async_accept(
        target.context(), [this, &target](const boost::system::error_code& ec, tcp::socket socket) {
          if (!acceptor_.is_open()) return;
          if (ec) return accept_failed(ec);
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);  // frames are gathered here, not by TCP
          start_connection(target, std::move(socket));
          accept();
        });
  }

  void accept_failed(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec != error::no_descriptors && ec != error::no_buffer_space && ec != error::no_memory &&
        ec.value() != ENFILE) {
      return accept();  // that client gave up before it was accepted
    }
    // Out of descriptors: accepting again at once would spin. Waiting lets connections end.
    log_line("cannot accept a connection: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const boost::system::error_code& wait_ec) {
      if (!wait_ec && acceptor_.is_open()) accept();
    });
  }

  std::vector<std::shared_ptr<Worker>> workers_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::optional<boost::asio::signal_set> signals_;
  std::optional<boost::asio::signal_set> hangup_;
  std::unique_ptr<TlsCredentials> tls_;
  uint16_t port_;
  std::size_t next_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace
}  // namespace net

base::Expected<std::unique_ptr<Transport>, std::string> Transport::listen(
    const TransportOptions& options, Application& application) {
  using boost::asio::ip::tcp;
  const unsigned threads =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::shared_ptr<net::Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(
        std::make_shared<net::Worker>(application, options.waits, options.behind_proxy));
  }
  std::unique_ptr<net::TlsCredentials> tls;
  if (options.tls) {
    auto loaded = net::TlsCredentials::load(*options.tls);
    if (!loaded) return base::unexpected(std::move(loaded).error());
    tls = std::move(*loaded);
  }

  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(options.host, ec);
  if (ec) return base::unexpected(std::string("not an IP address"));
  const tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(workers.front()->context());
  if (!acceptor.open(endpoint.protocol(), ec) &&
      !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
      !acceptor.bind(endpoint, ec) && !acceptor.listen(tcp::socket::max_listen_connections, ec)) {
    net::raise_descriptor_limit();
    return std::unique_ptr<Transport>(
        std::make_unique<net::TcpTransport>(std::move(workers), std::move(acceptor), std::move(tls)));
  }
  return base::unexpected(ec.message());
}

}  // namespace zopiru::server
