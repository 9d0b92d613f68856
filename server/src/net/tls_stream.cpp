#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <boost/asio/error.hpp>

namespace zopiru::server::net {
namespace stream_detail {

// One record's worth of plaintext: the most that one SSL_write puts in one record.
constexpr std::size_t kRecord = 16 * 1024;

// OpenSSL's own socket BIO writes with write(2): a peer gone would raise SIGPIPE, which ends a
// process that does not ignore it. This one sends with MSG_NOSIGNAL, as Asio does for TCP, and
// is otherwise the same: the socket's descriptor, non-blocking, read and written in place.
int descriptor(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(descriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(descriptor(bio), data, static_cast<std::size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long socket_control(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zopiru socket");
    if (m) {
      BIO_meth_set_write(m, socket_write);
      BIO_meth_set_read(m, socket_read);
      BIO_meth_set_ctrl(m, socket_control);
    }
    return m;
  }();
  return method;
}

bool wants_io(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

}  // namespace stream_detail

TlsStream::TlsStream(Socket socket, Ssl ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO_METHOD* method = stream_detail::socket_method();
  BIO* bio = method && ssl_ ? BIO_new(method) : nullptr;
  if (!bio) {
    failure_ = boost::asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns it from here
}

void TlsStream::fail(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    failure_ = boost::asio::error::eof;  // the peer's close_notify
  } else if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
    failure_ = boost::system::error_code(errno, boost::system::system_category());
  } else if (ssl_error == SSL_ERROR_SYSCALL) {
    failure_ = boost::asio::error::eof;  // the connection ended without a close_notify
  } else {
    failure_ = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }
  // The thread's error queue is shared by every connection on it: what failed here must not
  // answer for the next one's SSL_get_error.
  ERR_clear_error();
}

void TlsStream::handshake(boost::system::error_code& ec) {
  ec = {};
  if (!ssl_) ec = boost::asio::error::bad_descriptor;
  if (failure_) ec = failure_;
  if (ec) return;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return;
  const int error = SSL_get_error(ssl_.get(), result);
  if (stream_detail::wants_io(error)) {
    read_wants_write_ = error == SSL_ERROR_WANT_WRITE;
    ec = boost::asio::error::would_block;
    return;
  }
  fail(error);
  ec = failure_;
}

std::size_t TlsStream::read_some(std::span<char> into, boost::system::error_code& ec) {
  ec = {};
  if (!ssl_) ec = boost::asio::error::bad_descriptor;
  if (failure_) ec = failure_;
  if (ec) return 0;
  read_wants_write_ = false;
  // One SSL_read gives one record at most: read on until the buffer is full or OpenSSL has
  // found the socket empty, so that a shorter answer means there is nothing left to read.
  std::size_t total = 0;
  while (total < into.size()) {
    std::size_t n = 0;
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(ssl_.get(), into.data() + total, into.size() - total, &n) == 1) {
      total += n;
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), 0);
    if (stream_detail::wants_io(error)) {
      read_wants_write_ = error == SSL_ERROR_WANT_WRITE;
      if (total == 0) ec = boost::asio::error::would_block;
      return total;
    }
    fail(error);
    if (total == 0) ec = failure_;  // else at the next read
    return total;
  }
  return total;
}

void TlsStream::begin_write(WriteHandler handler) {
  out_at_ = out_offset_ = written_ = staged_at_ = 0;
  staged_.clear();
  write_more(std::move(handler));
}

void TlsStream::stage() {
  std::size_t left = 0;
  for (std::size_t i = out_at_; i < out_.size() && left < stream_detail::kRecord; ++i) {
    left += out_[i].size() - (i == out_at_ ? out_offset_ : 0);
  }
  staged_.clear();
  staged_.reserve(std::min(left, stream_detail::kRecord));
  staged_at_ = 0;
  while (out_at_ < out_.size() && staged_.size() < stream_detail::kRecord) {
    const auto* bytes = static_cast<const char*>(out_[out_at_].data());
    const std::size_t take =
        std::min(out_[out_at_].size() - out_offset_, stream_detail::kRecord - staged_.size());
    staged_.insert(staged_.end(), bytes + out_offset_, bytes + out_offset_ + take);
    out_offset_ += take;
    if (out_offset_ == out_[out_at_].size()) {
      ++out_at_;
      out_offset_ = 0;
    }
  }
}

void TlsStream::write_more(WriteHandler handler) {
  boost::system::error_code ec;
  for (;;) {
    if (!ssl_) ec = boost::asio::error::bad_descriptor;
    if (failure_) ec = failure_;
    if (ec) break;
    if (staged_at_ == staged_.size()) {
      stage();
      if (staged_.empty()) break;  // all written
    }
    std::size_t n = 0;
    ERR_clear_error();
    errno = 0;
    // After a wait, the same bytes again: OpenSSL asks for them, at the same address or not.
    if (SSL_write_ex(ssl_.get(), staged_.data() + staged_at_, staged_.size() - staged_at_, &n) ==
        1) {
      staged_at_ += n;
      written_ += n;
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), 0);
    if (stream_detail::wants_io(error)) {
      const auto wait = error == SSL_ERROR_WANT_WRITE ? Socket::wait_write : Socket::wait_read;
      // The wait holds the handler, and the handler its connection (this stream's owner).
      socket_.async_wait(wait, [this, handler = std::move(handler)](
                                   const boost::system::error_code& wait_ec) mutable {
        if (wait_ec && !failure_) failure_ = wait_ec;  // closed meanwhile
        write_more(std::move(handler));
      });
      return;
    }
    fail(error);
  }
  out_.clear();
  std::vector<char>().swap(staged_);  // an idle connection keeps no buffer
  staged_at_ = 0;
  boost::asio::post(socket_.get_executor(),
                    [handler = std::move(handler), ec, written = written_] { handler(ec, written); });
}

void TlsStream::shutdown_send() {
  if (ssl_ && !failure_ && SSL_is_init_finished(ssl_.get()) &&
      !(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // the close_notify, if the socket takes it now
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void TlsStream::close() {
  if (ssl_ && out_.empty() && !failure_ && SSL_is_init_finished(ssl_.get()) &&
      !(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  // The SSL goes with the descriptor: the number may soon name another connection's socket.
  ssl_.reset();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace zopiru::server::net
