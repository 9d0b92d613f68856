// TLS over the transport: HTTPS and WSS on one listener, the versions and suites it takes, the
// bound on a handshake, and the certificate read again on SIGHUP while sockets stay open.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "clients.h"
#include "net_fixture.h"
#include "temp_dir.h"
#include "tls_clients.h"
#include "zopiru/server/log.h"

namespace zopiru::server::net_test {
namespace {

// A transport serving TLS with the certificate "first.test", in a folder of the test's own.
struct TlsServed {
  explicit TlsServed(TransportWaits waits = calm_waits())
      : files(make_certificate(dir.path(), "server", "first.test")),
        served(with_tls(waits, files)) {}

  static TransportOptions with_tls(TransportWaits waits, const TlsFiles& files) {
    TransportOptions options = Served::options(waits);
    options.tls = files;
    return options;
  }

  testing::TempDir dir;
  TlsFiles files;
  Served served;
};

// The lines the transport logs while it lives.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture capture{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};

  bool has(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Echoes one text through a WebSocket opened on `client`.
std::optional<std::string> echo(RawClient& client, const std::string& text) {
  if (!client.send(client_frame(0x81, text))) return std::nullopt;
  auto frame = client.frame();
  if (!frame) return std::nullopt;
  return frame->payload;
}

bool open_socket(RawClient& client) {
  if (!client.send(upgrade_request("/ws"))) return false;
  auto answer = client.answer();
  return answer && answer->status == 101;
}

TEST(Tls, ServesHttpsAndWssOnOneListener) {
  TlsServed tls;
  TlsClient https(tls.served.port);
  ASSERT_TRUE(https.connected());
  EXPECT_EQ(https.version(), "TLSv1.3");
  EXPECT_EQ(https.common_name(), "first.test");
  ASSERT_TRUE(https.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = https.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "GET /a ");
  EXPECT_EQ(first->headers["x-peer"], "127.0.0.1");
  // Kept alive; an answer of many records, and a body of several.
  ASSERT_TRUE(https.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto big = https.answer(milliseconds(10000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(8 << 20, 'b'));
  tls.served.app.max_body = 100000;
  const std::string body(100000, 'p');
  ASSERT_TRUE(https.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body));
  auto posted = https.answer();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "POST /p " + body);

  TlsClient wss(tls.served.port);
  ASSERT_TRUE(wss.connected());
  ASSERT_TRUE(open_socket(wss));
  EXPECT_EQ(echo(wss, "hello"), "hello");
  const std::string large(300000, 'w');  // many records each way
  EXPECT_EQ(echo(wss, large), large);
  ASSERT_TRUE(wss.send(client_frame(0x88, std::string("\x03\xe8", 2))));
  EXPECT_EQ(wss.close_code(), 1000);
  EXPECT_TRUE(wss.ends_within(milliseconds(3000)));
}

TEST(Tls, TakesTls12And13WithModernSuitesInItsOwnOrderAndNothingOlder) {
  TlsServed tls;
  struct Case {
    const char* what;
    TlsOffer offer;
    const char* cipher;  // null: refused
  };
  const Case cases[] = {
      {"TLS 1.3", {}, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.2, AES-GCM", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.2, ChaCha20", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.2, the server's order",
       {TLS1_2_VERSION, TLS1_2_VERSION,
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2, CBC", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:AES128-SHA"},
       nullptr},
      {"TLS 1.1", {TLS1_VERSION, TLS1_1_VERSION, "ALL"}, nullptr},
      {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, "ALL"}, nullptr},
  };
  for (const Case& c : cases) {
    TlsClient client(tls.served.port, c.offer);
    if (!c.cipher) {
      EXPECT_FALSE(client.connected()) << c.what;
      continue;
    }
    ASSERT_TRUE(client.connected()) << c.what;
    EXPECT_EQ(client.cipher(), c.cipher) << c.what;
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) << c.what;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->body, "GET /a ") << c.what;
  }
}

// A handshake in the middle of a connection would let a client make the server work at will.
TEST(Tls, ARenegotiationIsRefused) {
  TlsServed tls;
  TlsClient client(tls.served.port, {TLS1_2_VERSION, TLS1_2_VERSION, ""});
  ASSERT_TRUE(client.connected());
  EXPECT_FALSE(client.renegotiate());
}

