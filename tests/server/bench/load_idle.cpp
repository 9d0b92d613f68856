// Signed-in sockets that do nothing: what each costs the server in memory. The server's memory
// is read with its accounts made and no socket open, then once every socket has its `ready` and
// the server has had a moment to settle.
#include <thread>

#include "load_frames.h"
#include "load_phases.h"
#include "load_proc.h"
#include "load_run.h"

namespace zopiru::load {

namespace {

// A reading of -1, meaning unknown, goes into the JSON unchanged, so an unreadable figure shows as
// -1 in both `before` and `after`.
nlohmann::json memory_json(const Memory& m) { return {{"rss_kib", m.rss_kib}, {"pss_kib", m.pss_kib}}; }

}  // namespace

// Opens one signed-in socket for each of accounts 0 to idle-1, with at most `concurrency` opening
// at once, and counts their `ready` frames. Once all are ready, or two minutes have passed, and
// after three seconds more, it reads the servers' memory again and compares it with the reading
// taken before any socket opened.
nlohmann::json measure_idle(Pool& pool, const Target& target, const Options& options,
                            const Accounts& accounts) {
  const Memory before = memory_of(options.pids);
  std::atomic<std::size_t> ready{0};
  // The handler runs on the pool's threads while the main thread polls the count, so the count is
  // atomic.
  const Client::Handler handler = [&ready](Client&, std::string_view frame) {
    if (string_field(frame, "type") == "ready") ++ready;
  };
  std::vector<std::size_t> indices(options.idle);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;

  const auto start = std::chrono::steady_clock::now();
  auto clients = open_clients(pool, target, indices, accounts.tokens, handler, options.concurrency);
  const bool all = wait_until([&] { return ready == indices.size(); }, std::chrono::minutes(2));
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Memory after = memory_of(options.pids);
  // Taken before the clients are dropped: once `drop` runs, a client's close code stays 0.
  const nlohmann::json closed = closed_by_server(clients);
  drop_clients(pool, clients);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double sockets = static_cast<double>(indices.size());
  const bool known = before.rss_kib >= 0 && after.rss_kib >= 0;
  // Gives null when either reading is unknown. For example, RSS going from 200000 to 250000 KiB
  // gives 48.8 MiB of growth, and with 10000 sockets 5 KiB per socket.
  const auto growth = [known](long a, long b, double scale) -> nlohmann::json {
    if (!known || a < 0 || b < 0) return nullptr;
    return static_cast<double>(b - a) / scale;
  };
  nlohmann::json out = {
      {"phase", "idle"},
      {"sockets", indices.size()},
      {"ready", ready.load()},
      {"all_ready", all},
      {"closed_by_server", closed},
      {"open_s", std::chrono::duration<double>(opened - start).count()},
      {"before", memory_json(before)},
      {"after", memory_json(after)},
      {"rss_growth_mib", growth(before.rss_kib, after.rss_kib, 1024)},
      {"pss_growth_mib", growth(before.pss_kib, after.pss_kib, 1024)},
      {"rss_per_socket_kib", growth(before.rss_kib, after.rss_kib, sockets)},
      {"pss_per_socket_kib", growth(before.pss_kib, after.pss_kib, sockets)}};
  out.update(load_figures());
  return out;
}

}  // namespace zopiru::load
