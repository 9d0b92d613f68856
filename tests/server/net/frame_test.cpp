// The frame reader alone: frames cut anywhere, what it reports and in which order, and what it
// skips after a fault.
#include <gtest/gtest.h>

#include "clients.h"
#include "ws_frame.h"

namespace zopiru::server::net {
namespace {

using net_test::client_frame;

// Each callback becomes one string, so a test compares every event and its order with a single
// vector.
struct Found final : FrameSink {
  std::vector<std::string> events;
  void text(std::string message) override { events.push_back("text " + message); }
  void ping(std::string payload) override { events.push_back("ping " + payload); }
  void pong() override { events.push_back("pong"); }
  void close_frame(uint16_t code) override { events.push_back("close " + std::to_string(code)); }
  void fault(uint16_t code) override { events.push_back("fault " + std::to_string(code)); }
};

// Feeds the stream to one reader in slices of `piece` bytes (substr shortens the last), so all
// state must carry across cuts; `max` is the message bound.
std::vector<std::string> read_in_pieces(const std::string& stream, std::size_t piece,
                                        std::size_t max = 1 << 20) {
  FrameReader reader(max);
  Found found;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.read(std::string_view(stream).substr(at, piece), found);
  }
  return found.events;
}

TEST(FrameReader, ReadsFramesCutAnywhere) {
  const std::string medium(300, 'm');   // a 16-bit length
  const std::string large(70000, 'l');  // a 64-bit length
  // A text split in two (0x01 without FIN, then continuation 0x80 with FIN) with a ping between,
  // lengths needing 16 and 64 bits, an empty pong and text, a close with code 1000 (bytes 03 E8),
  // then a text the reader must ignore.
  const std::string stream = client_frame(0x01, "hel") + client_frame(0x89, "p") +
                             client_frame(0x80, "lo") + client_frame(0x81, medium) +
                             client_frame(0x81, large) + client_frame(0x8a, "") +
                             client_frame(0x81, "") + client_frame(0x88, "\x03\xe8") +
                             client_frame(0x81, "after the close");
  // The ping comes before "text hello" because a message is reported only at its final frame.
  const std::vector<std::string> expected = {
      "ping p", "text hello", "text " + medium, "text " + large, "pong", "text ", "close 1000"};
  // Small pieces cut through heads, extended lengths and mask keys.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{4096}, stream.size()}) {
    EXPECT_EQ(read_in_pieces(stream, piece), expected) << "pieces of " << piece;
  }
}

TEST(FrameReader, KnowsWhenAMessageIsUnderWay) {
  FrameReader reader(1024);
  Found found;
  const std::string first = client_frame(0x01, "a");
  // Only the first head byte is in, yet mid_message is already true.
  reader.read(first.substr(0, 1), found);
  EXPECT_TRUE(reader.mid_message()) << "a head begun";
  reader.read(first.substr(1), found);
  EXPECT_TRUE(reader.mid_message()) << "a message with more frames to come";
  // A continuation with FIN ends the message, so mid_message turns false and the parts join as
  // "ab".
  reader.read(client_frame(0x80, "b"), found);
  EXPECT_FALSE(reader.mid_message());
  EXPECT_EQ(found.events, (std::vector<std::string>{"text ab"}));
}

TEST(FrameReader, AfterAFaultSkipsMessagesAndStillReadsTheClose) {
  // Too big: its bytes are skipped unread, and the stream stays in step.
  EXPECT_EQ(read_in_pieces(client_frame(0x81, std::string(2000, 'x')) + client_frame(0x81, "next") +
                               client_frame(0x88, "\x03\xe8"),
                           100, 1024),
            (std::vector<std::string>{"fault 1009", "close 1000"}));
  // A 1007 fault leaves the stream in step: the ping and close that follow are still reported.
  EXPECT_EQ(
      read_in_pieces(
          client_frame(0x81, "\xff") + client_frame(0x89, "p") + client_frame(0x88, "\x03\xe8"), 5),
      (std::vector<std::string>{"fault 1007", "ping p", "close 1000"}));
  // Not a frame: out of step, nothing more is read.
  EXPECT_EQ(read_in_pieces(client_frame(0x81, "x", /*masked=*/false) + client_frame(0x88, ""), 5),
            (std::vector<std::string>{"fault 1002"}));
  // A length no message can have.
  EXPECT_EQ(read_in_pieces(client_frame(0x81, "", true, uint64_t{1} << 63), 5),
            (std::vector<std::string>{"fault 1002"}));
}

// Server heads are unmasked and use the shortest length: up to 125 in 7 bits, 126 to 65535 as 126
// plus two bytes (126 gives 7E 00 7E), above that 127 plus eight bytes.
TEST(FrameHead, TakesTheShortestLength) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    const FrameHead head = frame_head(Opcode::kText, c.size);
    EXPECT_EQ(std::string(head.bytes.data(), head.size), c.head) << c.size;
  }
}

// Long ASCII runs put the other bytes before, after and between them; the failures are a lone C3
// at the end, FF, and ED followed by A0, above ED's 9F limit.
TEST(Utf8Text, ChecksEveryBytePastTheWordsOfAscii) {
  const std::string ascii(40, 'a');
  EXPECT_TRUE(is_utf8_text(ascii + "\xc3\xa9" + ascii + "\xe2\x82\xac"));
  EXPECT_TRUE(is_utf8_text("abc\xc3\xa9"));
  EXPECT_FALSE(is_utf8_text(ascii + "\xc3"));
  EXPECT_FALSE(is_utf8_text("abcdefg\xff" + ascii));
  EXPECT_FALSE(is_utf8_text(ascii + "\xed\xa0\x80" + ascii));
}

}  // namespace
}  // namespace zopiru::server::net