TEST(Tls, AHandshakeHasItsBoundAndEndsItsBoundOnceDone) {
  TransportWaits waits = calm_waits();
  waits.handshake = milliseconds(300);
  TlsServed tls(waits);
  RawClient silent(tls.served.port);
  RawClient partial(tls.served.port);
  ASSERT_TRUE(partial.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a hello begun
  TlsClient done(tls.served.port);
  ASSERT_TRUE(done.connected());
  EXPECT_TRUE(silent.ends_within(milliseconds(3000)));
  EXPECT_TRUE(partial.ends_within(milliseconds(3000)));
  // Past the handshake, the idle wait (20 s here) is the one that counts.
  EXPECT_FALSE(done.ends_within(milliseconds(800)));
  ASSERT_TRUE(done.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(done.answer());
}

TEST(Tls, SighupReadsTheFilesAgainForNewConnectionsAndOpenSocketsKeepGoing) {
  CapturedLog log;
  TlsServed tls;
  TlsClient kept(tls.served.port);
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(open_socket(kept));
  ASSERT_EQ(echo(kept, "before"), "before");  // served: the transport catches SIGHUP now

  // Renewed in place, as an ACME client leaves it.
  make_certificate(tls.dir.path(), "server", "second.test");
  std::raise(SIGHUP);
  ASSERT_TRUE(eventually([&] { return log.has("TLS certificate read again"); }));
  EXPECT_TRUE(log.has("(second.test, valid until "));
  TlsClient renewed(tls.served.port);
  ASSERT_TRUE(renewed.connected());
  EXPECT_EQ(renewed.common_name(), "second.test");
  EXPECT_EQ(kept.common_name(), "first.test");
  EXPECT_EQ(echo(kept, "after"), "after");

  // A key that is not the certificate's: the previous pair stays, and the log says why.
  write_key(tls.files.key, new_key().get());
  std::raise(SIGHUP);
  ASSERT_TRUE(eventually([&] { return log.has("not read again, the previous one stays"); }));
  EXPECT_TRUE(log.has("not the key of the certificate"));
  // A file gone: the same.
  std::filesystem::remove(tls.files.certificate);
  auto missing = tls.served.transport->reload_tls();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tls.files.certificate + ": No such file or directory");
  TlsClient still(tls.served.port);
  ASSERT_TRUE(still.connected());
  EXPECT_EQ(still.common_name(), "second.test");
  EXPECT_EQ(echo(kept, "still"), "still");
}

TEST(Tls, FilesThatDoNotServeAreRefusedBeforeListening) {
  testing::TempDir dir;
  const TlsFiles good = make_certificate(dir.path(), "good", "good.test");
  const TlsFiles other = make_certificate(dir.path(), "other", "other.test");
  const auto empty = dir.file("empty.pem", "");
  const std::string none = (dir.path() / "none.pem").string();
  struct Case {
    TlsFiles files;
    std::string error;  // empty: they serve
  };
  const Case cases[] = {
      {good, ""},
      {{good.certificate, other.key}, other.key + ": not the key of the certificate " +
                                          good.certificate},
      {{none, good.key}, none + ": No such file or directory"},
      {{good.certificate, none}, none + ": No such file or directory"},
      {{empty.string(), good.key}, empty.string() + ": no certificate"},
      {{good.certificate, good.certificate}, good.certificate + ": no private key"},
  };
  for (const Case& c : cases) {
    const auto error = check_tls_files(c.files);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error) << c.error;
      EXPECT_EQ(error->substr(0, c.error.size()), c.error);  // then OpenSSL's reason, if any
    }
    TestApp app;
    TransportOptions options;
    options.tls = c.files;
    auto transport = Transport::listen(options, app);
    EXPECT_EQ(bool(transport), c.error.empty()) << c.error;
  }
}

TEST(Transport, SighupWithoutTlsOnlySaysSo) {
  CapturedLog log;
  Served served;
  WsClient client(served.port);
  client.send("hello");
  ASSERT_EQ(client.receive(), "hello");
  std::raise(SIGHUP);
  EXPECT_TRUE(eventually([&] { return log.has("SIGHUP: no TLS certificate to read again"); }));
  client.send("still");
  EXPECT_EQ(client.receive(), "still");
}

}  // namespace
}  // namespace zopiru::server::net_test
