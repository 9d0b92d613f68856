// WebSocket frames as the server reads and writes them: no extension (no compression, so that a
// quiet socket holds no compressor's state), frames from the client masked, frames to it not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zopiru::server::net {

// The close codes the transport sends (and 1005, "none given", which it only reports).
namespace close_code {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocol = 1002;
inline constexpr uint16_t kNone = 1005;
inline constexpr uint16_t kBadText = 1007;
inline constexpr uint16_t kPolicy = 1008;
inline constexpr uint16_t kTooBig = 1009;
}  // namespace close_code

enum class Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The head of a whole, unmasked frame of `payload_size` bytes: 2 to 10 bytes.
struct FrameHead {
  std::array<char, 10> bytes{};
  uint8_t size = 0;
};
FrameHead frame_head(Opcode opcode, std::size_t payload_size);

// A close frame's payload: the code, no reason.
std::string close_payload(uint16_t code);

// What a reader finds, in the order the client sent it.
class FrameSink {
 public:
  virtual void text(std::string message) = 0;  // a whole text message, UTF-8
  virtual void ping(std::string payload) = 0;
  virtual void pong() = 0;
  // A close frame: its code, or 1005 when it carried none. Nothing after it is read.
  virtual void close_frame(uint16_t code) = 0;
  // The client broke the protocol: the code to close with. 1002 for a frame that is not one
  // (nothing more is read: the stream is out of step), 1007 for a text that is not UTF-8, 1009
  // for a message past the bound (its bytes are skipped, unread). Messages are skipped from
  // then on; control frames are still read.
  virtual void fault(uint16_t code) = 0;

 protected:
  ~FrameSink() = default;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t message_max) : message_max_(message_max) {}

  // The next bytes of the stream, cut anywhere.
  void read(std::string_view bytes, FrameSink& sink);

  // The socket is closing: messages are skipped from now on, control frames still read.
  void skip_messages();

  // A frame, or a message in several frames, has begun and not ended.
  bool mid_message() const { return have_ > 0 || in_payload_ || in_message_; }

 private:
  std::size_t head_size() const;
  bool check_start(FrameSink& sink);
  void begin_payload(FrameSink& sink);
  void take_payload(const char* bytes, std::size_t n);
  void end_frame(FrameSink& sink);
  void end_control(FrameSink& sink);
  void fail(uint16_t code, FrameSink& sink);

  std::size_t message_max_;
  // The frame under way: its head as it arrives, then its payload.
  std::array<uint8_t, 14> head_{};
  uint8_t have_ = 0;
  bool in_payload_ = false;
  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  std::array<uint8_t, 4> mask_{};
  uint8_t mask_at_ = 0;
  uint64_t left_ = 0;
  // The message under way, over one frame or several.
  bool in_message_ = false;
  bool keep_ = false;  // a text, not skipped
  uint64_t message_size_ = 0;
  std::string message_;
  std::string control_;
  bool skipping_ = false;
  bool done_ = false;
};

// Well-formed UTF-8, read a word at a time while it is ASCII.
bool is_utf8_text(std::string_view text);

}  // namespace zopiru::server::net
