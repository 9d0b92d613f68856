// A process reading a batch of envelopes is killed before each of the statements the batch runs
// on the file in turn. The store it leaves has read all of the batch or none of it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "fixture.h"
#include "store.h"

namespace zopiru::e2e::testing {
namespace {

// Counts down the statements that start on a connection; at zero the process dies at once.
int count_down(unsigned, void* left, void*, void*) {
  if (--*static_cast<int64_t*>(left) == 0) ::raise(SIGKILL);
  return 0;
}

class BatchCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(bob, alice); }

  // Ten texts of bob's, as the page would hand them over.
  Json next_batch(int round) {
    Json envelopes = Json::array();
    for (int i = 0; i < 10; ++i) {
      const std::string payload = Json{{"kind", "text"}, {"text", std::to_string(round) + "." + std::to_string(i)}}.dump();
      envelopes.push_back({{"peer", "bob"}, {"t", "m"}, {"data", encrypt(bob, alice, payload)}});
    }
    return envelopes;
  }

  // `receive_batch` in alice's store, in a process that dies as the `kill_at`-th statement
  // starts.
  void batch_killed_at(const Json& envelopes, int64_t kill_at) {
    alice.ok("close");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      E2eState state(alice.data_dir);
      if (!handle(state, "open", {{"username", "alice"}})) _exit(1);
      sqlite3_trace_v2(state.store->storage.db().handle(), SQLITE_TRACE_STMT, count_down, &kill_at);
      _exit(handle(state, "receive_batch", {{"envelopes", envelopes}}) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << kill_at;
    alice.ok("open", {{"username", "alice"}});
  }

  Engine alice{"alice"}, bob{"bob"};
};

TEST_F(BatchCrashTest, AKilledBatchLeavesTheStoreBeforeOrAfterIt) {
  // How many statements a batch runs, counted on one that completes.
  int64_t counted = 0;
  sqlite3_trace_v2(alice.store().storage.db().handle(), SQLITE_TRACE_STMT,
                   [](unsigned, void* n, void*, void*) { return ++*static_cast<int64_t*>(n), 0; },
                   &counted);
  alice.ok("receive_batch", {{"envelopes", next_batch(0)}});
  sqlite3_trace_v2(alice.store().storage.db().handle(), 0, nullptr, nullptr);
  ASSERT_GT(counted, 50);

  // Every few statements, the last one (the commit) among them, and once not at all.
  std::vector<int64_t> kill_points;
  for (int64_t at = 1; at < counted; at += 1 + counted / 25) kill_points.push_back(at);
  kill_points.insert(kill_points.end(), {counted, counted + 1});
  int before = 0, after = 0, round = 0;
  for (int64_t kill_at : kill_points) {
    ++round;
    SCOPED_TRACE("killed at statement " + std::to_string(kill_at) + " of " + std::to_string(counted));
    const Json envelopes = next_batch(round);
    batch_killed_at(envelopes, kill_at);
    // Given again, the batch is read whole (none of it was kept) or not at all (all of it was).
    std::set<std::string> kinds;
    for (const Json& answer : alice.ok("receive_batch", {{"envelopes", envelopes}})) {
      kinds.insert(answer.value("kind", answer.dump()));
    }
    ASSERT_EQ(kinds.size(), 1u) << Json(kinds).dump();
    (*kinds.begin() == "message" ? before : after) += 1;
    // Each text of the round kept once, with its message.
    Json kept = alice.ok("history_list", {{"peer", "bob"}, {"limit", 10}});
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(kept[9 - i]["text"], std::to_string(round) + "." + std::to_string(i));
    }
  }
  // Killed before its commit, a batch was never kept.
  EXPECT_GE(before, std::ssize(kill_points) - 2);
  EXPECT_GE(after, 1);
}

}  // namespace
}  // namespace zopiru::e2e::testing
