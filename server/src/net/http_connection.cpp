#include "http_connection.h"

#include <array>
#include <atomic>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http_wire.h"
#include "tcp_stream.h"
#include "tls_stream.h"
#include "ws_session.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::net {
namespace connection_detail {

namespace http = boost::beast::http;

// Bytes read from one connection before the others on its thread get their turn.
inline constexpr std::size_t kReadTurn = 256 * 1024;

// The `Respond` of one request. Answering twice answers once; never answering (the application
// dropped it) answers 500, so that the connection does not wait for ever.
template <class Stream>
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<Worker> worker, std::shared_ptr<HttpConnection<Stream>> connection)
      : worker_(std::move(worker)), connection_(std::move(connection)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  ~PendingAnswer() {
    if (!answered_.exchange(true)) deliver(error_answer(500, kInternalErrorText));
  }

  void answer(Response response) {
    if (!answered_.exchange(true)) deliver(std::move(response));
  }

 private:
  void deliver(Response response) {
    boost::asio::post(worker_->context(), [connection = std::move(connection_),
                                           response = std::move(response)]() mutable {
      connection->respond(std::move(response));
    });
  }

  std::shared_ptr<Worker> worker_;
  std::shared_ptr<HttpConnection<Stream>> connection_;
  std::atomic<bool> answered_{false};
};

}  // namespace connection_detail

template <class Stream>
HttpConnection<Stream>::HttpConnection(Worker& worker, Stream stream, std::string peer)
    : worker_(worker),
      stream_(std::move(stream)),
      wake_(worker.context()),
      peer_(std::move(peer)) {}

template <class Stream>
void HttpConnection<Stream>::start() {
  worker_.track(*this);
  if (worker_.stopping()) return end();
  next_request();
}

template <class Stream>
bool HttpConnection<Stream>::reading() const {
  return phase_ == Phase::kIdle || phase_ == Phase::kHead || phase_ == Phase::kBody ||
         phase_ == Phase::kLingering;
}

template <class Stream>
void HttpConnection<Stream>::next_request() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits::kHeadMax));
  // The body's bound is the application's, known once it has seen the head.
  parser_->body_limit(boost::none);
  parser_->eager(false);
  keep_alive_ = head_request_ = false;  // known again once its head is read
  head_size_ = 0;
  phase_ = Phase::kIdle;
  deadline(worker_.waits().idle);
  if (!pending_.empty()) {
    // The next request came with the last one.
    std::string bytes = std::move(pending_);
    pending_ = std::string();
    consume(bytes);
  }
  if (reading()) read();
}

template <class Stream>
void HttpConnection<Stream>::read() {
  std::size_t turn = 0;
  while (reading()) {
    boost::system::error_code ec;
    const std::span<char> scratch = worker_.scratch();
    const std::size_t n = stream_.read_some(scratch, ec);
    if (ec == boost::asio::error::would_block) return wait();
    if (ec) return end();  // the client is gone: nobody to answer
    consume(std::string_view(scratch.data(), n));
    if (n < scratch.size() && reading()) return wait();  // all there was
    turn += n;
    if (turn >= connection_detail::kReadTurn && reading()) {
      boost::asio::post(worker_.context(), [self = this->shared_from_this()] {
        if (self->reading()) self->read();
      });
      return;
    }
  }
}

template <class Stream>
void HttpConnection<Stream>::wait() {
  stream_.wait_readable([self = this->shared_from_this()](const boost::system::error_code& ec) {
    if (!self->reading()) return;
    if (ec) return self->end();
    self->read();
  });
}

template <class Stream>
void HttpConnection<Stream>::consume(std::string_view bytes) {
  if (phase_ == Phase::kLingering) return;  // what the client still sends is not read
  if (phase_ == Phase::kIdle) {
    // The head has its own bound from its first byte.
    phase_ = Phase::kHead;
    deadline(worker_.waits().head);
  }
  if (pending_.empty()) {
    const std::size_t used = parse(bytes);
    if (phase_ != Phase::kEnded && used < bytes.size()) pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    const std::size_t used = parse(pending_);
    if (phase_ == Phase::kEnded) {
      pending_ = std::string();  // ended, or handed to a WebSocket with the rest
    } else {
      pending_.erase(0, used);
    }
  }
}

// Feeds the parser what it can take; answers how much it took.
template <class Stream>
std::size_t HttpConnection<Stream>::parse(std::string_view bytes) {
  namespace http = boost::beast::http;
  std::size_t used = 0;
  while ((phase_ == Phase::kHead || phase_ == Phase::kBody) && used < bytes.size()) {
    boost::system::error_code ec;
    const std::size_t took =
        parser_->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += took;
    // The parser bounds the request line and the headers each on its own: the head's bound is
    // on both together.
    if (phase_ == Phase::kHead) head_size_ += took;
    if (ec == http::error::need_more) {
      // What waits for its end is bounded too: a head, or a chunk's size line.
      if (phase_ == Phase::kHead && head_size_ + (bytes.size() - used) >= limits::kHeadMax) {
        refuse(431, kHeadTooLargeText);
      } else if (bytes.size() - used >= limits::kHeadMax) {
        refuse(400, kBadRequestText);
      }
      break;
    }
    if (ec == http::error::header_limit ||
        (!ec && phase_ == Phase::kHead && head_size_ > limits::kHeadMax)) {
      refuse(431, kHeadTooLargeText);
    } else if (ec == http::error::body_limit) {
      answer(std::move(too_large_), true);
    } else if (ec) {
      refuse(400, kBadRequestText);
    } else if (phase_ == Phase::kHead && parser_->is_header_done()) {
      on_head(bytes.substr(used));
      if (phase_ == Phase::kEnded) return bytes.size();  // handed over to a WebSocket, or ended
    } else if (phase_ == Phase::kBody && parser_->is_done()) {
      on_body();
    }
  }
  return used;
}

