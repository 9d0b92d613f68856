// The application as the transport drives it, for what the conformance suite cannot see: the
// rate limits and their log lines, the 503 of a full queue, the bound of a socket's unhandled
// frames, the auth deadline, JSON nested past its bound, and logs free of secrets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes.h"
#include "zopiru/server/hub.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/totp.h"

namespace zopiru::server::testing {
namespace {

struct Logs {
  Logs()
      : capture([this](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
        }) {}
  std::vector<std::string> matching(const std::string& text) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture capture;
};

Answer sign_in(Harness& h, const std::string& name, const std::string& password,
               const std::string& peer = "10.0.0.1") {
  return h.call_json("POST", "/api/login", {{"username", name}, {"password", password}}, "", peer);
}

TEST(AppRateLimits, SignInFailuresPerAccount) {
  Logs logs;
  Harness h;
  h.account("alice");
  const auto allowance = limits::kSignInFailuresPerAccount.allowance;
  for (int i = 0; i < allowance; ++i) {
    // From several addresses: the account's own count holds them all.
    ASSERT_EQ(sign_in(h, "alice", "wrong password", "10.0.0." + std::to_string(i)).status, 401) << i;
  }
  auto refused = sign_in(h, "alice", Harness::kPassword, "10.0.1.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "Trop de tentatives : réessaie dans quelques minutes.");
  ASSERT_TRUE(refused.header("Retry-After"));
  EXPECT_EQ(*refused.header("Retry-After"), "900");
  EXPECT_EQ(sign_in(h, "bob", "wrong password", "10.0.1.1").status, 401) << "another account";

  EXPECT_EQ(logs.matching("sign-in failed for alice from 10.0.0.").size(),
            static_cast<std::size_t>(allowance));
  EXPECT_EQ(logs.matching("rate limit: sign-in failures for alice").size(), 1u);
  EXPECT_TRUE(logs.matching("wrong password").empty()) << "no password in the log";

  h.clock += std::chrono::duration_cast<std::chrono::milliseconds>(
                 limits::kSignInFailuresPerAccount.window).count();
  EXPECT_EQ(sign_in(h, "alice", Harness::kPassword, "10.0.1.1").status, 200) << "window over";
}

TEST(AppRateLimits, SignInFailuresPerAddress) {
  Logs logs;
  Harness h;
  const auto allowance = limits::kSignInFailuresPerAddress.allowance;
  for (int i = 0; i < allowance; ++i) {
    // Unknown accounts count as any other: a guess is a guess.
    ASSERT_EQ(sign_in(h, "user" + std::to_string(i), "wrong password").status, 401) << i;
  }
  EXPECT_EQ(sign_in(h, "nobody", "wrong password").status, 429);
  EXPECT_EQ(sign_in(h, "nobody", "wrong password", "10.0.0.2").status, 401) << "another address";
  EXPECT_EQ(logs.matching("rate limit: sign-in failures from 10.0.0.1").size(), 1u);
  // A name typed with a password in it is not written.
  sign_in(h, "correct horse battery staple", "wrong password", "10.0.0.3");
  EXPECT_TRUE(logs.matching("staple").empty());
}

TEST(AppRateLimits, SignUpsPerAddressCountedWhole) {
  Harness h;
  const auto allowance = limits::kSignUpsPerAddress.allowance;
  auto sign_up = [&](const std::string& name, const std::string& peer) {
    return h.call_json("POST", "/api/register",
                       {{"username", name}, {"password", Harness::kPassword},
                        {"recovery_phrase", Harness::kPhrase}},
                       "", peer);
  };
  for (int i = 0; i < allowance; ++i) {
    ASSERT_EQ(sign_up("user" + std::to_string(i), "10.0.0.1").status, 201) << i;
  }
  auto refused = sign_up("onemore", "10.0.0.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.header("Retry-After"));
  EXPECT_EQ(sign_up("onemore", "10.0.0.2").status, 201);
  EXPECT_EQ(sign_up("ab", "10.0.0.1").status, 400) << "a refused form costs no hash";
}

TEST(AppRateLimits, RecoveryFailuresPerAccountAndAddress) {
  Harness h;
  h.account("alice");
  auto recover = [&](const std::string& name, const std::string& phrase, const std::string& peer) {
    return h.call_json("POST", "/api/recover",
                       {{"username", name}, {"recovery_phrase", phrase},
                        {"new_password", "brand new password"}},
                       "", peer);
  };
  const std::string wrong = std::string(Harness::kPhrase).replace(0, 7, "zebre");
  for (int i = 0; i < limits::kRecoveryFailuresPerAccount.allowance; ++i) {
    ASSERT_EQ(recover("alice", wrong, "10.0.0." + std::to_string(i)).status, 403) << i;
  }
  EXPECT_EQ(recover("alice", Harness::kPhrase, "10.0.1.1").status, 429);

  for (int i = 0; i < limits::kRecoveryFailuresPerAddress.allowance; ++i) {
    ASSERT_EQ(recover("user" + std::to_string(i), wrong, "10.0.2.1").status, 403) << i;
  }
  EXPECT_EQ(recover("other", wrong, "10.0.2.1").status, 429);
}

TEST(AppRateLimits, LooseLimitsForTests) {
  AppOptions options;
  options.rate_multiplier = 100;
  Harness h(options);
  for (int i = 0; i <= limits::kSignInFailuresPerAccount.allowance; ++i) {
    ASSERT_EQ(sign_in(h, "nobody", "wrong password").status, 401) << i;
  }
}

// Past the work that may wait, a request is refused at once rather than queued.
TEST(AppBusy, FullHashingQueueAnswers503) {
  AppOptions options;
  options.hashers = 1;
  options.hashes_waiting = 1;
  Harness h(options);
  h.close_gate();
  const Json body = {{"username", "alice"}, {"password", "x"}};
  auto first = h.call_async("POST", "/api/login", body);
  ASSERT_TRUE(h.wait_at_gate(1));  // the one hashing thread holds the first
  auto second = h.call_async("POST", "/api/login", body);  // the second waits in the queue
  auto third = sign_in(h, "alice", "x");
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.json()["error"], "Serveur occupé : réessaie dans un instant.");
  h.open_gate();
  EXPECT_EQ(first.get().status, 401);
  EXPECT_EQ(second.get().status, 401);
}

TEST(AppSockets, AuthDeadlineSetAtOpeningAndLiftedBySignIn) {
  Harness h;
  const auto token = h.account("alice");
  auto c = h.connect();
  ASSERT_TRUE(c.socket->deadline());
  EXPECT_EQ(c.socket->deadline()->first, limits::kAuthWait);
  EXPECT_EQ(c.socket->deadline()->second, kCloseAuth);
  c.send({{"type", "auth"}, {"token", token}, {"status", "online"}});
  ASSERT_TRUE(c.socket->wait_for("ready"));
  EXPECT_FALSE(c.socket->deadline());
}

TEST(AppSockets, FramesPilingUpCloseTheSocket) {
  AppOptions options;
  options.workers = 1;
  Harness h(options);
  const auto token = h.account("alice");
  auto c = h.connect();
  h.close_gate();
  c.send({{"type", "auth"}, {"token", token}, {"status", "online"}});
  ASSERT_TRUE(h.wait_at_gate(1));  // the one worker holds the auth
  const std::string big(limits::kFrameMax - 100, 'x');
  for (int i = 0; i < 2; ++i) c.events->text("\"" + big + "\"");
  EXPECT_FALSE(c.socket->close_code()) << "two frames may wait";
  c.events->text("\"" + big + "\"");
  EXPECT_EQ(c.socket->close_code(), 1008);
  h.open_gate();
}

// The envelopes kept for an account reach its new socket before the answer to any frame it
// sends after `auth`: a client that syncs once signed in has them all.
TEST(AppSockets, FramesAfterAuthAnsweredAfterTheKeptEnvelopes) {
  Harness h({}, Harness::Backend::memory);
  const auto alice = h.account("alice");
  const auto bob = h.account("bob");
  h.befriend("alice", alice, "bob", bob);
  for (const char* payload : {"one", "two"}) {
    ASSERT_TRUE(*h.store().enqueue("alice", "bob", payload, limits::kQueueMax));
  }
  std::promise<void> go;
  auto gate = go.get_future().share();
  h.memory->before_waiting([gate] { gate.wait(); });
  auto c = h.connect();
  c.send({{"type", "auth"}, {"token", alice}, {"status", "online"}});
  ASSERT_TRUE(c.socket->wait_for("ready"));
  c.send({{"type", "send"}, {"id", "after"}, {"to", ""}, {"payload", ""}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(c.socket->frames("send_error").empty()) << "held while the store is read";
  go.set_value();
  ASSERT_TRUE(c.socket->wait_for("send_error"));
  std::vector<std::string> order;
  for (const auto& f : c.socket->frames()) order.push_back(f.value("payload", f["type"].get<std::string>()));
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "one", "two", "keypackages_low", "send_error"}));
}

// Most `send` frames are handled on the network's thread; one that needs the store first goes to
// the pool. The next one, though at hand, waits its turn: an addressee reads a sender's
// envelopes in the order they were sent.
TEST(AppSockets, ASendHandledAtOnceNeverOvertakesOneLeftToThePool) {
  AppOptions options;
  options.workers = 1;
  Harness h(options, Harness::Backend::memory);
  const auto alice = h.account("alice");
  const auto bob = h.account("bob");
  h.befriend("alice", alice, "bob", bob);
  auto a = h.online(alice);
  auto b = h.online(bob);
  // The one worker is held (a sign-in reading the clock): the first send waits for it, queued.
  h.close_gate();
  auto other = h.connect();
  other.send({{"type", "auth"}, {"token", "unknown"}});
  ASSERT_TRUE(h.wait_at_gate(1));
  h.memory->before_relation([] {});  // nothing at hand: the first goes to the pool
  a.send({{"type", "send"}, {"id", "1"}, {"to", "bob"}, {"payload", "first"}});
  h.memory->before_relation(nullptr);
  a.send({{"type", "send"}, {"id", "2"}, {"to", "bob"}, {"payload", "second"}});
  h.open_gate();
  ASSERT_TRUE(b.socket->wait_for("message", 2));
  std::vector<std::string> payloads;
  for (const auto& f : b.socket->frames("message")) payloads.push_back(f["payload"]);
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "second"}));
}

