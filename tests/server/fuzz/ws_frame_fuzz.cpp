// The WebSocket frame reader given a client's stream of arbitrary bytes, cut at arbitrary
// points, as the session feeds it. Input: [cuts][bound][skip] then the stream. `cuts` chooses
// how the stream is cut, `bound` a message bound for a second reader beside the server's own
// (1 MiB), `skip` where the session would start to close (skip_messages), 255 for never.
//
// Each reader's findings must be those of a reading of the whole stream at once, frame by frame
// (below), and must keep the rules on their own: a client's frame unmasked is a fault, a
// control frame is never over 125 bytes nor fragmented, a text is never over the bound and is
// well-formed UTF-8 (checked here against RFC 3629's table, not the server's decoder), nothing
// follows a close frame or a fault 1002.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pieces.h"
#include "ws_frame.h"
#include "zopiru/server/limits.h"

namespace ws_frame_fuzz {

using namespace zopiru::server::net;

struct Found final : FrameSink {
  std::vector<std::string> events;
  void text(std::string message) override { events.push_back("text " + message); }
  void ping(std::string payload) override { events.push_back("ping " + payload); }
  void pong() override { events.push_back("pong"); }
  void close_frame(uint16_t code) override { events.push_back("close " + std::to_string(code)); }
  void fault(uint16_t code) override { events.push_back("fault " + std::to_string(code)); }
};

// RFC 3629, section 4: the second byte's range depends on the first; the rest are 80..BF.
bool well_formed_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    std::size_t len = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (b <= 0x7f) {
      len = 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b == 0xe0) {
      len = 3, lo = 0xa0;
    } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
      len = 3;
    } else if (b == 0xed) {
      len = 3, hi = 0x9f;
    } else if (b == 0xf0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xf1 && b <= 0xf3) {
      len = 4;
    } else if (b == 0xf4) {
      len = 4, hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return false;
    }
    i += len;
  }
  return true;
}

bool sendable_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

struct Reading {
  std::vector<std::string> events;
  bool mid_message = false;  // meaningful while the stream is still read
  bool ended = false;        // a close frame or a fault 1002: nothing more is read
};

