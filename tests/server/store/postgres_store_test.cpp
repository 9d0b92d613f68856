// The store on PostgreSQL keeps the store's contract, and what only a shared database asks:
// two instances (two stores on one database) claiming and queueing at once, instances opening
// a fresh database together, a schema newer than the program, and connections the server
// drops. Each test has a schema of its own on the run's server (postgres_testing.h).
#include <chrono>
#include <future>
#include <thread>

#include "postgres_testing.h"
#include "store_contract.h"
#include "zopiru/server/postgres_store.h"

namespace store_testing {
namespace {

using namespace std::chrono_literals;

// Skips every test, saying why, when the machine has no PostgreSQL server programs.
class NeedsPostgres : public ::testing::Environment {
 public:
  // GTEST_SKIP in a global environment's SetUp skips every test in the binary, so a machine
  // without PostgreSQL reports skips rather than failures.
  void SetUp() override {
    const std::string& why = TestPostgres::get().unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};
// The environment is registered during static initialization, before the tests run, and gtest
// takes ownership of it.
const auto* const kNeedsPostgres = ::testing::AddGlobalTestEnvironment(new NeedsPostgres);

// Failures throw, so an open in a fixture's member initializer ends that test with the error's
// message rather than leaving a null store. connections sets how many connections the store may
// use.
std::unique_ptr<Store> open_at(const std::string& address, int connections = 4) {
  auto opened = open_postgres_store(address, {.connections = connections});
  if (!opened) throw std::runtime_error("open: " + opened.error().message);
  return std::move(opened).value();
}

// A schema of the test's own, dropped after it.
struct Schema {
  TestPostgres& server = TestPostgres::get();
  std::string name = server.new_schema("store");
  // Fixtures declare the Schema before their stores, so every store is destroyed before its schema
  // is dropped.
  ~Schema() { server.drop_schema(name); }
  std::string address() const { return server.address(name); }
};

struct InASchema {
  Schema schema;
  std::unique_ptr<Store> make() { return open_at(schema.address()); }
};

// Runs every StoreContract test on PostgreSQL, each in a schema of its own.
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, StoreContract, InASchema);

// ---- two instances on one database

class PostgresInstances : public ::testing::Test {
 protected:
  Schema schema;
  std::unique_ptr<Store> first = open_at(schema.address());
  std::unique_ptr<Store> second = open_at(schema.address());
  // Odd indices go to the second store and even ones to the first, so concurrent threads are split
  // between the two instances.
  Store& instance(int i) { return i % 2 ? *second : *first; }
};

// 60 packages are published and 16 threads claim 5 each, 80 claims in all. Each published package
// must be claimed exactly once, and the remaining 20 claims get "last".
TEST_F(PostgresInstances, ClaimsAtOnceNeverGiveAPackageTwice) {
  ASSERT_TRUE(must(first->add_user(person("alice"))));
  std::vector<std::string> packages;
  for (int i = 0; i < 60; ++i) packages.push_back("k" + std::to_string(i));
  ASSERT_TRUE(must(second->publish_key_packages("alice", packages, "last", false, 200)));

  constexpr int kThreads = 16;
  constexpr int kClaims = 5;
  std::vector<std::vector<std::string>> taken(kThreads);
  at_once(kThreads, [&](int t) {
    for (int i = 0; i < kClaims; ++i) {
      auto claimed = must(instance(t).claim_key_package("alice"));
      // A claim that found nothing records an empty string, which matches neither a package nor
      // "last" and so fails the counts below.
      taken[t].push_back(claimed ? claimed->key_package : "");
    }
  });
  std::multiset<std::string> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  for (const std::string& package : packages) EXPECT_EQ(all.count(package), 1u) << package;
  EXPECT_EQ(all.count("last"), kThreads * kClaims - packages.size());
  // The count left is zero once all 60 published packages are claimed, however many times "last"
  // was handed out.
  EXPECT_EQ(must(first->key_package_count("alice")).count, 0);
}

// 16 threads try 6 enqueues each, 96 in all, against a maximum of 50. Exactly 50 ids must come
// back, and the queue read through the other instance must hold those ids in ascending order.
TEST_F(PostgresInstances, EnqueuingAtOnceStopsAtTheMaximumInTheOrderOfTheirIds) {
  for (const char* name : {"alice", "bob"}) ASSERT_TRUE(must(first->add_user(person(name))));
  constexpr std::size_t kMax = 50;
  constexpr int kThreads = 16;
  constexpr int kEach = 6;
  std::vector<std::vector<int64_t>> kept(kThreads);
  at_once(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      auto id = must(instance(t).enqueue("alice", "bob", "t" + std::to_string(t), kMax));
      if (id) kept[t].push_back(*id);
    }
  });
  std::set<int64_t> answered;
  for (const auto& mine : kept) {
    answered.insert(mine.begin(), mine.end());
    // One thread's envelopes, kept one after another, have growing ids.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
  }
  EXPECT_EQ(answered.size(), kMax);
  const std::vector<Waiting> waiting = must(second->waiting("alice", 0, 1000));
  EXPECT_EQ(ids_of(waiting), std::vector<int64_t>(answered.begin(), answered.end()));
}

