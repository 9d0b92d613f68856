// Speed of sessions, each beside a floor measured in the same run: what one message costs at
// the least (an Ed25519 signature and its check, AES-128-GCM both ways over the text, and one
// durable SQLite transaction on the same file system). Ratios are counters: `x_floor` for a
// message, `x_one_session` for the store of 1,000 sessions against the store of one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "counting_vfs.h"
#include "mls/key_package.h"
#include "mls/primitives.h"
#include "profile.h"
#include "store.h"
#include "temp_dir.h"
#include "zopiru/base/base64.h"
#include "zopiru/e2e.h"

namespace {

namespace fs = std::filesystem;
using zopiru::e2e::E2eState;
using zopiru::e2e::Json;
namespace base = zopiru::base;
using Clock = std::chrono::steady_clock;
using zopiru::testing::TempDir;

const std::string kPlaintext(200, 't');

Json must(E2eState& state, std::string_view cmd, const Json& args = Json::object()) {
  auto r = zopiru::e2e::handle(state, cmd, args);
  if (!r) {
    fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(cmd.size()), cmd.data(),
            r.error().c_str());
    abort();
  }
  return *r;
}

template <class T>
T must(mls::Result<T> r) {
  if (!r) abort();
  return std::move(*r);
}

// Two users, each with a store of their own.
struct Pair {
  TempDir tmp;
  E2eState alice{tmp.path() / "a"}, bob{tmp.path() / "b"};
  Pair() {
    must(alice, "open", {{"username", "alice"}});
    must(bob, "open", {{"username", "bob"}});
  }
  std::string alice_key_package() {
    return must(alice, "key_packages", {{"count", 1}})["key_packages"][0];
  }
  void connect() {
    Json started = must(bob, "start", {{"peer", "alice"}, {"key_package", alice_key_package()}});
    must(alice, "receive", {{"peer", "bob"}, {"t", "w"}, {"data", started["welcome"]}});
  }
};

// The floor of one message, in nanoseconds; measured once per run.
double floor_ns() {
  static const double ns = [] {
    const TempDir tmp;
    auto opened = zopiru::e2e::open_db(tmp.path() / "floor.sqlite");
    if (!opened) abort();
    base::sqlite::Db db = std::move(*opened);
    if (!db.exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB)")) abort();
    auto made = must(mls::primitives::ed25519_generate());
    auto key = must(mls::primitives::Ed25519Key::from_private(made.private_key));
    const base::Bytes aead_key(16, 1), nonce(12, 2);
    const base::ByteView text = base::view(kPlaintext);
    auto once = [&] {
      base::Bytes signature = must(key.sign(text));
      if (!mls::primitives::ed25519_verify(made.public_key, text, signature)) abort();
      base::Bytes sealed = must(mls::primitives::aead_seal(aead_key, nonce, {}, text));
      benchmark::DoNotOptimize(must(mls::primitives::aead_open(aead_key, nonce, {}, sealed)));
      auto tx = base::sqlite::Transaction::begin(db);
      if (!tx) abort();
      auto insert = db.prepare("INSERT OR REPLACE INTO t (k, v) VALUES (1, ?1)");
      if (!insert || !insert->bind(1, base::ByteView(sealed)) || !insert->run() || !tx->commit()) {
        abort();
      }
    };
    for (int i = 0; i < 20; ++i) once();
    const int n = 300;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) once();
    const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return elapsed / n;
  }();
  return ns;
}

// `calls`: how many engine calls an iteration makes, each with its own durable transaction.
void report_floor(benchmark::State& bench, double ns_per_iteration, int calls) {
  bench.counters["floor_us"] = floor_ns() / 1000;
  bench.counters["x_floor"] = ns_per_iteration / floor_ns();
  bench.counters["x_floor_per_call"] = ns_per_iteration / calls / floor_ns();
}

double ns_per_iteration(Clock::time_point start, const benchmark::State& bench) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(bench.iterations());
}

void BM_MessageFloor(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(floor_ns());
  bench.counters["floor_us"] = floor_ns() / 1000;
}
BENCHMARK(BM_MessageFloor)->Iterations(1);

// bob encrypts a 200-byte text, alice reads it: two calls, on two stores.
void BM_EncryptReceive(benchmark::State& bench) {
  Pair pair;
  pair.connect();
  const Json encrypt_args = {{"peer", "alice"}, {"plaintext", kPlaintext}};
  int64_t journals = 0;
  const auto start = Clock::now();
  for (auto _ : bench) {
    const int64_t before = zopiru::bench::journals_opened;
    Json sent = must(pair.bob, "encrypt", encrypt_args);
    Json got = must(pair.alice, "receive", {{"peer", "bob"}, {"t", "m"}, {"data", sent["data"]}});
    if (got["kind"] != "message") abort();
    journals += zopiru::bench::journals_opened - before;
  }
  report_floor(bench, ns_per_iteration(start, bench), 2);
  bench.counters["journals_per_message"] =
      static_cast<double>(journals) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_EncryptReceive)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The least a durable write costs this file system: one page overwritten in place and synced,
// after the same pause, in microseconds.
double overwrite_sync_us(const fs::path& dir, std::chrono::milliseconds pause) {
  const std::string page(4096, 'p');
  const int fd = ::open((dir / "overwrite").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto write_page = [&] {
    if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fdatasync(fd) != 0) abort();
  };
  if (fd < 0) abort();
  write_page();
  double total_us = 0;
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    write_page();
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  ::close(fd);
  return total_us / n;
}

