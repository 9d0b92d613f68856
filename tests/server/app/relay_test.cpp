// The relay's promises, with sockets whose writes the test holds, passes or fails: `sent` only
// once written or kept; a failed write kept before anything later for the same addressee; the
// store's envelopes to a new socket before any live one, removed only once written; the race
// of a socket that catches up while an older one's writes are still out. And with other
// instances that the test makes take envelopes or not: answered as they say, kept here in order
// when not taken, never handed on when they came from elsewhere.
#include <gtest/gtest.h>

#include "fakes.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/relay.h"
#include "zopiru/server/sqlite_store.h"
#include "temp_dir.h"

namespace zopiru::server::testing {
namespace {

enum class Backend { sqlite, memory };

void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::sqlite ? "sqlite" : "memory");
}

class RelayTest : public ::testing::TestWithParam<Backend> {
 protected:
  static std::unique_ptr<Store> make(Backend backend, const std::filesystem::path& folder,
                                     MemoryStore*& memory) {
    if (backend == Backend::memory) {
      auto made = std::make_unique<MemoryStore>();
      memory = made.get();
      return made;
    }
    auto opened = open_sqlite_store(folder / "server.sqlite");
    EXPECT_TRUE(opened);
    return opened ? std::move(*opened) : std::make_unique<MemoryStore>();
  }

  RelayTest() {
    for (const char* name : {"alice", "bob", "carol"}) {
      User user;
      user.profile.username = name;
      user.password_hash = user.recovery_hash = "scrypt$2$1$1$AAAAAAAAAAAAAAAAAAAAAA==$x";
      EXPECT_TRUE(*store.add_user(user));
    }
    for (const char* other : {"alice", "carol"}) {
      EXPECT_EQ(*store.invite(other, "bob"), InviteOutcome::invited);
      EXPECT_EQ(*store.accept("bob", other), AcceptOutcome::connected);
    }
  }
  ~RelayTest() override { pool.stop(); }

  Envelope envelope(const std::string& payload, bool ephemeral = false,
                    const std::shared_ptr<FakeSocket>& from = nullptr,
                    const std::string& sender = "alice") {
    return Envelope{sender, payload, "id-" + payload, ephemeral, from ? from : alice};
  }
  // The payloads of the `message` frames a socket got, in order, with whether they were kept.
  static std::vector<std::pair<std::string, bool>> messages(const FakeSocket& socket) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& f : socket.frames("message")) out.emplace_back(f["payload"], f["queued"]);
    return out;
  }
  std::vector<std::string> kept(const std::string& to) {
    std::vector<std::string> out;
    auto waiting = store.waiting(to, 0, 100000);
    EXPECT_TRUE(waiting);
    if (waiting) {
      for (const auto& w : *waiting) out.push_back(w.payload);
    }
    return out;
  }
  // The answers alice got: "sent" or the error, by payload.
  std::map<std::string, std::string> answers() {
    std::map<std::string, std::string> out;
    for (const auto& f : alice->frames()) {
      out[f["id"].get<std::string>().substr(3)] = f.value("error", "sent");
    }
    return out;
  }
  bool wait_answers(std::size_t count) {
    return alice->wait([&](const auto& frames) { return frames.size() >= count; });
  }
  bool wait_idle() {
    for (int i = 0; i < 500 && relay.lanes() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return relay.lanes() == 0;
  }
  // Attaches a socket and waits until it has caught up (its lane went live).
  std::shared_ptr<FakeSocket> attach_live(const std::string& name) {
    auto socket = std::make_shared<FakeSocket>();
    std::promise<void> live;
    relay.attach(name, socket, [&] { live.set_value(); });
    relay.catch_up(name, socket);
    EXPECT_EQ(live.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return socket;
  }

  zopiru::testing::TempDir folder;
  MemoryStore* memory = nullptr;  // with the memory back end: its hooks
  std::unique_ptr<Store> owned = make(GetParam(), folder.path(), memory);
  Store& store = *owned;
  WorkPool pool{3, 1000};
  FakeCluster cluster;
  Relay relay{store, pool, cluster};
  std::shared_ptr<FakeSocket> alice = std::make_shared<FakeSocket>();
};

TEST_P(RelayTest, LiveEnvelopeAnsweredOnceWrittenAndNeverStored) {
  auto bob = attach_live("bob");
  bob->set_writes(FakeSocket::Writes::hold);
  relay.deliver("bob", envelope("m1"));
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{{"m1", false}}));
  EXPECT_TRUE(alice->frames().empty()) << "not answered before the write";
  bob->release(true);
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"m1", "sent"}}));
  EXPECT_TRUE(kept("bob").empty());
}