// Each pair's members invite each other at the same moment from different instances. One call must
// find the other's invitation and connect, the other must record an invitation, and no invitation
// may be left.
TEST_F(PostgresInstances, InvitationsCrossingAtOnceMakeContacts) {
  constexpr int kPairs = 12;
  auto a = [](int pair) { return "a" + std::to_string(pair); };
  auto b = [](int pair) { return "b" + std::to_string(pair); };
  for (int pair = 0; pair < kPairs; ++pair) {
    ASSERT_TRUE(must(first->add_user(person(a(pair)))));
    ASSERT_TRUE(must(first->add_user(person(b(pair)))));
  }
  std::vector<InviteOutcome> outcomes(2 * kPairs);
  at_once(2 * kPairs, [&](int t) {
    const int pair = t / 2;
    outcomes[t] = t % 2 ? must(second->invite(b(pair), a(pair)))
                        : must(first->invite(a(pair), b(pair)));
  });
  for (int pair = 0; pair < kPairs; ++pair) {
    std::multiset<InviteOutcome> both{outcomes[2 * pair], outcomes[2 * pair + 1]};
    EXPECT_EQ(both, (std::multiset{InviteOutcome::connected, InviteOutcome::invited})) << pair;
    const Relation r = must(first->relation(a(pair), b(pair)));
    EXPECT_TRUE(r.contacts) << pair;
    EXPECT_FALSE(r.a_invited_b || r.b_invited_a) << pair;
  }
}

// In each of five rounds, eight threads spread over both instances add the same name, and exactly
// one add may succeed.
TEST_F(PostgresInstances, OneNameSignedUpOnBothAtOnceGoesToOne) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "zoe" + std::to_string(round);
    std::atomic<int> winners{0};
    at_once(kThreads, [&](int t) {
      if (must(instance(t).add_user(person(name)))) winners.fetch_add(1);
    });
    EXPECT_EQ(winners.load(), 1) << name;
  }
}

