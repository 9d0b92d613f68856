// Speed of the store on SQLite where the relay leans on it: `relation`, asked for every
// envelope relayed, from one thread and from several, and while other threads keep envelopes
// (a read must not wait behind a write's flush); and `enqueue`, from one thread and from 16 at
// once (their calls share commits). The file is in the system's temporary folder, on whatever
// disk that is: a write's figure is mostly that disk's flush.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store_testing.h"
#include "temp_dir.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/sqlite_store.h"

namespace {

using namespace zopiru::server;
using store_testing::must;
using store_testing::person;

constexpr int kAccounts = 1000;
constexpr int kContactsEach = 5;

std::string name(int i) { return "user" + std::to_string(i % kAccounts); }

// Runs body(i) for i in [0, n) on `threads` threads: calls that write share their commits.
template <class Body>
void spread(int n, int threads, Body body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) body(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
}

// 1,000 accounts, each a contact of the next five.
struct World {
  zopiru::testing::TempDir dir;
  std::unique_ptr<Store> store;

  World() {
    auto opened = open_sqlite_store(dir.path() / "store.db");
    if (!opened) std::abort();
    store = std::move(opened).value();
    spread(kAccounts, 64, [&](int i) {
      must(store->add_user(person(name(i))));
    });
    spread(kAccounts * kContactsEach, 64, [&](int k) {
      const int i = k / kContactsEach;
      const int j = i + 1 + k % kContactsEach;
      must(store->invite(name(i), name(j)));
      must(store->accept(name(j), name(i)));
    });
  }
};

World& world() {
  static World w;
  return w;
}

// Half of the pairs asked are contacts, half are not.
void BM_Relation(benchmark::State& state) {
  Store& store = *world().store;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(must(store.relation(name(i), name(i + 1 + i % (2 * kContactsEach)))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Relation)->ThreadRange(1, 8)->UseRealTime();

// The same from one thread, while 16 others keep envelopes as fast as the disk takes them.
void BM_RelationWhileWriting(benchmark::State& state) {
  Store& store = *world().store;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t * 61; !stop.load(); i += 16) {
        auto id = must(store.enqueue(name(i), name(i + 1), std::string(1000, 'e'),
                                     limits::kQueueMax));
        if (id) must(store.remove_waiting(name(i), {*id}));
      }
    });
  }
  int i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(must(store.relation(name(i), name(i + 1 + i % (2 * kContactsEach)))));
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelationWhileWriting)->UseRealTime();

// One envelope of 1,000 bytes kept per call (the queues are far from full).
void BM_Enqueue(benchmark::State& state) {
  Store& store = *world().store;
  const std::string payload(1000, 'e');
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    i += 7;
    if (!must(store.enqueue(name(i), name(i + 1), payload, limits::kQueueMax))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