// A text's two calls as a conversation makes them: bob's encrypt, then alice's receive, each
// after a pause (a person types between texts; the file system is idle when the call comes).
// Besides the time of each call, what the file system took of it: syncs per call and their
// time, the journal's deletion (the commit itself), and the floor of a single sync.
void BM_TextAfterPause(benchmark::State& bench) {
  using namespace std::chrono_literals;
  static constexpr auto kPause = 20ms;
  Pair pair;
  pair.connect();
  const Json encrypt_args = {{"peer", "alice"}, {"plaintext", kPlaintext}};
  auto& work = zopiru::bench::file_system_work;
  const int64_t syncs_before = work.syncs, sync_ns_before = work.sync_ns;
  const int64_t deletion_ns_before = work.deletion_ns;
  double encrypt_ns = 0, receive_ns = 0;
  // The time of the call alone, added to `total` and to the iteration's.
  double iteration_ns = 0;
  auto timed_call = [&iteration_ns](double& total, auto&& call) {
    std::this_thread::sleep_for(kPause);
    const auto start = Clock::now();
    Json answer = call();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    total += ns;
    iteration_ns += ns;
    return answer;
  };
  for (auto _ : bench) {
    iteration_ns = 0;
    Json sent = timed_call(encrypt_ns, [&] { return must(pair.bob, "encrypt", encrypt_args); });
    Json got = timed_call(receive_ns, [&] {
      return must(pair.alice, "receive", {{"peer", "bob"}, {"t", "m"}, {"data", sent["data"]}});
    });
    if (got["kind"] != "message") abort();
    bench.SetIterationTime(iteration_ns / 1e9);
  }
  const double calls = 2.0 * static_cast<double>(bench.iterations());
  const double n = static_cast<double>(bench.iterations());
  bench.counters["encrypt_us"] = encrypt_ns / n / 1000;
  bench.counters["receive_us"] = receive_ns / n / 1000;
  bench.counters["syncs_per_call"] = static_cast<double>(work.syncs - syncs_before) / calls;
  bench.counters["sync_us_per_call"] =
      static_cast<double>(work.sync_ns - sync_ns_before) / calls / 1000;
  bench.counters["commit_us_per_call"] =
      static_cast<double>(work.deletion_ns - deletion_ns_before) / calls / 1000;
  bench.counters["one_sync_floor_us"] = overwrite_sync_us(pair.tmp.path(), kPause);
}
BENCHMARK(BM_TextAfterPause)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();

// key_packages with count 100 and the last-resort one.
void BM_KeyPackages100(benchmark::State& bench) {
  Pair pair;
  for (auto _ : bench) {
    Json made = must(pair.alice, "key_packages", {{"count", 100}, {"last_resort", true}});
    if (made["key_packages"].size() != 100) abort();
  }
}
BENCHMARK(BM_KeyPackages100)->Unit(benchmark::kMillisecond)->Repetitions(3);

// bob's start and alice's receive of the Welcome.
void BM_StartAndJoin(benchmark::State& bench) {
  Pair pair;
  Json stock = Json::array();
  int64_t journals = 0;
  const auto start = Clock::now();
  for (auto _ : bench) {
    if (stock.empty()) {
      bench.PauseTiming();
      stock = must(pair.alice, "key_packages", {{"count", 100}})["key_packages"];
      bench.ResumeTiming();
    }
    Json kp = stock.back();
    stock.erase(stock.size() - 1);
    const int64_t before = zopiru::bench::journals_opened;
    Json started = must(pair.bob, "start", {{"peer", "alice"}, {"key_package", kp}});
    Json joined = must(pair.alice, "receive", {{"peer", "bob"}, {"t", "w"}, {"data", started["welcome"]}});
    if (joined["kind"] != "joined") abort();
    journals += zopiru::bench::journals_opened - before;
  }
  // The pauses to make key packages are outside the timing but inside this clock: one in
  // a hundred iterations, small beside the rest.
  report_floor(bench, ns_per_iteration(start, bench), 2);
  bench.counters["journals_per_iteration"] =
      static_cast<double>(journals) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_StartAndJoin)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// `open` then `has_session` on a store holding N sessions, each with another contact.
void BM_OpenAndFind(benchmark::State& bench) {
  static double one_session_ns = 0;
  const int n = static_cast<int>(bench.range(0));
  const TempDir tmp;
  const fs::path& dir = tmp.path();
  {
    E2eState alice(dir);
    must(alice, "open", {{"username", "alice"}});
    auto made = must(mls::primitives::ed25519_generate());
    mls::SignatureKeyPair contact{std::move(made.private_key), std::move(made.public_key)};
    auto tx = zopiru::e2e::WriteTransaction::begin(*alice.store);  // fast set-up: one transaction
    if (!tx) abort();
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%04d", i);
      const std::string user(name);
      mls::Credential credential{mls::Credential::Basic{base::to_public(base::view(user))}};
      auto kp = must(mls::build_key_package(credential, contact,
                                            zopiru::e2e::key_package_options(false)));
      must(alice, "start", {{"peer", user},
                            {"key_package", base::to_base64(*mls::tls::encode(kp.key_package))}});
    }
    if (!tx->commit()) abort();
  }
  E2eState alice(dir);
  const auto start = Clock::now();
  for (auto _ : bench) {
    must(alice, "open", {{"username", "alice"}});
    if (!must(alice, "has_session", {{"peer", "p0000"}}).get<bool>()) abort();
  }
  const double ns = ns_per_iteration(start, bench);
  if (n == 1) one_session_ns = ns;
  if (one_session_ns > 0) bench.counters["x_one_session"] = ns / one_session_ns;
}
BENCHMARK(BM_OpenAndFind)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