TEST(AppInput, JsonNestedPastTheBoundIsRefused) {
  Harness h;
  std::string deep = "{\"username\":" + std::string(limits::kJsonDepthMax, '[') +
                     std::string(limits::kJsonDepthMax, ']') + "}";
  auto r = h.call("POST", "/api/login", deep, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Requête invalide : JSON attendu.");
  // One level less is read (and refused for what it says, not for its depth).
  deep = "{\"username\":" + std::string(limits::kJsonDepthMax - 1, '[') +
         std::string(limits::kJsonDepthMax - 1, ']') + "}";
  EXPECT_EQ(h.call("POST", "/api/login", deep).status, 401);
}

TEST(AppSecrets, StoreKeepsHashesAndDigestsOnly) {
  Logs logs;
  Harness h;
  const auto token = h.account("alice");
  auto user = h.store().user("alice");
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->password_hash.rfind("scrypt$1024$8$1$", 0), 0u);
  EXPECT_EQ((*user)->recovery_hash.rfind("scrypt$1024$8$1$", 0), 0u);
  EXPECT_EQ((*user)->password_hash.find(Harness::kPassword), std::string::npos);
  EXPECT_TRUE(*h.store().session(token_digest(token), h.clock.load()));
  EXPECT_FALSE(*h.store().session(token, h.clock.load())) << "kept as its digest only";
  for (const auto& line : logs.lines) EXPECT_EQ(line.find(token), std::string::npos);
}

