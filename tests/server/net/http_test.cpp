// HTTP/1.1 over the transport: requests kept alive and answered in order, bodies in both
// framings, and every bound on what a client sends and how slowly.
#include <gtest/gtest.h>

#include "clients.h"
#include "http_wire.h"
#include "net_fixture.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::net_test {
namespace {

std::string get(std::string_view target, std::string_view method = "GET") {
  std::string out(method);
  out.append(" ").append(target).append(" HTTP/1.1\r\nHost: x\r\n\r\n");
  return out;
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string chunked(std::string_view target, const std::vector<std::string>& chunks) {
  std::string out =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const std::string& chunk : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Transport, ListeningSaysWhyItCannot) {
  Served served;
  TestApp app;
  TransportOptions taken;
  taken.port = served.port;
  auto again = Transport::listen(taken, app);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Address already in use");
  TransportOptions named;
  named.host = "localhost";
  auto by_name = Transport::listen(named, app);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "not an IP address");
}

TEST(Http, KeepsTheConnectionAliveAndAnswersInTheOrderOfTheRequests) {
  Served served;
  RawClient client(served.port);

  ASSERT_TRUE(client.send(get("/a")));
  auto first = client.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /a ");
  EXPECT_EQ(first->headers["x-peer"], "127.0.0.1");
  EXPECT_EQ(first->headers["connection"], "keep-alive");
  EXPECT_EQ(first->headers["keep-alive"], "timeout=20");

  // A HEAD answer has no body: were one sent, the next answer would be read from its bytes.
  ASSERT_TRUE(client.send(get("/h", "HEAD")));
  auto head = client.answer(milliseconds(5000), /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "8");

  // Sent at once: the slow one (answered from another thread) still comes first.
  ASSERT_TRUE(client.send(post("/slow", "one") + chunked("/b", {"hello ", "world"}) + get("/c")));
  for (std::string expected : {"POST /slow one", "POST /b hello world", "GET /c "}) {
    auto a = client.answer();
    ASSERT_TRUE(a) << expected;
    EXPECT_EQ(a->body, expected);
  }
  EXPECT_FALSE(client.ends_within(milliseconds(50))) << "the connection stays open";
}

TEST(Http, AnAnswerAtOnceToARequestWithABodyEndsTheConnection) {
  Served served;
  RawClient client(served.port);
  ASSERT_TRUE(client.send(post("/at-once", "unread body")));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(a->headers["connection"], "close");
  EXPECT_TRUE(client.ends_within(milliseconds(3000)));
  EXPECT_EQ(served.app.handled, 0);
}

TEST(Http, ABodyAnnouncedOrFoundTooLargeIsRefusedAndTheConnectionEnds) {
  struct Case {
    const char* what;
    std::string request;
  };
  const std::string big(1025, 'x');
  const Case cases[] = {
      {"announced, then sent", post("/p", big)},
      // Refused from its announcement alone: no byte of it comes.
      {"announced, never sent",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"},
      {"in chunks", chunked("/p", {std::string(600, 'x'), std::string(600, 'x')})},
      {"in one chunk that announces too much",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nxx"},
  };
  Served served;
  for (const Case& c : cases) {
    RawClient client(served.port);
    ASSERT_TRUE(client.send(c.request)) << c.what;
    auto a = client.answer();
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 413) << c.what;
    EXPECT_EQ(a->body, R"({"error":"too large"})") << c.what;
    EXPECT_EQ(a->headers["connection"], "close") << c.what;
    EXPECT_TRUE(client.ends_within(milliseconds(3000))) << c.what;
  }
  EXPECT_EQ(served.app.handled, 0);

  // At the bound, a body is read.
  RawClient client(served.port);
  ASSERT_TRUE(client.send(chunked("/p", {std::string(1000, 'x'), std::string(24, 'y')})));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// Closing on bytes it has not read would reset the connection under a client still sending,
// and the client could lose the answer: what it sends is drained until it is done.
TEST(Http, TheSenderOfARefusedBodyStillReadsTheAnswer) {
  // Loopback may drop a burst that meets a full buffer and resend it only after a second or
  // more; on a busy machine the drain then outlasts the fixture's short closing wait.
  auto waits = calm_waits();
  waits.closing = std::chrono::seconds(20);
  Served served(waits);
  RawClient client(served.port);
  constexpr std::size_t kBody = 8 << 20;  // more than the system's buffers hold
  ASSERT_TRUE(client.send(
      "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  EXPECT_TRUE(client.send(std::string(kBody, 'x')));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
}

TEST(Http, AHeadPastItsBoundIs431) {
  Served served;
  // The bound is on the line and the headers together, however they share it.
  const auto request = [](std::size_t filler, std::size_t target = 0) {
    return "GET /a" + std::string(target, 't') + " HTTP/1.1\r\nHost: x\r\nX-Filler: " +
           std::string(filler, 'f') + "\r\n\r\n";
  };
  for (std::size_t target : {std::size_t{0}, limits::kHeadMax / 2}) {
    RawClient client(served.port);
    ASSERT_TRUE(client.send(request(limits::kHeadMax - 100 - target, target)));
    auto a = client.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << "within the bound, with a target of " << target;
  }
  const std::pair<std::size_t, std::size_t> past[] = {
      {limits::kHeadMax, 0}, {4 * limits::kHeadMax, 0}, {limits::kHeadMax / 2, limits::kHeadMax / 2}};
  for (const auto& [filler, target] : past) {
    RawClient client(served.port);
    client.send(request(filler, target));  // the server may stop reading before the end
    auto a = client.answer();
    ASSERT_TRUE(a) << filler << " " << target;
    EXPECT_EQ(a->status, 431) << filler << " " << target;
    EXPECT_EQ(a->body, R"({"error":"En-têtes trop longs."})");
    EXPECT_TRUE(client.ends_within(milliseconds(3000)));
  }
}

TEST(Http, AMalformedRequestIs400AndEndsTheConnection) {
  const char* cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /a HTTP/1.1\r\nA header without a colon\r\n\r\n",
      "GET http://elsewhere/a HTTP/1.1\r\nHost: x\r\n\r\n",
      // Two framings at once: a request that two readers could split differently.
      ("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"),
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  Served served;
  for (const char* request : cases) {
    RawClient client(served.port);
    ASSERT_TRUE(client.send(request));
    auto a = client.answer();
    ASSERT_TRUE(a) << request;
    EXPECT_EQ(a->status, 400) << request;
    EXPECT_EQ(a->body, R"({"error":"Requête invalide."})") << request;
    EXPECT_EQ(a->headers["content-type"], "application/json; charset=utf-8");
    EXPECT_TRUE(client.ends_within(milliseconds(3000))) << request;
  }
  EXPECT_EQ(served.app.handled, 0);

  // After a HEAD request, the refusal of the next still has its body.
  RawClient client(served.port);
  ASSERT_TRUE(client.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nNOT HTTP\r\n\r\n"));
  ASSERT_TRUE(client.answer(milliseconds(5000), /*head_request=*/true));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"error":"Requête invalide."})");
}

TEST(Http, AnAnswerTheApplicationDropsIs500) {
  Served served;
  RawClient client(served.port);
  ASSERT_TRUE(client.send(get("/drop")));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, R"({"error":"Erreur interne du serveur."})");
}

// A client that sends (or reads) a byte now and then is dropped once its phase's bound ends,
// however regularly it trickles.
TEST(Http, SlowClientsAreDroppedAfterTheirBound) {
  constexpr auto kBound = milliseconds(300);
  constexpr auto kTrickle = milliseconds(40);
  struct Case {
    const char* what;
    milliseconds TransportWaits::*wait;
    std::string before;   // sent at once
    std::string trickle;  // then a byte at a time
  };
  const Case cases[] = {
      {"a fresh connection that sends nothing", &TransportWaits::idle, "", ""},
      {"a kept-alive connection that sends nothing more", &TransportWaits::idle, get("/a"), ""},
      {"a head that trickles", &TransportWaits::head, "",
       "GET /a HTTP/1.1\r\nX-Slow: " + std::string(4000, 's')},
      {"an upgrade that trickles", &TransportWaits::head, "", upgrade_request("/ws")},
      {"a body that trickles", &TransportWaits::body,
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b')},
  };
  for (const Case& c : cases) {
    TransportWaits waits = calm_waits();
    waits.*(c.wait) = kBound;
    Served served(waits);
    RawClient client(served.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(c.before)) << c.what;
    bool ended = false;
    for (char byte : c.trickle) {
      if (!client.send(std::string(1, byte)) || client.ends_within(kTrickle)) {
        ended = true;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000)) << c.what;
    }
    if (!ended) ended = client.ends_within(milliseconds(5000));
    EXPECT_TRUE(ended) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kBound) << c.what;
  }
}

TEST(Http, AClientThatDoesNotReadItsAnswerIsDropped) {
  TransportWaits waits = calm_waits();
  waits.answer = milliseconds(300);
  Served served(waits);
  RawClient client(served.port, 4096);
  ASSERT_TRUE(client.send(get("/big")));
  std::this_thread::sleep_for(milliseconds(1000));  // reads nothing meanwhile
  EXPECT_TRUE(client.ends_within(milliseconds(5000)));
  EXPECT_LT(client.received.size(), std::size_t{8 << 20}) << "the answer was cut";
}

// Behind a proxy, the client is the last address of X-Forwarded-For, and only for a connection
// from loopback (the proxy): anyone else could claim any address.
TEST(Http, BehindAProxyTheClientIsTheProxysLastForwardedAddressFromLoopbackOnly) {
  namespace http = boost::beast::http;
  struct Case {
    std::vector<std::string> forwarded;  // one header line each
    std::string connection;
    bool behind_proxy;
    std::string peer;
  };
  const Case cases[] = {
      {{"198.51.100.7"}, "127.0.0.1", true, "198.51.100.7"},
      {{"203.0.113.9, 198.51.100.7"}, "127.0.0.1", true, "198.51.100.7"},
      {{"203.0.113.9", "198.51.100.7 "}, "127.0.0.1", true, "198.51.100.7"},
      {{"2001:db8::7"}, "::1", true, "2001:db8::7"},
      {{"::ffff:198.51.100.7"}, "127.0.0.2", true, "198.51.100.7"},
      {{"198.51.100.7"}, "192.0.2.1", true, "192.0.2.1"},
      {{"198.51.100.7"}, "2001:db8::1", true, "2001:db8::1"},
      {{"198.51.100.7"}, "127.0.0.1", false, "127.0.0.1"},
      {{}, "127.0.0.1", true, "127.0.0.1"},
      {{"198.51.100.7, "}, "127.0.0.1", true, "127.0.0.1"},
      {{"198.51.100.7:443"}, "127.0.0.1", true, "127.0.0.1"},
      {{"client.example"}, "127.0.0.1", true, "127.0.0.1"},
      {{"fe80::1%eth0"}, "127.0.0.1", true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    http::request<http::string_body> request{http::verb::get, "/", 11};
    for (const std::string& line : c.forwarded) request.insert("X-Forwarded-For", line);
    const std::string what = c.connection + (c.forwarded.empty() ? "" : " " + c.forwarded.back());
    EXPECT_EQ(net::request_head(request, c.connection, c.behind_proxy).peer, c.peer) << what;
  }

  // Over a connection, to requests and sockets alike.
  TransportOptions options = Served::options();
  options.behind_proxy = true;
  Served served(options);
  RawClient client(served.port);
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n"));
  auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers["x-peer"], "198.51.100.7");
  RawClient socket(served.port);
  ASSERT_TRUE(socket.send(upgrade_request("/ws", "X-Forwarded-For: 2001:db8::7\r\n")));
  ASSERT_TRUE(socket.answer());
  ASSERT_TRUE(eventually([&] { return served.app.socket(0) != nullptr; }));
  EXPECT_EQ(served.app.socket(0)->socket->peer(), "2001:db8::7");
}

}  // namespace
}  // namespace zopiru::server::net_test
