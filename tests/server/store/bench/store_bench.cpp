// Speed of the store where the relay leans on it, on SQLite and on PostgreSQL side by side:
// `relation`, asked for every envelope relayed, from one thread and from several, and while
// other threads keep envelopes (a read must not wait behind a write's flush); and `enqueue`,
// from one thread and from 16 at once (their calls share commits). SQLite's file, and
// PostgreSQL's cluster (a server of the benchmark's own, tests/common/postgres.sh, reached
// through its Unix socket), are in the system's temporary folder, on whatever disk that is: a
// write's figure is mostly that disk's flush.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres_testing.h"
#include "store_testing.h"
#include "temp_dir.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/postgres_store.h"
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

enum class Backend { sqlite, postgres };

std::unique_ptr<Store> open_store(Backend backend, const zopiru::testing::TempDir& dir) {
  auto opened = backend == Backend::sqlite
                    ? open_sqlite_store(dir.path() / "store.db")
                    : open_postgres_store(store_testing::TestPostgres::get().address(
                          store_testing::TestPostgres::get().new_schema("bench")));
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message.c_str());
    std::abort();
  }
  return std::move(opened).value();
}

// 1,000 accounts, each a contact of the next five.
struct World {
  zopiru::testing::TempDir dir;
  std::unique_ptr<Store> store;

  explicit World(Backend backend) : store(open_store(backend, dir)) {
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

// The world of the back end, made once; nullptr (the benchmark skipped, saying why) without a
// PostgreSQL server.
template <Backend backend>
Store* store_of(benchmark::State& state) {
  if (backend == Backend::postgres) {
    const std::string& why = store_testing::TestPostgres::get().unavailable();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return nullptr;
    }
  }
  static World w(backend);
  return w.store.get();
}

// Half of the pairs asked are contacts, half are not.
template <Backend backend>
void BM_Relation(benchmark::State& state) {
  Store* const store = store_of<backend>(state);
  if (store == nullptr) return;
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(
        must(store->relation(name(i), name(i + 1 + i % (2 * kContactsEach)))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Relation, Backend::sqlite)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Relation, Backend::postgres)->ThreadRange(1, 8)->UseRealTime();

// The same from one thread, while 16 others keep envelopes as fast as the disk takes them.
template <Backend backend>
void BM_RelationWhileWriting(benchmark::State& state) {
  Store* const store = store_of<backend>(state);
  if (store == nullptr) return;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t * 61; !stop.load(); i += 16) {
        auto id = must(store->enqueue(name(i), name(i + 1), std::string(1000, 'e'),
                                      limits::kQueueMax));
        if (id) must(store->remove_waiting(name(i), {*id}));
      }
    });
  }
  int i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(
        must(store->relation(name(i), name(i + 1 + i % (2 * kContactsEach)))));
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_RelationWhileWriting, Backend::sqlite)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RelationWhileWriting, Backend::postgres)->UseRealTime();

// One envelope of 1,000 bytes kept per call (the queues are far from full).
template <Backend backend>
void BM_Enqueue(benchmark::State& state) {
  Store* const store = store_of<backend>(state);
  if (store == nullptr) return;
  const std::string payload(1000, 'e');
  int i = static_cast<int>(state.thread_index()) * 97;
  for (auto _ : state) {
    i += 7;
    if (!must(store->enqueue(name(i), name(i + 1), payload, limits::kQueueMax))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Enqueue, Backend::sqlite)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Enqueue, Backend::postgres)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
