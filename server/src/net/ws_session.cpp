#include "ws_session.h"

#include <algorithm>
#include <span>

#include <boost/asio/post.hpp>

#include "tcp_stream.h"
#include "tls_stream.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::net {
namespace session_detail {

// Bytes read from one socket before the others on its thread get their turn.
inline constexpr std::size_t kReadTurn = 256 * 1024;
// One write hands the system this many buffers at most (two per frame): one system call.
inline constexpr std::size_t kWriteBuffers = 64;

}  // namespace session_detail

// ---- the application's handle

SocketHandle::SocketHandle(std::shared_ptr<Worker> worker, std::weak_ptr<SessionControl> session,
                           std::string peer)
    : worker_(std::move(worker)), session_(std::move(session)), peer_(std::move(peer)) {}

void SocketHandle::send(std::string text, std::function<void(bool)> written) {
  boost::asio::post(worker_->context(), [session = session_, text = std::move(text),
                                         written = std::move(written)]() mutable {
    if (auto s = session.lock()) {
      s->send(std::move(text), std::move(written));
    } else if (written) {
      written(false);
    }
  });
}

void SocketHandle::close(uint16_t code) {
  boost::asio::post(worker_->context(), [session = session_, code] {
    if (auto s = session.lock()) s->close(code);
  });
}

void SocketHandle::expire_after(std::chrono::milliseconds wait, uint16_t code) {
  boost::asio::post(worker_->context(), [session = session_, wait, code] {
    if (auto s = session.lock()) s->expire_after(wait, code);
  });
}

void SocketHandle::keep() {
  boost::asio::post(worker_->context(), [session = session_] {
    if (auto s = session.lock()) s->keep();
  });
}

// ---- the session

template <class Stream>
WsSession<Stream>::WsSession(Worker& worker, Stream stream)
    : worker_(worker),
      stream_(std::move(stream)),
      wake_(worker.context()),
      reader_(limits::kFrameMax) {}

template <class Stream>
void WsSession<Stream>::start(std::string handshake, const RequestHead& head, std::string early) {
  worker_.track(*this);
  Outgoing answer;
  answer.body = std::move(handshake);
  backlog_ += answer.cost();
  queue_.push_back(std::move(answer));
  ping_at_ = Clock::now() + worker_.waits().ping;
  schedule();
  // Open for the application before the client hears so: what the client sends at once finds
  // the socket known.
  events_ = worker_.application().opened(
      head, std::make_shared<SocketHandle>(worker_.shared_from_this(), this->weak_from_this(),
                                           head.peer));
  write_next();
  if (worker_.stopping()) begin_close(close_code::kGoingAway);
  if (!early.empty()) consume(early);
  read();
}

// ---- frames in

template <class Stream>
void WsSession<Stream>::read() {
  std::size_t turn = 0;
  while (phase_ != Phase::kEnded) {
    boost::system::error_code ec;
    const std::span<char> scratch = worker_.scratch();
    const std::size_t n = stream_.read_some(scratch, ec);
    if (ec == boost::asio::error::would_block) return wait();
    if (ec) return abort();  // the peer went without a close frame, or the network failed
    consume(std::string_view(scratch.data(), n));
    if (n < scratch.size() && phase_ != Phase::kEnded) {
      wait();  // all there was: a read more would only find nothing
      return;
    }
    turn += n;
    if (turn >= session_detail::kReadTurn && phase_ != Phase::kEnded) {
      boost::asio::post(worker_.context(), [self = this->shared_from_this()] {
        if (self->phase_ != Phase::kEnded) self->read();
      });
      return;
    }
  }
}

template <class Stream>
void WsSession<Stream>::wait() {
  stream_.wait_readable([self = this->shared_from_this()](const boost::system::error_code& ec) {
    if (self->phase_ == Phase::kEnded) return;
    if (ec) return self->abort();
    self->read();
  });
}

template <class Stream>
void WsSession<Stream>::consume(std::string_view bytes) {
  reader_.read(bytes, *this);
  if (phase_ != Phase::kOpen) return;
  // A message has this long from its first byte: a trickle does not renew it.
  if (!reader_.mid_message()) {
    message_at_ = kNever;
  } else if (message_at_ == kNever) {
    message_at_ = Clock::now() + worker_.waits().message;
    schedule();
  }
}

template <class Stream>
void WsSession<Stream>::text(std::string message) {
  if (phase_ == Phase::kOpen && events_) events_->text(std::move(message));
}

