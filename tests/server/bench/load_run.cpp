/*
 * Helpers the phases run from the main thread. on_each_thread posts work to every pool context and
 * blocks on futures, and wait_until polls a condition. open_clients splits the positions across
 * threads by position % pool size and runs a few opening coroutines per thread that share one
 * cursor. drop_clients and closed_by_server act on the clients afterwards, and time_figures turns
 * durations into percentiles.
 */
#include "load_run.h"

#include <algorithm>
#include <future>
#include <thread>

#include "load_proc.h"

namespace zopiru::load {

void on_each_thread(Pool& pool, const std::function<void(unsigned slot)>& work) {
  std::vector<std::future<void>> done;
  for (unsigned slot = 0; slot < pool.size(); ++slot) {
    // `work` is captured by reference; that holds because this function waits for every task
    // before returning.
    done.push_back(net::post(pool.context(slot), std::packaged_task<void()>([&work, slot] {
                               work(slot);
                             })));
  }
  // get() rethrows whatever `work` threw on its thread.
  for (auto& d : done) d.get();
}

// done() is checked before the clock, so a condition already true returns at once. After `limit`,
// it returns false at the next check.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

struct Opening {
  std::vector<std::size_t> positions;  // in `indices`, of this thread's clients
  std::atomic<std::size_t> next{0};
};

net::awaitable<void> open_some(Opening& mine, net::io_context& context, const Target& target,
                               const std::vector<std::size_t>& indices,
                               const std::vector<std::string>& tokens,
                               const Client::Handler& handler,
                               std::vector<std::shared_ptr<Client>>& out) {
  // The coroutines on one thread share `next`, so fetch_add hands each position to exactly one of
  // them. Their number per thread bounds how many handshakes are under way at once.
  for (std::size_t k; (k = mine.next.fetch_add(1)) < mine.positions.size();) {
    const std::size_t position = mine.positions[k];
    const std::size_t account = indices[position];
    auto client = std::make_shared<Client>(context, account, handler);
    co_await client->open(target, tokens[account]);
    // `out` is sized in advance and each position is written once, so the coroutines never resize
    // it.
    out[position] = std::move(client);
  }
}

}  // namespace

std::vector<std::shared_ptr<Client>> open_clients(Pool& pool, const Target& target,
                                                  const std::vector<std::size_t>& indices,
                                                  const std::vector<std::string>& tokens,
                                                  const Client::Handler& handler,
                                                  unsigned concurrency) {
  std::vector<std::shared_ptr<Client>> out(indices.size());
  std::vector<Opening> openings(pool.size());
  for (std::size_t position = 0; position < indices.size(); ++position) {
    openings[position % pool.size()].positions.push_back(position);
  }
  // For example, concurrency 100 over 8 threads gives 12 per thread (96 in all). Concurrency 4
  // over 8 threads still gives 1 each.
  const unsigned each = std::max(1u, concurrency / pool.size());
  std::vector<std::future<void>> done;
  for (unsigned slot = 0; slot < pool.size(); ++slot) {
    for (unsigned w = 0; w < each; ++w) {
      done.push_back(net::co_spawn(
          pool.context(slot),
          open_some(openings[slot], pool.context(slot), target, indices, tokens, handler, out),
          net::use_future));
    }
  }
  // get() rethrows a failed open.
  for (auto& d : done) d.get();
  return out;
}

void drop_clients(Pool& pool, std::vector<std::shared_ptr<Client>>& clients) {
  // Each thread drops, then counts, the clients that live on it.
  auto each_own = [&](const std::function<void(Client&)>& work) {
    on_each_thread(pool, [&](unsigned slot) {
      for (auto& client : clients) {
        // Clients are touched only on the thread of their own context.
        if (client && &client->context() == &pool.context(slot)) work(*client);
      }
    });
  };
  each_own([](Client& client) { client.drop(); });
  wait_until(
      [&] {
        // Atomic because each thread's task adds to it at the same time.
        std::atomic<std::size_t> open{0};
        each_own([&](Client& client) { open += client.ended() ? 0 : 1; });
        return open == 0;
      },
      std::chrono::seconds(30));
  clients.clear();
}

nlohmann::json closed_by_server(const std::vector<std::shared_ptr<Client>>& clients) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& client : clients) {
    // Skips empty slots, clients still open, and close code 0.
    if (!client || !client->ended() || client->close_code() == 0) continue;
    auto& count = out[std::to_string(client->close_code())];
    count = count.is_null() ? 1 : count.get<int>() + 1;
  }
  return out;
}

nlohmann::json time_figures(std::vector<std::int64_t> ns) {
  nlohmann::json out;
  out["count"] = ns.size();
  if (ns.empty()) return out;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    // Nearest rank with rounding. For example, with 1000 values, q 0.99 gives 989.01 + 0.5, so
    // index 989.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[i]) / 1e6;
  };
  out["median_ms"] = at(0.5);
  out["p90_ms"] = at(0.9);
  out["p99_ms"] = at(0.99);
  out["p999_ms"] = at(0.999);
  out["max_ms"] = static_cast<double>(ns.back()) / 1e6;
  return out;
}

nlohmann::json load_figures() { return {{"load_average", load_average()}}; }

}  // namespace zopiru::load