template <class Stream>
void HttpConnection<Stream>::on_head(std::string_view rest) {
  const auto& message = parser_->get();
  head_ = request_head(message, peer_, worker_.behind_proxy());
  keep_alive_ = parser_->keep_alive();
  head_request_ = head_.method == "HEAD";
  if (head_.target.empty() || head_.target.front() != '/') return refuse(400, kBadRequestText);
  if (boost::beast::websocket::is_upgrade(message)) return upgrade(rest);

  const bool has_body = !parser_->is_done();
  Plan plan = worker_.application().plan(head_);
  if (auto* response = std::get_if<Response>(&plan)) {
    // A body left unread cannot be told from the next request: the connection ends.
    return answer(std::move(*response), has_body);
  }
  ReadBody& read_body = std::get<ReadBody>(plan);
  if (!has_body) return on_body();
  const auto length = parser_->content_length();
  if (length && *length > read_body.max_bytes) return answer(std::move(read_body.too_large), true);
  too_large_ = std::move(read_body.too_large);
  parser_->body_limit(read_body.max_bytes);  // a body in chunks is counted as it comes
  parser_->eager(true);
  phase_ = Phase::kBody;
  deadline(worker_.waits().body);
}

template <class Stream>
void HttpConnection<Stream>::upgrade(std::string_view rest) {
  std::optional<Response> refusal = check_upgrade(head_);
  if (!refusal) refusal = worker_.application().upgrade(head_);
  if (refusal) return answer(std::move(*refusal), true);

  // The socket moves to its session; this connection ends without closing it.
  phase_ = Phase::kEnded;
  wake_.cancel();
  worker_.untrack(*this);
  auto session = std::make_shared<WsSession<Stream>>(worker_, std::move(stream_));
  session->start(switching_answer(head_), head_, std::string(rest));
  parser_.reset();
}

template <class Stream>
void HttpConnection<Stream>::on_body() {
  phase_ = Phase::kHandling;
  deadline_ = kNever;  // the application answers in its own time
  Request request{std::move(head_), std::move(parser_->get().body())};
  auto pending = std::make_shared<connection_detail::PendingAnswer<Stream>>(
      worker_.shared_from_this(), this->shared_from_this());
  worker_.application().handle(
      std::move(request), [pending](Response response) { pending->answer(std::move(response)); });
}

template <class Stream>
void HttpConnection<Stream>::respond(Response response) {
  if (phase_ != Phase::kHandling) return;
  answer(std::move(response), false);
}

template <class Stream>
void HttpConnection<Stream>::refuse(int status, std::string_view text) {
  keep_alive_ = false;
  answer(error_answer(status, text), true);
}

template <class Stream>
void HttpConnection<Stream>::answer(Response response, bool close) {
  close_after_ = close || response.close || !keep_alive_ || worker_.stopping();
  AnswerFrame frame;
  frame.date = worker_.http_date();
  frame.close = close_after_;
  frame.keep_alive = std::chrono::duration_cast<std::chrono::seconds>(worker_.waits().idle);
  frame.head_request = head_request_;
  bool send_body = false;
  out_head_ = answer_head(response, frame, send_body);
  out_body_ = send_body ? std::move(response.body) : std::string();
  phase_ = Phase::kAnswering;
  deadline(worker_.waits().answer);
  const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(out_head_),
                                                         boost::asio::buffer(out_body_)};
  stream_.write(buffers, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                           std::size_t) { self->on_answered(ec); });
}

template <class Stream>
void HttpConnection<Stream>::on_answered(const boost::system::error_code& ec) {
  if (phase_ != Phase::kAnswering) return;
  if (ec) return end();
  out_head_ = std::string();
  out_body_ = std::string();
  if (close_after_) return linger();
  next_request();
}

// The last answer is out; the client may still be sending what was not read (a body refused
// as too large). Closing on unread bytes would reset the connection, and the client could lose
// the answer: its side is drained, unread, until it closes or the wait ends.
template <class Stream>
void HttpConnection<Stream>::linger() {
  phase_ = Phase::kLingering;
  parser_.reset();
  pending_ = std::string();
  stream_.shutdown_send();
  deadline(worker_.waits().closing);
  read();
}

template <class Stream>
void HttpConnection<Stream>::deadline(std::chrono::milliseconds wait) {
  deadline_ = Clock::now() + wait;
  wake_.at(deadline_, this->shared_from_this());
}

template <class Stream>
void HttpConnection<Stream>::on_wake() {
  if (phase_ == Phase::kEnded || deadline_ == kNever) return;
  if (Clock::now() >= deadline_) return end();  // too slow, whatever it was doing
  wake_.at(deadline_, this->shared_from_this());
}

template <class Stream>
void HttpConnection<Stream>::end() {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  wake_.cancel();
  stream_.close();
  worker_.untrack(*this);
  parser_.reset();
  pending_ = std::string();
}

template class HttpConnection<TcpStream>;
template class HttpConnection<TlsStream>;

}  // namespace zopiru::server::net
