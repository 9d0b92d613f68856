// The WebSocket over the transport: the upgrade, whole texts in order, the close codes of what a
// client may not send, the pings, the backlog of a slow reader, the application's close and
// deadline, and the transport's stop.
#include <gtest/gtest.h>

#include <csignal>

#include "clients.h"
#include "net_fixture.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::net_test {
namespace {

// Each request is refused before any upgrade: a path the application does not take, a handshake
// with no key, one with a key the server rejects, and one asking for a version other than 13.
// Status 426 asks the client to change protocol version.
TEST(WebSocket, AnUpgradeRefusedIsAnsweredAsTheApplicationSaysOrAsMalformed) {
  Served served;
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {upgrade_request("/other"), 404},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400},
      {"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       426},
  };
  // Each case gets a fresh connection, so one refusal cannot change how the next request is read.
  for (const Case& c : cases) {
    RawClient client(served.port);
    ASSERT_TRUE(client.send(c.request));
    auto a = client.answer();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    // A refused upgrade must also end the connection; the server does not keep it for further
    // requests.
    EXPECT_TRUE(client.ends_within(milliseconds(3000))) << c.request;
  }
  // No refusal reached the application as an opened socket.
  EXPECT_EQ(served.app.opened_count, 0);
}

// Four messages go out but only three texts come back. The binary one is dropped without closing
// the connection, and the three fragments join into one text. A text of exactly limits::kFrameMax
// bytes is still accepted, so the bound is inclusive.
TEST(WebSocket, TextsArriveWholeAndInOrderAndBinaryOnesAreDropped) {
  Served served;
  WsClient client(served.port);
  client.send("first");
  client.send("binary", /*binary=*/true);
  client.send_fragments({"in ", "three ", "frames"});
  const std::string big(limits::kFrameMax, 'x');
  client.send(big);
  EXPECT_EQ(client.receive(), "first");
  EXPECT_EQ(client.receive(), "in three frames");
  EXPECT_EQ(client.receive(), big);
  auto socket = served.app.socket(0);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->socket->peer(), "127.0.0.1");
  // The application kept exactly the three texts it echoed, so the binary message never reached
  // it.
  EXPECT_EQ(socket->texts_now().size(), 3u);
}

TEST(WebSocket, AFrameSentWithTheUpgradeIsRead) {
  Served served;
  RawClient client(served.port);
  // The first frame goes out in the same write as the upgrade request. The server must keep the
  // bytes it buffered past the request's headers and read them as frames once it has switched
  // protocols.
  ASSERT_TRUE(client.send(upgrade_request("/ws") + client_frame(0x81, "early")));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 101);
  EXPECT_EQ(a->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The echo shows the early frame was handled, not discarded; opcode 1 is text.
  auto echo = client.frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, 1);
  EXPECT_EQ(echo->payload, "early");
}

