/*
 * Turns a client's WebSocket byte stream, cut anywhere, into frames reported to a FrameSink, and
 * builds the heads of frames the server writes. FrameReader::read gathers each head in pieces, has
 * check_start vet its first two bytes, lets begin_payload decode length and mask, then streams the
 * payload through take_payload, which unmasks into the message or control buffer. end_frame hands
 * a finished text (once it passes the UTF-8 check) or a control frame to the sink. Message state
 * lasts across the frames of one message, while frame state resets when each frame ends. Faults go
 * through fail, which skips later messages and, for 1002, stops all reading.
 */
#include "ws_frame.h"

#include <algorithm>
#include <cstring>

#include "zopiru/base/utf8.h"

namespace zopiru::server::net {
namespace frame_detail {

bool is_control(Opcode opcode) { return static_cast<uint8_t>(opcode) >= 8; }

// Codes a client may send (RFC 6455 7.4, with the registry's later 1012 to 1014).
bool is_sendable_code(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// XOR with the client's key, a word at a time; `at` is where in the key the bytes start.
void unmask(char* data, std::size_t n, const std::array<uint8_t, 4>& mask, uint8_t& at) {
  uint8_t key[8];
  // The key is rotated to start at `at` and repeated twice, so byte j of a word meets mask[(at +
  // j) & 3]; with at = 3 it reads 3,0,1,2,3,0,1,2. The tail's key[i & 7] lines up because i leaves
  // the loop as a multiple of 8.
  for (int k = 0; k < 8; ++k) key[k] = mask[(at + k) & 3];
  uint64_t word_key;
  std::memcpy(&word_key, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_key;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 7]);
  // The next call resumes mid-key: 5 bytes from at = 3 leave at = 0.
  at = static_cast<uint8_t>((at + n) & 3);
}

}  // namespace frame_detail

FrameHead frame_head(Opcode opcode, std::size_t payload_size) {
  FrameHead head;
  head.bytes[0] = static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  // A 125-byte payload takes 2 bytes of head. A 126-byte one takes 4 (126 and a 16-bit big-endian
  // length). A 70000-byte one takes 10 (127 and a 64-bit length). The first byte sets FIN and
  // leaves the mask bit clear.
  if (payload_size < 126) {
    head.bytes[1] = static_cast<char>(payload_size);
    head.size = 2;
  } else if (payload_size <= 0xffff) {
    head.bytes[1] = 126;
    head.bytes[2] = static_cast<char>(payload_size >> 8);
    head.bytes[3] = static_cast<char>(payload_size);
    head.size = 4;
  } else {
    head.bytes[1] = 127;
    for (int k = 0; k < 8; ++k) {
      head.bytes[2 + k] = static_cast<char>(static_cast<uint64_t>(payload_size) >> (56 - 8 * k));
    }
    head.size = 10;
  }
  return head;
}

std::string close_payload(uint16_t code) {
  // Big-endian: 1001 becomes 0x03, 0xE9.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

bool is_utf8_text(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Words without a high bit are passed whole; the byte loop then finds the first non-ASCII byte
    // and hands it to base::next_code_point, whose false rejects the text.
    for (uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080u) break;
    }
    while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i < n && !base::next_code_point(text, i)) return false;
  }
  return true;
}

void FrameReader::read(std::string_view bytes, FrameSink& sink) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  // After a close frame or a 1002 fault, the rest of the bytes are ignored.
  while (n > 0 && !done_) {
    if (!in_payload_) {
      const std::size_t need = head_size();
      const std::size_t take = std::min(need - have_, n);
      std::memcpy(head_.data() + have_, p, take);
      have_ = static_cast<uint8_t>(have_ + take);
      p += take;
      n -= take;
      // With n now 0, this ends the loop: the partial head waits in head_ for the next call.
      if (have_ < need) continue;
      if (need == 2) {
        if (!check_start(sink)) return;
        // check_start demands the mask bit, so the head is at least 6 bytes and this branch is
        // always taken.
        if (head_size() > 2) continue;  // a client's head is longer: it carries the mask
      }
      begin_payload(sink);
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(left_, n));
    take_payload(p, take);
    p += take;
    n -= take;
    left_ -= take;
    if (left_ == 0) end_frame(sink);
  }
}

void FrameReader::skip_messages() {
  skipping_ = true;
  keep_ = false;
  message_ = std::string();
}

std::size_t FrameReader::head_size() const {
  // With mask set: 0x85 gives 6 bytes, 0xFE gives 8, 0xFF gives 14.
  if (have_ < 2) return 2;
  const uint8_t len7 = head_[1] & 0x7f;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + extended + ((head_[1] & 0x80) ? 4 : 0);
}