TEST_P(RelayTest, FailedWriteKeptThenAnsweredInOrderWithLaterOnes) {
  auto bob = attach_live("bob");
  bob->set_writes(FakeSocket::Writes::hold);
  relay.deliver("bob", envelope("m1"));
  relay.deliver("bob", envelope("m2"));
  relay.detach("bob", bob);  // the socket closed; its writes' outcomes are still out
  relay.deliver("bob", envelope("m3"));
  relay.deliver("bob", envelope("typing", true));
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"typing", "offline"}}));
  EXPECT_TRUE(kept("bob").empty()) << "m3 waits behind m1 and m2";
  bob->release(false);
  ASSERT_TRUE(wait_answers(4));
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{
                           {"m1", "sent"}, {"m2", "sent"}, {"m3", "sent"}, {"typing", "offline"}}));
  EXPECT_TRUE(wait_idle());
}

TEST_P(RelayTest, EphemeralNeverKept) {
  auto bob = attach_live("bob");
  bob->set_writes(FakeSocket::Writes::fail);
  relay.deliver("bob", envelope("typing", true));
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"typing", "offline"}}));
  EXPECT_TRUE(kept("bob").empty());
}

// What needs the memory store: a failure it makes, its count of removals, or queues filled
// without a thousand durable writes.
class MemoryRelayTest : public RelayTest {};

TEST_P(MemoryRelayTest, FullQueueIsNotSent) {
  for (std::size_t i = 0; i < limits::kQueueMax; ++i) {
    ASSERT_TRUE(*store.enqueue("bob", "alice", "old", limits::kQueueMax));
  }
  relay.deliver("bob", envelope("full"));
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(answers()["full"], "queue_full");
  EXPECT_EQ(kept("bob").size(), limits::kQueueMax);
}

TEST_P(MemoryRelayTest, StoreFailureIsNotSentAndIsLogged) {
  std::vector<std::string> logged;
  LogCapture capture([&](std::string_view line) { logged.emplace_back(line); });
  memory->fail_enqueues(1);
  relay.deliver("bob", envelope("broken"));
  relay.deliver("bob", envelope("fine"));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(answers()["broken"], "server_error");
  EXPECT_EQ(answers()["fine"], "sent");
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"fine"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("internal error: keeping an envelope: disk full"), std::string::npos);
  EXPECT_EQ(logged[0].find("broken"), std::string::npos) << "no payload in the log";
}

TEST_P(RelayTest, WaitingEnvelopesReachANewSocketFirstAndLeaveOnlyOnceWritten) {
  relay.deliver("bob", envelope("away1"));
  relay.deliver("bob", envelope("away2"));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"away1", "away2"}));

  auto bob = std::make_shared<FakeSocket>();
  bob->set_writes(FakeSocket::Writes::hold);
  std::promise<void> live;
  relay.attach("bob", bob, [&] { live.set_value(); });
  relay.catch_up("bob", bob);
  ASSERT_EQ(live.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  relay.deliver("bob", envelope("live"));
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{
                                {"away1", true}, {"away2", true}, {"live", false}}));
  EXPECT_EQ(kept("bob").size(), 2u) << "written to the socket, not yet known to be";
  bob->release(true, 1);
  ASSERT_TRUE(bob->wait([&](const auto&) { return kept("bob").size() == 1; }));
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"away2"}));
  bob->release(false);  // the socket closed: away2 stays for the next one; live is kept after it
  relay.detach("bob", bob);
  ASSERT_TRUE(wait_answers(3));
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"away2", "live"}));

  auto again = attach_live("bob");
  EXPECT_EQ(messages(*again), (std::vector<std::pair<std::string, bool>>{
                                  {"away2", true}, {"live", true}}));
  ASSERT_TRUE(again->wait([&](const auto&) { return kept("bob").empty(); }));
}

