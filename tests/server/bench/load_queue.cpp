// Envelopes kept for an account while it is away: its contact sends them (each answered `sent`
// once kept), then the account signs in, and the time from its `ready` to its last `message`
// is the figure. Several rounds; each empties the account's waiting list.
#include <thread>

#include "load_frames.h"
#include "load_phases.h"
#include "load_proc.h"
#include "load_run.h"

namespace zopiru::load {

namespace {

// The sender's side: answers counted.
struct Sending {
  // The sender's handler runs on a pool thread while the main thread polls these counts, so they
  // are atomic.
  std::atomic<std::size_t> answered{0}, refused{0}, ready{0};
  std::string first_refusal;  // on the sender's thread until its answers are all in
};

// The receiver's side: when `ready` came, and each message after it.
struct Receiving {
  // `last_ns` stays 0 until the expected count is reached; the main thread waits for it to become
  // non-zero.
  std::atomic<std::size_t> received{0}, queued{0};
  std::atomic<std::int64_t> ready_ns{0}, last_ns{0};
  std::size_t expected = 0;
};

}  // namespace

// One sender client stays open for every round. Each round opens a fresh receiver client and drops
// it again.
nlohmann::json measure_queue(Pool& pool, const Target& target, const Options& options,
                             const Accounts& accounts) {
  Sending sending;
  const Client::Handler sender_frames = [&](Client&, std::string_view frame) {
    const auto type = string_field(frame, "type");
    if (type == "sent") {
      ++sending.answered;
    } else if (type == "send_error") {
      if (sending.first_refusal.empty()) sending.first_refusal = std::string(frame);
      ++sending.refused;
    } else if (type == "ready") {
      ++sending.ready;
    }
  };
  auto sender = open_clients(pool, target, {accounts.queue_sender}, accounts.tokens,
                             sender_frames, 1);
  wait_until([&] { return sending.ready == 1; }, std::chrono::seconds(10));

  nlohmann::json rounds = nlohmann::json::array();
  std::vector<std::int64_t> ready_to_last, auth_to_ready, keeping;
  const std::string to = accounts.names[accounts.queue_receiver];
  for (int round = 0; round < options.queue_rounds; ++round) {
    // Answers accumulate over the rounds, so each round waits for the earlier total plus `queued`.
    // For example, with 1000 queued, round 1 waits until 2000 answers are counted.
    const std::size_t answered_before = sending.answered + sending.refused;
    const std::int64_t keep_start = now_ns();
    // Sends are posted to the sender's context because `send` must run on the client's own thread.
    // Sequence numbers run on across rounds: round 2, with 1000 queued, sends q2000 to q2999.
    net::post(sender[0]->context(), [&, client = sender[0]] {
      for (std::size_t i = 0; i < options.queued; ++i) {
        const auto seq = static_cast<std::uint32_t>(round * options.queued + i);
        client->send(send_frame("q" + std::to_string(seq), to,
                                Stamp{now_ns(), static_cast<std::uint32_t>(accounts.queue_sender), seq}));
      }
    });
    const bool kept = wait_until(
        [&] { return sending.answered + sending.refused == answered_before + options.queued; },
        std::chrono::minutes(2));
    // The keeping time is recorded even when the two-minute wait ran out; `kept` tells the two
    // cases apart.
    keeping.push_back(now_ns() - keep_start);

    // A fresh struct each round starts the counts and times at zero. The receiver's handler refers
    // to it, and the receiver is dropped within the same iteration.
    Receiving receiving;
    receiving.expected = options.queued;
    const Client::Handler receiver_frames = [&](Client&, std::string_view frame) {
      const auto type = string_field(frame, "type");
      if (type == "ready") {
        receiving.ready_ns = now_ns();
      } else if (type == "message") {
        // Matched as a plain substring of the server's compact JSON.
        if (frame.find(R"("queued":true)") != std::string_view::npos) ++receiving.queued;
        // Only the message that brings the count to exactly `expected` sets the time; later extras
        // raise `received` but leave `last_ns` as it is.
        if (++receiving.received == receiving.expected) receiving.last_ns = now_ns();
      }
    };
    // Taken before the socket opens, so `open_to_ready` includes the connect, the upgrade and the
    // auth.
    const std::int64_t auth_ns = now_ns();
    auto receiver = open_clients(pool, target, {accounts.queue_receiver}, accounts.tokens,
                                 receiver_frames, 1);
    const bool all = wait_until([&] { return receiving.last_ns != 0; }, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any more than expected
    drop_clients(pool, receiver);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    nlohmann::json r = {{"kept", kept},
                        {"kept_s", static_cast<double>(keeping.back()) / 1e9},
                        {"received", receiving.received.load()},
                        {"queued_true", receiving.queued.load()},
                        {"all", all}};
    // Times are kept only for rounds in which every envelope came. For example, `ready` at 1.000 s
    // and the last message at 1.250 s give 250 ms.
    if (all) {
      ready_to_last.push_back(receiving.last_ns - receiving.ready_ns);
      auth_to_ready.push_back(receiving.ready_ns - auth_ns);
      r["ready_to_last_ms"] = static_cast<double>(ready_to_last.back()) / 1e6;
      r["open_to_ready_ms"] = static_cast<double>(auth_to_ready.back()) / 1e6;
    }
    rounds.push_back(std::move(r));
  }
  // Read before the drop, which would otherwise leave the sender's close code at 0.
  const nlohmann::json closed = closed_by_server(sender);
  drop_clients(pool, sender);

  nlohmann::json out = {{"phase", "queue"},
                        {"envelopes", options.queued},
                        {"rounds", rounds},
                        {"ready_to_last", time_figures(ready_to_last)},
                        {"open_to_ready", time_figures(auth_to_ready)},
                        {"keeping", time_figures(keeping)},
                        {"refused", sending.refused.load()},
                        {"first_refusal", sending.first_refusal},
                        {"closed_by_server", closed}};
  out.update(load_figures());
  return out;
}

}  // namespace zopiru::load