template <class Stream>
void WsSession<Stream>::ping(std::string payload) {
  if (phase_ != Phase::kOpen) return;
  if (pong_at_ == kNoPong) {
    pong_at_ = queue_.size();
    return queue(Opcode::kPong, std::move(payload));
  }
  // A pong still waits: it answers this ping instead, so that a client that pings and never
  // reads makes one pong, not one per ping.
  Outgoing& pong = queue_[pong_at_];
  backlog_ -= pong.cost();
  pong.head = frame_head(Opcode::kPong, payload.size());
  pong.body = std::move(payload);
  backlog_ += pong.cost();
}

template <class Stream>
void WsSession<Stream>::pong() {
  awaiting_pong_ = false;
}

template <class Stream>
void WsSession<Stream>::close_frame(uint16_t code) {
  peer_closed_ = true;
  // The client reads nothing more: what it has not been sent yet answers false.
  drop_unwritten();
  if (phase_ == Phase::kOpen) {
    begin_close(code == close_code::kNone ? close_code::kNormal : code);
  } else if (close_written_) {
    abort();  // the answer to our close frame: the handshake is over
  }
}

template <class Stream>
void WsSession<Stream>::fault(uint16_t code) {
  begin_close(code);
}

// ---- frames out

template <class Stream>
void WsSession<Stream>::send(std::string text, std::function<void(bool)> written) {
  if (phase_ == Phase::kEnded) {
    if (written) written(false);
    return;
  }
  if (phase_ == Phase::kClosing) {
    // After the close frame: answers false, after every frame queued before it.
    Outgoing late;
    late.dropped = true;
    late.written = std::move(written);
    queue_.push_back(std::move(late));
    write_next();
    return;
  }
  if (backlog_ + text.size() + sizeof(Outgoing) > limits::kSocketBacklogMax) {
    return overflow(std::move(written));
  }
  queue(Opcode::kText, std::move(text), std::move(written));
}

// The reader takes less than it is sent: its backlog goes, and the socket with it.
template <class Stream>
void WsSession<Stream>::overflow(std::function<void(bool)> written) {
  drop_unwritten();
  Outgoing refused;
  refused.dropped = true;
  refused.written = std::move(written);
  queue_.push_back(std::move(refused));
  begin_close(close_code::kPolicy);
}

template <class Stream>
void WsSession<Stream>::queue(Opcode opcode, std::string payload,
                              std::function<void(bool)> written) {
  Outgoing frame;
  frame.head = frame_head(opcode, payload.size());
  frame.body = std::move(payload);
  frame.written = std::move(written);
  frame.is_close = opcode == Opcode::kClose;
  backlog_ += frame.cost();
  queue_.push_back(std::move(frame));
  write_next();
}

template <class Stream>
void WsSession<Stream>::drop_unwritten() {
  for (std::size_t i = queue_at_; i < queue_.size(); ++i) {
    Outgoing& frame = queue_[i];
    if (frame.dropped || frame.is_close) continue;
    backlog_ -= frame.cost();
    frame.dropped = true;
    frame.head = {};
    frame.body = std::string();
  }
  pong_at_ = kNoPong;
}

template <class Stream>
void WsSession<Stream>::write_next() {
  if (!writing_.empty() || phase_ == Phase::kEnded) return;
  // Frames leave back to back: all that are queued (up to one system call's worth) at once.
  std::size_t buffers = 0;
  while (queue_at_ < queue_.size() && buffers + 2 <= session_detail::kWriteBuffers) {
    Outgoing& frame = queue_[queue_at_++];
    if (frame.dropped) {
      // Its turn in the order: everything queued before it has been answered.
      if (auto written = std::move(frame.written)) written(false);
      if (phase_ == Phase::kEnded) return;
      continue;
    }
    buffers += (frame.head.size ? 1 : 0) + (frame.body.empty() ? 0 : 1);
    writing_.push_back(std::move(frame));
  }
  if (pong_at_ != kNoPong && pong_at_ < queue_at_) pong_at_ = kNoPong;  // on its way
  if (queue_at_ == queue_.size()) {
    queue_.clear();
    queue_at_ = 0;
  } else if (queue_at_ >= 1024) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_at_));
    if (pong_at_ != kNoPong) pong_at_ -= queue_at_;
    queue_at_ = 0;
  }
  if (writing_.empty()) return release_idle_buffers();
  buffers_.clear();
  for (const Outgoing& frame : writing_) {
    if (frame.head.size) buffers_.emplace_back(frame.head.bytes.data(), frame.head.size);
    if (!frame.body.empty()) buffers_.emplace_back(frame.body.data(), frame.body.size());
  }
  stream_.write(
      std::span<const boost::asio::const_buffer>(buffers_),
      [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
        self->on_written(ec, bytes);
      });
}

