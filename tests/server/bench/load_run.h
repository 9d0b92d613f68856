// What the phases share: running work on the pool's threads from the main thread, waiting for
// counters, opening many sockets at once, and the figures of a set of times.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "load_net.h"

namespace zopiru::load {

// Runs `work(slot)` on each of the pool's threads and waits for all.
void on_each_thread(Pool& pool, const std::function<void(unsigned slot)>& work);

// Waits until `done()` holds, checking every few milliseconds; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Opens a client for each account index of `indices`, on thread index % pool size, at most
// `concurrency` handshakes at once; each client's frames go to `handler`. Throws when a socket
// cannot be opened.
std::vector<std::shared_ptr<Client>> open_clients(Pool& pool, const Target& target,
                                                  const std::vector<std::size_t>& indices,
                                                  const std::vector<std::string>& tokens,
                                                  const Client::Handler& handler,
                                                  unsigned concurrency);

// Drops every client and waits until each has seen its end.
void drop_clients(Pool& pool, std::vector<std::shared_ptr<Client>>& clients);

// The clients the server ended, counted by close code ({} when none).
nlohmann::json closed_by_server(const std::vector<std::shared_ptr<Client>>& clients);

// Median, 99th percentile and the rest of a set of durations in nanoseconds, in milliseconds.
nlohmann::json time_figures(std::vector<std::int64_t> ns);

// The fields every phase reports of its load: the machine's load average at its end.
nlohmann::json load_figures();

}  // namespace zopiru::load
