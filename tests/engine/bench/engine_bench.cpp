// Speed of the engine's store: `open` of an existing user, `notes_add`, `notes_list` of a
// full pad, and `history_list` of the newest 200 entries of a conversation of 10,000, with
// what each kept entry adds to the file beyond its text. `notes_add` also reports how many
// rollback journals it creates per call: each one is one durable transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "counting_vfs.h"
#include "history.h"
#include "notes.h"
#include "temp_dir.h"
#include "zopiru/base/sqlite.h"
#include "zopiru/e2e.h"

namespace {

namespace fs = std::filesystem;
using zopiru::e2e::E2eState;
using zopiru::e2e::Json;
using zopiru::bench::install_counting_vfs;
using zopiru::bench::journals_opened;
namespace base = zopiru::base;

// Holds alice's engine in a folder of its own. dir_ is declared before state_, so the folder
// exists before the state is built under it, and the state is destroyed before the folder is
// removed.
class Engine {
 public:
  // Opening at construction means every benchmark starts with alice's store file already at
  // db_path.
  Engine() { must(call("open", {{"username", "alice"}})); }

  base::Expected<Json, std::string> call(std::string_view cmd, const Json& args = Json()) {
    return zopiru::e2e::handle(state_, cmd, args);
  }
  // BM_NotesListFullPad opens this path with OpenMode::existing, so a wrong path makes the open
  // fail and must_sql abort rather than fill a new, empty file.
  fs::path db_path() const { return dir_.path() / "e2e" / "alice.e2e.sqlite"; }
  E2eState& state() { return state_; }

  // Aborts rather than carrying on, so a failed call is never timed or counted as though it had
  // worked.
  static void must(const base::Expected<Json, std::string>& r) {
    if (!r) {
      fprintf(stderr, "engine call failed: %s\n", r.error().c_str());
      abort();
    }
  }
  template <class T>
  static void must_sql(const base::sqlite::Result<T>& r) {
    if (!r) {
      fprintf(stderr, "SQL failed: %s\n", r.error().to_string().c_str());
      abort();
    }
  }

 private:
  zopiru::testing::TempDir dir_;
  E2eState state_{dir_.path() / "e2e"};
};

const Json kFont = {{"family", "Tahoma"}, {"color", "#1f3a93"}, {"bold", false}, {"italic", true}};
const std::string kText = "Penser à rappeler le garage avant jeudi, et racheter du café.";

void BM_OpenExistingUser(benchmark::State& bench) {
  Engine engine;
  for (auto _ : bench) {
    bench.PauseTiming();
    Engine::must(engine.call("close"));
    bench.ResumeTiming();
    Engine::must(engine.call("open", {{"username", "alice"}}));
  }
}
BENCHMARK(BM_OpenExistingUser)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NotesAdd(benchmark::State& bench) {
  Engine engine;
  const Json args = {{"text", kText}, {"font", kFont}};
  int64_t journals = 0;
  int64_t in_pad = 0;
  for (auto _ : bench) {
    // The pad is cleared, untimed, just before it would reach kNotesMax, and in_pad restarts at 1
    // for the add that follows. So the pad never holds more than kNotesMax - 1 notes.
    if (++in_pad == zopiru::e2e::kNotesMax) {
      bench.PauseTiming();
      Engine::must(engine.call("notes_clear"));
      in_pad = 1;
      bench.ResumeTiming();
    }
    // Only journals opened during the timed add are counted, not those of notes_clear. A
    // journals_per_call of 1.0 means one durable transaction per add.
    int64_t before = journals_opened;
    Engine::must(engine.call("notes_add", args));
    journals += journals_opened - before;
  }
  bench.counters["journals_per_call"] =
      benchmark::Counter(static_cast<double>(journals) / static_cast<double>(bench.iterations()));
}
BENCHMARK(BM_NotesAdd)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NotesListFullPad(benchmark::State& bench) {
  Engine engine;
  // Filled in one transaction: 10,000 calls of notes_add would each wait for the disk.
  auto db = base::sqlite::Db::open(engine.db_path().string(), base::sqlite::OpenMode::existing);
  Engine::must_sql(db);
  Engine::must_sql(db->exec("BEGIN"));
  auto insert = db->prepare("INSERT INTO zopiru_notes (at, text, font) VALUES (?1, ?2, ?3)");
  Engine::must_sql(insert);
  const std::string font = kFont.dump();
  for (int64_t i = 0; i < zopiru::e2e::kNotesMax; ++i) {
    // The at values rise by one per row, so every note has its own time.
    Engine::must_sql(insert->bind(1, 1700000000 + i));
    Engine::must_sql(insert->bind(2, std::string_view(kText)));
    Engine::must_sql(insert->bind(3, std::string_view(font)));
    Engine::must_sql(insert->run());
    Engine::must_sql(insert->reset());
  }
  Engine::must_sql(db->exec("COMMIT"));

  for (auto _ : bench) {
    auto list = engine.call("notes_list");
    Engine::must(list);
    // A shorter list means that not every inserted note came back, which would make the timing
    // meaningless, so the benchmark aborts.
    if (list->size() != static_cast<size_t>(zopiru::e2e::kNotesMax)) abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_NotesListFullPad)->Unit(benchmark::kMillisecond)->Repetitions(5);

// A conversation of 10,000 entries kept as `encrypt` keeps them (texts of 20 to 200 bytes with
// one font), in one transaction to spare the disk. `overhead_bytes_per_entry`: the file's
// growth beyond the texts' own bytes, divided by the entries.
void BM_HistoryListNewest200(benchmark::State& bench) {
  Engine engine;
  constexpr int kEntries = 10'000;
  auto size = [&] { return static_cast<double>(fs::file_size(engine.db_path())); };
  // Both size readings are taken with the store closed, so they compare the file in the same
  // state.
  Engine::must(engine.call("close"));
  const double empty = size();
  Engine::must(engine.call("open", {{"username", "alice"}}));
  auto& store = *engine.state().store;
  std::string words;
  while (words.size() < 200) words += "On se retrouve a la gare vers 18 h, puis cinema ? ";
  double text_bytes = 0;
  {
    auto tx = zopiru::e2e::WriteTransaction::begin(store);
    if (!tx) abort();
    for (int i = 0; i < kEntries; ++i) {
      // Lengths run from 20 to 200 bytes. For example, i = 5 gives 185 % 181 = 4, so the text is
      // 24 bytes long.
      const std::string text = words.substr(0, 20 + (i * 37) % 181);
      text_bytes += static_cast<double>(text.size());
      const Json payload = {{"kind", "text"}, {"text", text}, {"font", kFont}};
      // Odd entries are kept as sent and even ones as received.
      const auto direction = i % 2 ? zopiru::e2e::Direction::sent : zopiru::e2e::Direction::received;
      if (!zopiru::e2e::keep(tx->db(), "bob", direction, payload.dump())) abort();
    }
    if (!tx->commit()) abort();
  }
  Engine::must(engine.call("close"));
  // For example, a file that grew by 3,000,000 bytes holding 1,100,000 text bytes gives 190 bytes
  // per entry.
  bench.counters["overhead_bytes_per_entry"] = (size() - empty - text_bytes) / kEntries;
  Engine::must(engine.call("open", {{"username", "alice"}}));

  const Json args = {{"peer", "bob"}, {"limit", 200}};
  for (auto _ : bench) {
    auto page = engine.call("history_list", args);
    Engine::must(page);
    if (page->size() != 200) abort();
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryListNewest200)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Registered as the default file system before any benchmark runs, so every Db::open goes
  // through it and journals_opened sees their journals.
  install_counting_vfs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