// Between the socket's attachment and its catching up (while it is told it is signed in), an
// envelope waits in the lane: it is neither kept as for an account away nor sent before the
// socket's first frame.
TEST_P(RelayTest, EnvelopesBeforeCatchUpWaitInTheLane) {
  auto bob = std::make_shared<FakeSocket>();
  std::promise<void> live;
  relay.attach("bob", bob, [&] { live.set_value(); });
  relay.deliver("bob", envelope("early"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time enough for a pump to run
  EXPECT_TRUE(messages(*bob).empty());
  EXPECT_TRUE(alice->frames().empty());
  EXPECT_TRUE(kept("bob").empty());
  bob->send(R"({"type":"ready"})", {});
  relay.catch_up("bob", bob);
  ASSERT_EQ(live.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{{"early", false}}));
  EXPECT_EQ(bob->frames()[0]["type"], "ready");
  EXPECT_TRUE(kept("bob").empty());
}

// An older socket's write that fails while a newer socket catches up is kept, read again and
// handed to the newer socket before the envelopes that came meanwhile: none is left behind
// until the next sign-in, none overtaken.
TEST_P(RelayTest, CatchUpWaitsForTheOlderSocketsOutcomes) {
  auto first = attach_live("bob");
  first->set_writes(FakeSocket::Writes::hold);
  relay.deliver("bob", envelope("m1"));
  auto second = std::make_shared<FakeSocket>();
  // Shared with the callback: it may run on a worker after the test's body has returned.
  auto live = std::make_shared<std::promise<void>>();
  auto is_live = live->get_future();
  relay.attach("bob", second, [live] { live->set_value(); });
  relay.catch_up("bob", second);
  relay.deliver("bob", envelope("m2"));
  EXPECT_EQ(is_live.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout)
      << "not live while m1's outcome is out";
  EXPECT_TRUE(messages(*second).empty());
  first->release(false);
  ASSERT_TRUE(second->wait_for("message", 2));
  EXPECT_EQ(messages(*second), (std::vector<std::pair<std::string, bool>>{
                                   {"m1", true}, {"m2", false}}));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"m1", "sent"}, {"m2", "sent"}}));
  ASSERT_TRUE(second->wait([&](const auto&) { return kept("bob").empty(); }));
}

TEST_P(RelayTest, WaitingEnvelopesOfAccountsNoLongerContactsOrBlockedAreDropped) {
  relay.deliver("bob", envelope("from-alice"));
  auto carol = std::make_shared<FakeSocket>();
  relay.deliver("bob", envelope("from-carol", false, carol, "carol"));
  ASSERT_TRUE(wait_answers(1));
  ASSERT_TRUE(carol->wait_for("sent"));
  ASSERT_TRUE(store.block("bob", "carol"));
  auto bob = attach_live("bob");
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{{"from-alice", true}}));
  ASSERT_TRUE(bob->wait([&](const auto&) { return kept("bob").empty(); }));
}

TEST_P(MemoryRelayTest, ManyWaitingEnvelopesGoOutInOrderInFewRemovals) {
  for (int i = 0; i < 450; ++i) {
    ASSERT_TRUE(*store.enqueue("bob", "alice", std::to_string(i), limits::kQueueMax));
  }
  auto bob = attach_live("bob");
  const auto got = messages(*bob);
  ASSERT_EQ(got.size(), 450u);
  for (int i = 0; i < 450; ++i) EXPECT_EQ(got[i].first, std::to_string(i));
  ASSERT_TRUE(bob->wait([&](const auto&) { return kept("bob").empty(); }));
  EXPECT_LT(memory->removals(), 100) << "removals go in batches";
}