// The health check asks the store, and says 503 (with a log line) when it does not answer.
TEST(AppHealth, AnswersWhatTheStoreAnswers) {
  Logs logs;
  Harness h({}, Harness::Backend::memory);
  auto up = h.call("GET", "/healthz");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.json(), Json({{"status", "ok"}}));
  EXPECT_EQ(*up.header("Cache-Control"), "no-store");
  h.memory->fail_pings(1);
  auto down = h.call("GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json()["error"], "Base de données indisponible.");
  EXPECT_EQ(logs.matching("health check: the database does not answer: database is locked").size(),
            1u);
  EXPECT_EQ(h.call("GET", "/healthz").status, 200) << "back";
}

// What an operator reads of a day's use: one line per failed sign-in or recovery with its
// address, one per rate-limit hit; and none of the secrets that went through.
TEST(AppLog, SaysWhatFailedAndFromWhereAndNoSecret) {
  Logs logs;
  Harness h;
  std::vector<std::string> secrets = {Harness::kPassword, Harness::kPhrase};
  auto alice = h.account("alice");
  auto bob = h.account("bob");
  secrets.insert(secrets.end(), {alice, bob});
  h.befriend("alice", alice, "bob", bob);

  const std::string payload = R"({"v":2,"t":"m","d":"dW4gc2VjcmV0IGRlIGJvYg=="})";
  secrets.insert(secrets.end(), {payload, "dW4gc2VjcmV0IGRlIGJvYg=="});
  auto bob_socket = h.online(bob);
  auto alice_socket = h.online(alice);
  alice_socket.send({{"type", "send"}, {"to", "bob"}, {"id", "m-1"}, {"payload", payload}});
  ASSERT_TRUE(bob_socket.socket->wait_for("message"));
  bob_socket.socket->set_writes(FakeSocket::Writes::fail);  // the next one is kept for later
  alice_socket.send({{"type", "send"}, {"to", "bob"}, {"id", "m-2"}, {"payload", payload}});
  ASSERT_TRUE(alice_socket.socket->wait_for("sent", 2));

  const std::string wrong_password = "wrong horse battery";
  secrets.push_back(wrong_password);
  EXPECT_EQ(sign_in(h, "alice", wrong_password, "10.0.0.7").status, 401);

  auto setup = h.call_json("POST", "/api/2fa/setup", {{"password", Harness::kPassword}}, alice);
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string key = setup.json()["secret"];
  const std::string code = totp::code_at(key, h.clock);
  secrets.insert(secrets.end(), {key, code});
  ASSERT_EQ(h.call_json("POST", "/api/2fa/confirm", {{"code", code}}, alice).status, 204);
  for (int i = 0; i <= limits::kCodeTries; ++i) {
    h.clock += 30'000;
    const std::string wrong_code = totp::code_at(key, h.clock + 3'600'000);
    secrets.push_back(wrong_code);
    h.call_json("POST", "/api/login",
                {{"username", "alice"}, {"password", Harness::kPassword}, {"code", wrong_code}}, "",
                "10.0.0.8");
  }

  const std::string wrong_phrase = std::string(Harness::kPhrase).replace(0, 7, "zebre");
  const std::string new_password = "brand new password";
  secrets.insert(secrets.end(), {wrong_phrase, new_password});
  auto recover = [&](const std::string& phrase) {
    return h.call_json("POST", "/api/recover",
                       {{"username", "alice"}, {"recovery_phrase", phrase},
                        {"new_password", new_password}},
                       "", "10.0.0.9");
  };
  EXPECT_EQ(recover(wrong_phrase).status, 403);
  EXPECT_EQ(recover(Harness::kPhrase).status, 204);
  for (int i = 1; i < limits::kRecoveryFailuresPerAccount.allowance; ++i) {
    EXPECT_EQ(recover(wrong_phrase).status, 403);
  }
  EXPECT_EQ(recover(Harness::kPhrase).status, 429);

  EXPECT_EQ(logs.matching("sign-in failed for alice from 10.0.0.7").size(), 1u);
  EXPECT_EQ(logs.matching("sign-in failed for alice from 10.0.0.8: wrong two-factor code").size(),
            static_cast<std::size_t>(limits::kCodeTries));
  EXPECT_EQ(logs.matching("rate limit: two-factor codes for alice from 10.0.0.8").size(), 1u);
  EXPECT_EQ(logs.matching("recovery failed for alice from 10.0.0.9").size(),
            static_cast<std::size_t>(limits::kRecoveryFailuresPerAccount.allowance));
  EXPECT_EQ(logs.matching("rate limit: recovery failures for alice").size(), 1u);
  std::lock_guard lock(logs.mutex);
  for (const auto& line : logs.lines) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line << " holds " << secret;
    }
  }
}

}  // namespace
}  // namespace zopiru::server::testing