// Each of 30 names is deleted through one instance while the other tries to sign it up again. The
// add must fail whether it runs before the delete, when the name is taken, or after it, when the
// name stays retired; no account may remain.
TEST_F(PostgresInstances, ANameDeletedOnOneWhileSignedUpOnTheOtherStaysRetired) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(must(first->add_user(person("zoe" + std::to_string(round)))));
  }
  std::vector<bool> taken(kRounds);
  at_once(2 * kRounds, [&](int t) {
    const std::string name = "zoe" + std::to_string(t / 2);
    if (t % 2) {
      taken[t / 2] = must(second->add_user(person(name)));
    } else {
      must(first->delete_user(name));
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_FALSE(taken[round]) << round;
    EXPECT_FALSE(must(first->user("zoe" + std::to_string(round)))) << round;
  }
}

// ---- the schema

TEST(PostgresStore, InstancesOpeningAFreshDatabaseTogetherMigrateItOnce) {
  Schema schema;
  constexpr int kInstances = 6;
  std::vector<std::unique_ptr<Store>> stores(kInstances);
  std::vector<std::string> failures(kInstances);
  at_once(kInstances, [&](int i) {
    auto opened = open_postgres_store(schema.address(), {.connections = 1});
    if (opened) {
      stores[i] = std::move(opened).value();
    } else {
      failures[i] = opened.error().message;
    }
  });
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(schema.server.exec("SELECT version FROM store_schema", schema.name), "2");
  ASSERT_TRUE(stores.front() && stores.back());
  ASSERT_TRUE(must(stores.front()->add_user(person("alice"))));
  EXPECT_TRUE(must(stores.back()->user("alice")));
}

TEST(PostgresStore, ASchemaNewerThanTheProgramIsRefusedAnOlderOneBroughtForward) {
  Schema schema;
  ASSERT_TRUE(must(open_at(schema.address())->add_user(person("alice"))));
  // Marks the database one version past the 2 this program writes.
  schema.server.exec("UPDATE store_schema SET version = 3", schema.name);
  auto refused = open_postgres_store(schema.address());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("schema version 3 is newer"), std::string::npos)
      << refused.error().message;

  // Refused, the database was left as it was.
  schema.server.exec("UPDATE store_schema SET version = 2", schema.name);
  // Reopening at version 2 finds alice, so the refused open left the data as it was.
  EXPECT_TRUE(must(open_at(schema.address())->user("alice")));

  // The first version's database: brought forward, its accounts kept.
  schema.server.exec("DROP TABLE rate_windows; UPDATE store_schema SET version = 1", schema.name);
  // Opening must bring version 1 forward to 2 and make rate_windows again, which count_rate_event
  // then needs.
  auto store = open_at(schema.address());
  EXPECT_EQ(schema.server.exec("SELECT version FROM store_schema", schema.name), "2");
  EXPECT_TRUE(must(store->user("alice")));
  EXPECT_TRUE(must(store->count_rate_event("brake", "k", 0, 1000, 10)).counted);
}

TEST(PostgresStore, AServerThatCannotBeReachedFailsTheOpen) {
  // An empty temporary folder holds no server socket, so the connection attempt fails.
  zopiru::testing::TempDir nothing_there;
  auto refused = open_postgres_store(
      "postgresql:///postgres?host=" + nothing_there.path().string() + "&user=zopiru");
  ASSERT_FALSE(refused);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(refused.error().message.rfind("postgresql: connecting", 0), 0u)
      << refused.error().message;
}

// ---- durability

// The server is set to answer commits before they are flushed (synchronous_commit off): the
// store's sessions must not be, or a crash of the server loses what the store answered.
TEST(PostgresStore, WhatACallAnsweredOutlivesACrashOfTheServer) {
  // The test uses a server of its own, since it changes the server's settings and crashes it.
  auto server = TestPostgres::own();
  server->exec("ALTER SYSTEM SET synchronous_commit = off");
  server->exec("SELECT pg_reload_conf()");
  constexpr int kThreads = 8;
  std::vector<std::vector<int64_t>> answered(kThreads);
  {
    auto store = open_at(server->address(), kThreads);
    ASSERT_TRUE(must(store->add_user(person("sender"))));
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(must(store->add_user(person("r" + std::to_string(t)))));
    }
    // started holds the crash back until the writers run, and the 300 ms that follow let them
    // collect answers first.
    std::atomic<bool> started{false};
    std::thread crash([&] {
      while (!started.load()) std::this_thread::yield();
      std::this_thread::sleep_for(300ms);
      server->crash_and_restart();
    });
    // Each thread keeps envelopes until its call fails (the server went down under it).
    at_once(kThreads, [&](int t) {
      started = true;
      const std::string to = "r" + std::to_string(t);
      for (;;) {
        // A limit of a million keeps the queue from ever filling, so every success carries an id.
        auto id = store->enqueue(to, "sender", "envelope", 1'000'000);
        if (!id) return;
        ASSERT_TRUE(*id);
        answered[t].push_back(**id);
      }
    });
    crash.join();
  }
  // A store opened after the restart sees only what survived the crash.
  auto store = open_at(server->address());
  size_t lost = 0;
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::set<int64_t> kept;
    for (const Waiting& w : must(store->waiting("r" + std::to_string(t), 0, 1'000'000))) {
      kept.insert(w.id);
    }
    total += answered[t].size();
    // Every id a call returned must still be waiting; a missing one means an answered enqueue was
    // lost.
    for (int64_t id : answered[t]) lost += kept.count(id) ? 0 : 1;
  }
  // At least one enqueue must have been answered before the crash, or finding no losses proves
  // nothing.
  EXPECT_GT(total, 0u);
  EXPECT_EQ(lost, 0u) << "of " << total << " answered";
}