// The first two bytes: what kind of frame, whether it may come now, whether it is masked.
bool FrameReader::check_start(FrameSink& sink) {
  const uint8_t b0 = head_[0];
  const uint8_t b1 = head_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = static_cast<Opcode>(b0 & 0x0f);
  // No extension is agreed, so the RSV bits must be 0, and every client frame must be masked.
  bool valid = (b0 & 0x70) == 0 && (b1 & 0x80) != 0;
  switch (opcode_) {
    case Opcode::kContinuation:
      valid = valid && in_message_;
      break;
    case Opcode::kText:
    case Opcode::kBinary:
      valid = valid && !in_message_;
      break;
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      // Control frames may not be fragmented and carry at most 125 bytes.
      valid = valid && fin_ && (b1 & 0x7f) <= 125;
      break;
    default:
      valid = false;
  }
  if (!valid) {
    fail(close_code::kProtocol, sink);
    return false;
  }
  return true;
}

void FrameReader::begin_payload(FrameSink& sink) {
  const uint8_t len7 = head_[1] & 0x7f;
  uint64_t length = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    length = static_cast<uint64_t>(head_[2]) << 8 | head_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (int k = 0; k < 8; ++k) length = length << 8 | head_[2 + k];
    at = 10;
    if (length >> 63) return fail(close_code::kProtocol, sink);
  }
  std::memcpy(mask_.data(), head_.data() + at, 4);
  mask_at_ = 0;
  left_ = length;
  in_payload_ = true;
  if (!frame_detail::is_control(opcode_)) {
    if (opcode_ != Opcode::kContinuation) {
      in_message_ = true;
      message_size_ = 0;
      // Binary and skipped messages are counted but not stored.
      keep_ = opcode_ == Opcode::kText && !skipping_;
    }
    // Refused from its announced size: nothing of it is kept.
    if (!skipping_ && length > message_max_ - message_size_) {
      fail(close_code::kTooBig, sink);
    } else {
      message_size_ += length;
      // A message in one frame, the usual case, is read into a string of its exact size.
      if (keep_ && fin_ && opcode_ != Opcode::kContinuation) message_.reserve(length);
    }
  }
  // An empty payload never reaches take_payload, so its frame ends here.
  if (left_ == 0) end_frame(sink);
}

void FrameReader::take_payload(const char* bytes, std::size_t n) {
  // Control payloads go to their own buffer, so a ping between the frames of a message, or one
  // while skipping, is still read.
  std::string* into = frame_detail::is_control(opcode_) ? &control_ : keep_ ? &message_ : nullptr;
  if (!into) return;
  const std::size_t old = into->size();
  into->append(bytes, n);
  frame_detail::unmask(into->data() + old, n, mask_, mask_at_);
}

void FrameReader::end_frame(FrameSink& sink) {
  in_payload_ = false;
  have_ = 0;
  if (frame_detail::is_control(opcode_)) return end_control(sink);
  if (!fin_) return;
  in_message_ = false;
  if (!keep_) return;
  keep_ = false;
  std::string message = std::move(message_);
  // A moved-from string is left unspecified, so it is reset for the next message.
  message_ = std::string();
  if (!is_utf8_text(message)) return fail(close_code::kBadText, sink);
  sink.text(std::move(message));
}

void FrameReader::end_control(FrameSink& sink) {
  std::string payload = std::move(control_);
  control_ = std::string();
  switch (opcode_) {
    case Opcode::kPing:
      return sink.ping(std::move(payload));
    case Opcode::kPong:
      return sink.pong();
    default:
      break;
  }
  done_ = true;  // a close frame is the last
  if (payload.empty()) return sink.close_frame(close_code::kNone);
  // A one-byte payload yields code 0, which is_sendable_code refuses, giving 1002.
  const uint16_t code = payload.size() < 2
                            ? 0
                            : static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                                    static_cast<uint8_t>(payload[1]));
  if (!frame_detail::is_sendable_code(code)) return fail(close_code::kProtocol, sink);
  // After the code comes the reason, which must be UTF-8.
  if (!is_utf8_text(std::string_view(payload).substr(2))) {
    return fail(close_code::kBadText, sink);
  }
  sink.close_frame(code);
}

void FrameReader::fail(uint16_t code, FrameSink& sink) {
  // After 1007 or 1009 the stream is still in step, so reading goes on.
  if (code == close_code::kProtocol) done_ = true;
  skip_messages();
  sink.fault(code);
}

}  // namespace zopiru::server::net