// Handed to the instance that holds the socket, the sender is answered as it says; those it did
// not take (the account is away, or its instance gave no answer in time) are kept here, in
// the order they were handed over, whatever order the outcomes come in.
TEST_P(RelayTest, HandedOverEnvelopesAnsweredAsTheirInstanceSaysOrKeptInOrder) {
  cluster.hold();
  for (const char* payload : {"m1", "m2", "m3", "m4", "m5"}) relay.deliver("bob", envelope(payload));
  EXPECT_EQ(cluster.handed(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_TRUE(alice->frames().empty()) << "no answer before the other instance's";
  cluster.resolve("m1", {true, ""});
  cluster.resolve("m2", {true, "queue_full"});
  cluster.resolve("m4", {});  // not taken: waits behind m3, still out
  ASSERT_TRUE(wait_answers(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time enough for a pump to run
  EXPECT_TRUE(kept("bob").empty()) << "m4 kept before m3";
  cluster.resolve("m3", {});
  cluster.resolve("m5", {true, ""});
  ASSERT_TRUE(wait_answers(5));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{
                           {"m1", "sent"}, {"m2", "queue_full"}, {"m3", "sent"}, {"m4", "sent"},
                           {"m5", "sent"}}));
  EXPECT_EQ(kept("bob"), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_TRUE(wait_idle());
}

// A socket that comes here while envelopes for it are out elsewhere waits for their outcomes:
// one not taken reaches it from the store before those that came meanwhile.
TEST_P(RelayTest, CatchUpWaitsForEnvelopesHandedOver) {
  cluster.hold();
  relay.deliver("bob", envelope("m1"));
  auto bob = std::make_shared<FakeSocket>();
  auto live = std::make_shared<std::promise<void>>();
  auto is_live = live->get_future();
  relay.attach("bob", bob, [live] { live->set_value(); });
  relay.catch_up("bob", bob);
  relay.deliver("bob", envelope("m2"));
  EXPECT_EQ(is_live.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "not live while m1's outcome is out";
  cluster.resolve("m1", {});
  ASSERT_TRUE(bob->wait_for("message", 2));
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{
                                {"m1", true}, {"m2", false}}));
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"m1", "sent"}, {"m2", "sent"}}));
  EXPECT_EQ(cluster.handed(), (std::vector<std::string>{"m1"}));
}

// An envelope from another instance is answered there once written, or once kept here when
// the socket is gone; never handed on.
TEST_P(RelayTest, EnvelopesFromElsewhereAreWrittenOrKeptHereAndSettledThere) {
  cluster.hold();
  std::mutex mutex;
  std::map<std::string, std::string> settled;
  auto from_elsewhere = [&](const std::string& payload, bool ephemeral) {
    return Envelope{"alice", payload, {}, ephemeral, nullptr, [&, payload](const std::string& a) {
                      std::lock_guard lock(mutex);
                      settled[payload] = a.empty() ? "sent" : a;
                    }};
  };
  auto settled_count = [&] {
    std::lock_guard lock(mutex);
    return settled.size();
  };
  relay.deliver("bob", from_elsewhere("gone", false));
  relay.deliver("bob", from_elsewhere("typing", true));
  auto bob = attach_live("bob");
  bob->set_writes(FakeSocket::Writes::hold);
  relay.deliver("bob", from_elsewhere("live", false));
  EXPECT_EQ(messages(*bob), (std::vector<std::pair<std::string, bool>>{
                                {"gone", true}, {"live", false}}));
  ASSERT_TRUE(bob->wait([&](const auto&) { return settled_count() == 2; }));
  bob->release(true);
  ASSERT_TRUE(bob->wait([&](const auto&) { return settled_count() == 3; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(settled, (std::map<std::string, std::string>{
                         {"gone", "sent"}, {"typing", "offline"}, {"live", "sent"}}));
  EXPECT_TRUE(cluster.handed().empty());
  EXPECT_TRUE(alice->frames().empty());
}

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "sqlite" : "memory";
}

INSTANTIATE_TEST_SUITE_P(Stores, RelayTest, ::testing::Values(Backend::sqlite, Backend::memory),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Stores, MemoryRelayTest, ::testing::Values(Backend::memory),
                         backend_name);

}  // namespace
}  // namespace zopiru::server::testing