// ---- connections the server drops

class PostgresDroppedConnections : public ::testing::Test {
 protected:
  Schema schema;
  // The application name marks this store's connections, so the server's activity view can count
  // and end them without touching other sessions.
  const std::string application = "dropped_" + schema.name;
  std::unique_ptr<Store> store =
      open_at(schema.address() + "&application_name=" + application, 2);

  void SetUp() override { ASSERT_TRUE(must(store->add_user(person("alice")))); }

  // The store's connections, as the server lists them, that match `condition`.
  std::string backends(const std::string& condition = "true") {
    // condition is pasted into the SQL as given.
    return "FROM pg_stat_activity WHERE application_name = '" + application + "' AND " +
           condition;
  }
  int64_t count(const std::string& condition = "true") {
    return std::stoll(admin.exec("SELECT count(*) " + backends(condition)).value());
  }
  // Waits (a while at most) until `condition` holds for `n` of them.
  bool wait_for(int64_t n, const std::string& condition = "true") {
    // Polls every 10 ms, a thousand times, about ten seconds in all.
    for (int i = 0; i < 1000; ++i) {
      if (count(condition) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void end(const std::string& condition = "true") {
    // pg_terminate_backend ends each matching server process, as a server dropping connections
    // would.
    admin.exec("SELECT pg_terminate_backend(pid) " + backends(condition));
  }

  // Declared last, so it is built after application and schema, which backends() and its address
  // need.
  TestPostgres::Admin admin{schema.server.address()};
};

TEST_F(PostgresDroppedConnections, OnesEndedWhileIdleAreMadeAnewBeforeTheNextCall) {
  // A connection for writes, one or two for reads, all idle.
  at_once(2, [&](int) {
    for (int i = 0; i < 20; ++i) must(store->user("alice"));
  });
  ASSERT_GE(count(), 2);
  end();
  ASSERT_TRUE(wait_for(0));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(must(store->user("alice")));
  // Calls made one after another need one connection, and only one is made again, so the store
  // reconnects only as calls need it.
  EXPECT_EQ(count(), 1);
}

TEST_F(PostgresDroppedConnections, ACallWhoseConnectionIsLostFailsAndTheNextOneReconnects) {
  // The call waits for a lock that another session holds; meanwhile its connection is ended.
  TestPostgres::Admin locker(schema.server.address(schema.name));
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE accounts IN ACCESS EXCLUSIVE MODE");
  auto blocked = std::async(std::launch::async, [&] { return store->user("alice"); });
  // Waits until the blocked connection shows as waiting on a lock, then ends only that one.
  ASSERT_TRUE(wait_for(1, "wait_event_type = 'Lock'"));
  end("wait_event_type = 'Lock'");
  auto failed = blocked.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("postgresql: ", 0), 0u) << failed.error().message;
  // Releasing the lock lets later calls run. A read and then a write must each reconnect and
  // succeed.
  locker.exec("ROLLBACK");

  EXPECT_TRUE(must(store->user("alice")));
  EXPECT_TRUE(must(store->add_user(person("bob"))));
}

}  // namespace
}  // namespace store_testing