// The whole stream read frame by frame. Where the session starts to close (`skip_at` bytes
// in), messages are skipped from then on: a decision taken once `p` bytes are in is taken
// after it when p > skip_at.
Reading read_whole(std::string_view s, std::size_t bound, std::optional<std::size_t> skip_at) {
  Reading r;
  bool in_message = false, keep = false, skipping = false;
  uint64_t message_size = 0;
  std::string message;
  const auto skip = [&] {
    skipping = true;
    keep = false;
    message.clear();
  };
  const auto at = [&](std::size_t p) {
    if (skip_at && p > *skip_at && !skipping) skip();
  };
  const auto fault = [&](uint16_t code) {
    r.events.push_back("fault " + std::to_string(code));
    skip();
    if (code == 1002) r.ended = true;
  };
  if (skip_at && *skip_at == 0) skip();
  std::size_t pos = 0;
  bool frame_begun = false;
  while (!r.ended && pos < s.size()) {
    if (s.size() - pos < 2) {
      frame_begun = true;
      break;
    }
    const auto b0 = static_cast<uint8_t>(s[pos]);
    const auto b1 = static_cast<uint8_t>(s[pos + 1]);
    at(pos + 2);
    const bool fin = b0 & 0x80, masked = b1 & 0x80;
    const int opcode = b0 & 0x0f;
    const bool control = opcode >= 8;
    const unsigned len7 = b1 & 0x7f;
    bool valid = (b0 & 0x70) == 0 && masked;
    if (opcode == 0) {
      valid = valid && in_message;
    } else if (opcode == 1 || opcode == 2) {
      valid = valid && !in_message;
    } else if (opcode >= 8 && opcode <= 10) {
      valid = valid && fin && len7 <= 125;
    } else {
      valid = false;
    }
    if (!valid) {
      fault(1002);
      break;
    }
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t payload_at = pos + 2 + extended + 4;
    if (s.size() < payload_at) {
      frame_begun = true;
      break;
    }
    at(payload_at);
    uint64_t length = len7;
    if (extended) {
      length = 0;
      for (std::size_t k = 0; k < extended; ++k) {
        length = length << 8 | static_cast<uint8_t>(s[pos + 2 + k]);
      }
    }
    if (length >> 63) {
      fault(1002);
      break;
    }
    if (!control) {
      if (opcode != 0) {
        in_message = true;
        message_size = 0;
        keep = opcode == 1 && !skipping;
      }
      if (!skipping && length > bound - message_size) {
        fault(1009);
      } else {
        message_size += length;
      }
    }
    if (length > s.size() - payload_at) {
      frame_begun = true;  // its payload not all there: nothing is decided on it yet
      break;
    }
    std::string payload(s.substr(payload_at, length));
    for (std::size_t k = 0; k < payload.size(); ++k) {
      payload[k] = static_cast<char>(payload[k] ^ s[pos + 2 + extended + (k & 3)]);
    }
    pos = payload_at + length;
    at(pos);
    if (opcode == 9) {
      r.events.push_back("ping " + payload);
    } else if (opcode == 10) {
      r.events.push_back("pong");
    } else if (opcode == 8) {
      r.ended = true;
      if (payload.empty()) {
        r.events.push_back("close 1005");
        break;
      }
      const uint16_t code = payload.size() < 2 ? 0
                                               : static_cast<uint16_t>(
                                                     static_cast<uint8_t>(payload[0]) << 8 |
                                                     static_cast<uint8_t>(payload[1]));
      if (!sendable_close_code(code)) {
        fault(1002);
      } else if (!well_formed_utf8(std::string_view(payload).substr(2))) {
        fault(1007);
      } else {
        r.events.push_back("close " + std::to_string(code));
      }
      break;
    } else {
      if (keep) message += payload;
      if (fin) {
        in_message = false;
        if (keep) {
          keep = false;
          if (well_formed_utf8(message)) {
            r.events.push_back("text " + message);
          } else {
            fault(1007);
          }
          message.clear();
        }
      }
    }
  }
  r.mid_message = frame_begun || in_message;
  return r;
}

// The stream in pieces (pieces.h), skip_messages called between two pieces where asked.
Reading read_in_pieces(std::string_view s, std::size_t bound, uint8_t cuts,
                       std::optional<std::size_t> skip_at) {
  zopiru::server::fuzz::Pieces pieces(cuts);
  FrameReader reader(bound);
  Found found;
  if (skip_at && *skip_at == 0) reader.skip_messages();
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t piece = pieces.next(s.substr(pos));
    if (skip_at && *skip_at > pos) piece = std::min(piece, *skip_at - pos);
    reader.read(s.substr(pos, piece), found);
    pos += piece;
    if (skip_at && pos == *skip_at) reader.skip_messages();
  }
  return {std::move(found.events), reader.mid_message(), false};
}

void check(std::string_view stream, std::size_t bound, uint8_t cuts,
           std::optional<std::size_t> skip_at) {
  const Reading got = read_in_pieces(stream, bound, cuts, skip_at);
  const Reading whole = read_whole(stream, bound, skip_at);
  if (got.events != whole.events) abort();
  if (!whole.ended && got.mid_message != whole.mid_message) abort();
  bool over = false;
  for (const std::string& event : got.events) {
    if (over) abort();  // nothing after a close frame or a fault 1002
    const std::string_view e(event);
    if (e.starts_with("text ")) {
      if (e.size() - 5 > bound || !well_formed_utf8(e.substr(5))) abort();
    } else if (e.starts_with("ping ")) {
      if (e.size() - 5 > 125) abort();
    } else if (e.starts_with("close ") || e == "fault 1002") {
      over = true;
    }
  }
}

}  // namespace ws_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::optional<std::size_t> skip_at;
  if (data[2] != 255) skip_at = stream.size() * data[2] / 254;
  ws_frame_fuzz::check(stream, zopiru::server::limits::kFrameMax, data[0], skip_at);
  ws_frame_fuzz::check(stream, data[1], data[0], skip_at);
  return 0;
}
