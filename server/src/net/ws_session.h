// One open WebSocket, on its worker's thread: frames in (FrameReader), frames out (a queue
// written back to back, each frame's `written` answered in queue order), the pings, and every
// deadline (a message begun, `expire_after`, the close handshake).
//
// Its end, whatever the cause: the socket is closed, every frame not written answers false, in
// order, and only then does the application hear `closed`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "worker.h"
#include "wake.h"
#include "ws_frame.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::net {

// The session's side of the application's `Socket`; called on the session's thread only.
class SessionControl {
 public:
  virtual void send(std::string text, std::function<void(bool)> written) = 0;
  virtual void close(uint16_t code) = 0;
  virtual void expire_after(std::chrono::milliseconds wait, uint16_t code) = 0;
  virtual void keep() = 0;

 protected:
  ~SessionControl() = default;
};

// The application's `Socket`: each call hops to the session's thread. It holds the session
// weakly, so that an application that keeps it does not keep a closed session's socket.
class SocketHandle final : public Socket {
 public:
  SocketHandle(std::shared_ptr<Worker> worker, std::weak_ptr<SessionControl> session,
               std::string peer);
  void send(std::string text, std::function<void(bool written)> written) override;
  void close(uint16_t code) override;
  void expire_after(std::chrono::milliseconds wait, uint16_t code) override;
  void keep() override;
  const std::string& peer() const override { return peer_; }

 private:
  std::shared_ptr<Worker> worker_;
  std::weak_ptr<SessionControl> session_;
  std::string peer_;
};

template <class Stream>
class WsSession final : public std::enable_shared_from_this<WsSession<Stream>>,
                        public Tracked,
                        public SessionControl,
                        private FrameSink {
 public:
  WsSession(Worker& worker, Stream stream);

  // Writes `handshake` (the switch to the WebSocket) first, tells the application the socket is
  // open, then reads `early` (what the client sent right after its request) and what follows.
  void start(std::string handshake, const RequestHead& head, std::string early);

  void send(std::string text, std::function<void(bool)> written) override;
  void close(uint16_t code) override;
  void expire_after(std::chrono::milliseconds wait, uint16_t code) override;
  void keep() override;

  void shut_down() override { close(close_code::kGoingAway); }
  void abandon() override;
  void on_wake();

 private:
  enum class Phase : uint8_t { kOpen, kClosing, kEnded };

  struct Outgoing {
    FrameHead head;  // none for the handshake, which is sent as it is
    std::string body;
    std::function<void(bool)> written;
    bool dropped = false;  // will not be written: answers false when its turn comes
    bool is_close = false;
    std::size_t size() const { return head.size + body.size(); }  // on the wire
    std::size_t cost() const { return size() + sizeof(Outgoing); }  // in the backlog
  };

  // Frames in.
  void read();
  void wait();
  void consume(std::string_view bytes);
  void text(std::string message) override;
  void ping(std::string payload) override;
  void pong() override;
  void close_frame(uint16_t code) override;
  void fault(uint16_t code) override;

  // Frames out.
  void queue(Opcode opcode, std::string payload, std::function<void(bool)> written = {});
  void drop_unwritten();
  void overflow(std::function<void(bool)> written);
  void write_next();
  void on_written(const boost::system::error_code& ec, std::size_t bytes);
  void release_idle_buffers();

  void begin_close(uint16_t code);
  void schedule();
  void abort();
  void end();

  Worker& worker_;
  Stream stream_;
  Wake wake_;
  std::shared_ptr<SocketEvents> events_;
  FrameReader reader_;
  std::vector<Outgoing> queue_;  // from queue_at_ on: not handed to the stream yet
  std::size_t queue_at_ = 0;
  std::vector<Outgoing> writing_;  // handed to the stream, not written yet
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t backlog_ = 0;  // what queue_ and writing_ hold, their bookkeeping included
  std::size_t pong_at_ = kNoPong;  // the pong in queue_ not handed to the stream yet, if any
  static constexpr std::size_t kNoPong = static_cast<std::size_t>(-1);
  Phase phase_ = Phase::kOpen;
  bool close_written_ = false;
  bool peer_closed_ = false;
  bool awaiting_pong_ = false;
  uint16_t expire_code_ = 0;
  Clock::time_point ping_at_ = kNever;
  Clock::time_point message_at_ = kNever;
  Clock::time_point expire_at_ = kNever;
  Clock::time_point close_at_ = kNever;
};

}  // namespace zopiru::server::net