// 0x81 is a final text frame, 0x01 a text frame with more to follow, and 0x80 a final
// continuation. 0x82 is a final binary frame, 0xc1 a text frame with the first reserved bit set,
// 0x83 a reserved data opcode, 0x09 a ping without its final bit, and 0x88 a close. The standard's
// codes are 1009 for too big, 1002 for a protocol error and 1007 for bad payload data.
TEST(WebSocket, WhatAClientMayNotSendClosesWithItsCode) {
  struct Case {
    const char* what;
    std::string frames;
    int code;
  };
  const std::string past_bound(limits::kFrameMax + 1, 'x');
  // Each half stays under the bound, but two of them together total at least limits::kFrameMax + 1
  // bytes. So the bound covers the whole message, not each frame.
  const std::string half(limits::kFrameMax / 2 + 1, 'x');
  const Case cases[] = {
      {"a message past the bound", client_frame(0x81, past_bound), 1009},
      {"a message past the bound, in frames", client_frame(0x01, half) + client_frame(0x80, half),
       1009},
      {"a binary message past the bound", client_frame(0x82, past_bound), 1009},
      {"an unmasked frame", client_frame(0x81, "hi", /*masked=*/false), 1002},
      {"a reserved bit", client_frame(0xc1, "hi"), 1002},
      {"an unknown opcode", client_frame(0x83, "hi"), 1002},
      {"a continuation with no message", client_frame(0x80, "hi"), 1002},
      {"a message inside a message", client_frame(0x01, "a") + client_frame(0x81, "b"), 1002},
      {"a ping in pieces", client_frame(0x09, "p"), 1002},
      {"a text that is not UTF-8", client_frame(0x81, "caf\xe9"), 1007},
      {"a close frame of one byte", client_frame(0x88, "x"), 1002},
      {"a close code no one may send", client_frame(0x88, std::string("\x03\xe7", 2)), 1002},
  };
  // One server serves every case, so a protocol error on one connection must leave the others
  // working.
  Served served;
  for (const Case& c : cases) {
    RawClient client(served.port);
    ASSERT_TRUE(client.send(upgrade_request("/ws")));
    ASSERT_TRUE(client.answer()) << c.what;
    client.send(c.frames);
    // The bad frame must be answered with a close frame carrying the case's code, not just a
    // dropped connection.
    EXPECT_EQ(client.close_code(), c.code) << c.what;
  }
  // Nothing of them reached the application.
  for (std::size_t i = 0;; ++i) {
    auto socket = served.app.socket(i);
    if (!socket) break;
    EXPECT_TRUE(socket->texts_now().empty());
  }
}

TEST(WebSocket, AMessagePastTheBoundClosesWith1009ForAnotherClientToo) {
  Served served;
  WsClient client(served.port);
  client.send(std::string(limits::kFrameMax + 1, 'x'));
  EXPECT_EQ(client.close_code(), 1009);
}