template <class Stream>
void WsSession<Stream>::on_written(const boost::system::error_code& ec, std::size_t bytes) {
  for (Outgoing& frame : writing_) {
    const bool whole = bytes >= frame.size();
    bytes -= whole ? frame.size() : bytes;
    backlog_ -= frame.cost();
    if (frame.is_close && whole) close_written_ = true;
    if (frame.written) frame.written(whole);
  }
  writing_.clear();  // its room kept for the next batch
  buffers_.clear();
  if (phase_ == Phase::kEnded) return end();
  if (ec) return abort();
  if (close_written_ && peer_closed_) return abort();
  write_next();
}

template <class Stream>
void WsSession<Stream>::release_idle_buffers() {
  // A quiet socket keeps nothing of a burst it sent.
  if (queue_.capacity() > 4) queue_ = std::vector<Outgoing>();
  if (writing_.capacity() > 4) writing_ = std::vector<Outgoing>();
  if (buffers_.capacity() > 8) buffers_ = std::vector<boost::asio::const_buffer>();
}

// ---- the socket's end

template <class Stream>
void WsSession<Stream>::close(uint16_t code) {
  begin_close(code);
}

template <class Stream>
void WsSession<Stream>::begin_close(uint16_t code) {
  if (phase_ != Phase::kOpen) return;
  phase_ = Phase::kClosing;
  reader_.skip_messages();
  message_at_ = expire_at_ = kNever;
  close_at_ = Clock::now() + worker_.waits().closing;
  schedule();
  queue(Opcode::kClose, close_payload(code));
}

template <class Stream>
void WsSession<Stream>::expire_after(std::chrono::milliseconds wait, uint16_t code) {
  if (phase_ != Phase::kOpen) return;
  expire_at_ = Clock::now() + wait;
  expire_code_ = code;
  schedule();
}

template <class Stream>
void WsSession<Stream>::keep() {
  expire_at_ = kNever;
}

template <class Stream>
void WsSession<Stream>::schedule() {
  Clock::time_point next = std::min({message_at_, expire_at_, close_at_});
  if (phase_ == Phase::kOpen) next = std::min(next, ping_at_);
  wake_.at(next, this->shared_from_this());
}

template <class Stream>
void WsSession<Stream>::on_wake() {
  if (phase_ == Phase::kEnded) return;
  const auto now = Clock::now();
  if (close_at_ <= now) return abort();  // the peer never answered the close frame
  if (expire_at_ <= now) {
    expire_at_ = kNever;
    begin_close(expire_code_);
  }
  if (message_at_ <= now) {
    message_at_ = kNever;
    begin_close(close_code::kPolicy);  // a message that trickles
  }
  if (phase_ == Phase::kOpen && ping_at_ <= now) {
    if (awaiting_pong_) return abort();  // the last ping went unanswered: nobody is there
    awaiting_pong_ = true;
    ping_at_ = now + worker_.waits().ping;
    queue(Opcode::kPing, std::string());
  }
  schedule();
}

template <class Stream>
void WsSession<Stream>::abort() {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  wake_.cancel();
  stream_.close();
  if (writing_.empty()) end();  // else once the write in progress returns
}

template <class Stream>
void WsSession<Stream>::end() {
  for (std::size_t i = queue_at_; i < queue_.size(); ++i) {
    if (auto written = std::move(queue_[i].written)) written(false);
  }
  queue_ = std::vector<Outgoing>();
  writing_ = std::vector<Outgoing>();
  buffers_ = std::vector<boost::asio::const_buffer>();
  queue_at_ = 0;
  backlog_ = 0;
  worker_.untrack(*this);
  if (auto events = std::move(events_)) events->closed();
}

template <class Stream>
void WsSession<Stream>::abandon() {
  phase_ = Phase::kEnded;
  events_.reset();
  queue_ = std::vector<Outgoing>();
  writing_ = std::vector<Outgoing>();
}

template class WsSession<TcpStream>;
template class WsSession<TlsStream>;

}  // namespace zopiru::server::net