// Only the whole-message wait is shortened, so it alone can close this connection.
TEST(WebSocket, AMessageBegunAndNotFinishedInTimeCloses) {
  TransportWaits waits = calm_waits();
  waits.message = milliseconds(300);
  Served served(waits);
  RawClient client(served.port);
  ASSERT_TRUE(client.send(upgrade_request("/ws")));
  ASSERT_TRUE(client.answer());
  const std::string frame = client_frame(0x81, std::string(100, 'm'));
  const auto start = std::chrono::steady_clock::now();
  // A byte every 40 ms: each one in time, the message never.
  for (char byte : frame) {
    // Each byte goes out alone, followed by a 40 ms wait that ends early if the server has closed.
    // At that pace the frame's header and 100-byte payload need several seconds, far past the 300
    // ms message wait.
    if (!client.send(std::string(1, byte)) || client.ends_within(milliseconds(40))) break;
    if (!client.received.empty()) break;  // the server's close frame
    ASSERT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  }
  // 1008 is the standard's policy-violation code.
  EXPECT_EQ(client.close_code(), 1008);
  // The close must not come before the message wait has run out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

TEST(WebSocket, ASocketThatAnswersPingsStaysAndOneThatDoesNotIsDropped) {
  TransportWaits waits = calm_waits();
  waits.ping = milliseconds(400);  // a loaded machine may leave the client unscheduled a while
  Served served(waits);
  WsClient answering(served.port);
  RawClient silent(served.port);
  ASSERT_TRUE(silent.send(upgrade_request("/ws")));
  ASSERT_TRUE(silent.answer());

  // Two seconds span several 400 ms ping rounds, each answered by WsClient, so the server must
  // keep this client open and still echo afterwards.
  EXPECT_TRUE(answering.stays_open(milliseconds(2000)));
  answering.send("still there");
  EXPECT_EQ(answering.receive(), "still there");
  // The silent one read its pings and never answered one.
  EXPECT_TRUE(silent.ends_within(milliseconds(3000)));
  // 0x89 is the first byte of a final ping frame, so finding it shows the silent client was pinged
  // before being dropped.
  EXPECT_NE(silent.received.find('\x89'), std::string::npos) << "it was pinged";
}

TEST(WebSocket, PingsThatPileUpAreAnsweredByOnePongForTheLatest) {
  Served served;
  RawClient client(served.port);
  ASSERT_TRUE(client.send(upgrade_request("/ws")));
  ASSERT_TRUE(client.answer());
  constexpr int kPings = 200000;
  std::string pings;
  for (int i = 0; i < kPings; ++i) pings += client_frame(0x89, std::to_string(i));
  // All the pings and the closing text go out in one send, so the server reads pings far faster
  // than it could write a pong for each.
  ASSERT_TRUE(client.send(pings + client_frame(0x81, "done")));
  int pongs = 0;
  std::string last;
  for (;;) {
    auto frame = client.frame();
    ASSERT_TRUE(frame);
    if (frame->opcode == 1) break;
    ASSERT_EQ(frame->opcode, 10);
    ++pongs;
    last = frame->payload;
  }
  // Fewer than one pong per hundred pings shows that pending pings are folded into one reply.
  EXPECT_LT(pongs, kPings / 100);
  // The last pong before the echo carries the last ping's payload, so the folding keeps the newest
  // payload.
  EXPECT_EQ(last, std::to_string(kPings - 1));
}

TEST(WebSocket, AReaderThatFallsBehindIsClosedAndItsFramesAnswerFalseBeforeClosed) {
  Served served;
  // A small window: what the reader does not read piles up in the server.
  RawClient client(served.port, 4096);
  ASSERT_TRUE(client.send(upgrade_request("/ws")));
  ASSERT_TRUE(client.answer());
  constexpr int kFrames = 48;
  constexpr std::size_t kSize = 256 * 1024;
  // 48 frames of 256 KiB are 12 MiB, more than twice the server's backlog bound, so the queue must
  // overflow.
  static_assert(kFrames * kSize > 2 * limits::kSocketBacklogMax);
  // The text names the frame count and size used below, and the application queues those sends
  // while the client reads nothing.
  ASSERT_TRUE(client.send(client_frame(0x81, "flood 48 262144")));
  ASSERT_TRUE(eventually([&] {
    auto opened = served.app.socket(0);
    return opened && !opened->texts_now().empty();
  }));
  auto socket = served.app.socket(0);
  std::this_thread::sleep_for(milliseconds(1000));  // the sends are queued meanwhile

  // Reading now, it finds some frames, then the close.
  EXPECT_EQ(client.close_code(milliseconds(10000)), 1008);
  client.send(client_frame(0x88, "\x03\xf0"));
  ASSERT_TRUE(eventually([&] { return socket->closed_.load(); }));
  const auto outcomes = socket->outcomes_now();
  // There is one outcome per queued frame, and "closed" comes last, after every send callback.
  ASSERT_EQ(outcomes.size(), kFrames + 1u);
  EXPECT_EQ(outcomes.back(), "closed");
  // In queue order: those written, then those not.
  bool any_false = false;
  // Once one frame answered false, every later one must too, so the frames written form an
  // unbroken prefix of the queue.
  for (int i = 0; i < kFrames; ++i) {
    const std::string prefix = "written " + std::to_string(i) + " ";
    ASSERT_EQ(outcomes[i].rfind(prefix, 0), 0u) << outcomes[i];
    const bool written = outcomes[i] == prefix + "true";
    if (any_false) {
      EXPECT_FALSE(written) << outcomes[i];
    }
    any_false = any_false || !written;
  }
  EXPECT_TRUE(any_false);
}

TEST(WebSocket, TheApplicationsCloseComesAfterWhatItQueuedAndLateFramesAnswerFalse) {
  Served served;
  WsClient client(served.port);
  client.send("three then close 4002");
  EXPECT_EQ(client.receive(), "frame 0");
  EXPECT_EQ(client.receive(), "frame 1");
  EXPECT_EQ(client.receive(), "frame 2");
  // The close comes only after the three frames queued before it.
  EXPECT_EQ(client.close_code(), 4002);
  auto socket = served.app.socket(0);
  ASSERT_TRUE(eventually([&] { return socket->closed_.load(); }));
  // A frame sent after the close answered false, and the close callback ran last.
  EXPECT_EQ(socket->outcomes_now(), (std::vector<std::string>{"late false", "closed"}));

  // Once closed, a send answers false at once.
  std::atomic<int> answer{-1};
  // answer starts at -1 and the callback stores 1 or 0, so reaching 0 means the callback ran and
  // reported false.
  socket->socket->send("after", [&](bool written) { answer = written; });
  EXPECT_TRUE(eventually([&] { return answer.load() == 0; }));
}

TEST(WebSocket, ADeadlineClosesUnlessKeptAndTheLastOneSetCounts) {
  Served served;
  WsClient expiring(served.port);
  expiring.send("expire 200 4001");
  EXPECT_EQ(expiring.close_code(), 4001);

  WsClient kept(served.port);
  kept.send("expire 500 4001");
  // "keep" cancels the pending 500 ms deadline, so the client stays open for 1.2 s without a
  // close.
  kept.send("keep");
  EXPECT_TRUE(kept.stays_open(milliseconds(1200)));

  WsClient replaced(served.port);
  replaced.send("expire 500 4001");
  // The second deadline replaces the first. A later 1 ms deadline then closes the socket with its
  // own code, 4003.
  replaced.send("expire 60000 4001");
  EXPECT_TRUE(replaced.stays_open(milliseconds(1200)));
  replaced.send("expire 1 4003");
  EXPECT_EQ(replaced.close_code(), 4003);
}

TEST(WebSocket, AClientsCloseIsAnsweredAndTheApplicationHearsIt) {
  Served served;
  RawClient client(served.port);
  ASSERT_TRUE(client.send(upgrade_request("/ws")));
  ASSERT_TRUE(client.answer());
  ASSERT_TRUE(client.send(client_frame(0x88, std::string("\x0f\xa0", 2))));  // 4000
  // The server's close frame repeats the client's code.
  EXPECT_EQ(client.close_code(), 4000);
  EXPECT_TRUE(client.ends_within(milliseconds(3000)));
  auto socket = served.app.socket(0);
  EXPECT_TRUE(eventually([&] { return socket->closed_.load(); }));
}

TEST(WebSocket, StopClosesEverySocketWith1001AndEveryConnection) {
  Served served;
  WsClient one(served.port);
  WsClient two(served.port);
  RawClient idle(served.port);
  ASSERT_TRUE(idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.answer());
  one.send("hello");
  ASSERT_EQ(one.receive(), "hello");

  // stop may block until connections end, so it runs on another thread while the clients here read
  // their close frames.
  std::thread stopping([&] { EXPECT_TRUE(served.stop()); });
  EXPECT_EQ(one.close_code(), 1001);
  EXPECT_EQ(two.close_code(), 1001);
  // The plain HTTP connection gets no close frame; it is simply ended.
  EXPECT_TRUE(idle.ends_within(milliseconds(3000)));
  stopping.join();
  // Only the two WebSocket clients opened application sockets; the idle HTTP connection has none.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(served.app.socket(i)->closed_.load());
}

TEST(WebSocket, TermAndIntStopItAsStopDoes) {
  for (int signal : {SIGTERM, SIGINT}) {
    Served served;
    WsClient client(served.port);
    client.send("hello");
    ASSERT_EQ(client.receive(), "hello");  // served: the transport catches the signals now
    // The raised signal must reach the transport's handler and close the socket with 1001, as stop
    // does.
    std::raise(signal);
    EXPECT_EQ(client.close_code(), 1001) << signal;
    // An explicit stop after the signal still reports success.
    EXPECT_TRUE(served.stop()) << signal;
  }
}

}  // namespace
}  // namespace zopiru::server::net_test
