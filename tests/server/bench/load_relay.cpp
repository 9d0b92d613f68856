// The relay between signed-in pairs: accounts 2p and 2p+1 are contacts, both online, and each
// sends envelopes to the other. First the highest rate: every sender keeps a window of sends
// unanswered (a new one for each `sent`), for a few windows, and the best rate of `message`
// frames received counts. Then, at half that rate (or --rate), envelopes go out on a steady
// clock whatever the answers, and each one's time from its `send` to its `message` is kept.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "load_frames.h"
#include "load_phases.h"
#include "load_proc.h"
#include "load_run.h"

namespace zopiru::load {

namespace {

using Clock = std::chrono::steady_clock;

// One sender's state, touched only on its thread.
struct Party {
  // Account name of the other member of the pair, index i ^ 1, so account 4 sends to 5 and 5 sends
  // to 4.
  std::string partner;
  // The party's own index, carried in each envelope's Stamp.
  std::uint32_t sender = 0;
  // Counts up from 1 with each send. It names the envelope "m<seq>" and goes into its Stamp.
  std::uint32_t seq = 0;
  // Sends not yet met by a `sent` or `send_error`. In closed_loop, on_frame refills this up to
  // window_.
  int unanswered = 0;
  // Pool thread of this party's client, i % pool size. Its Lane is lanes_[slot].
  unsigned slot = 0;
  Client* client = nullptr;
};

// One thread's counters and senders.
struct alignas(64) Lane {
  // Atomic because totals() and drain() read them from the main thread while the lane's thread
  // counts. alignas(64) starts each Lane on its own 64-byte boundary.
  std::atomic<std::uint64_t> issued{0}, answered{0}, refused{0}, received{0}, other{0};
  std::vector<std::int64_t> times;  // send to message, ns, of envelopes sent while recording
  std::vector<Party*> senders;
  // Round-robin position in `senders` for tick(). It is taken modulo the size at each use.
  std::size_t turn = 0;
  // Full text of this lane's first `send_error`, kept for refusals().
  std::string first_refusal;
  std::string first_other;
};

// A snapshot of the counters and CPU readings. rates() turns the difference of two snapshots into
// per-second figures over the time between their `at`.
struct Totals {
  std::uint64_t issued = 0, answered = 0, refused = 0, received = 0;
  double server_cpu = 0, server_waiting = 0, own_cpu = 0;
  Clock::time_point at;
};

class Relay {
 public:
  // One Lane per pool thread and 2 * pairs parties. Party i's partner is account i ^ 1.
  Relay(Pool& pool, const Options& options, const Accounts& accounts)
      : pool_(pool), options_(options), parties_(2 * options.pairs) {
    for (unsigned slot = 0; slot < pool.size(); ++slot) lanes_.push_back(std::make_unique<Lane>());
    for (std::size_t i = 0; i < parties_.size(); ++i) {
      parties_[i].partner = accounts.names[i ^ 1];
      parties_[i].sender = static_cast<std::uint32_t>(i);
      parties_[i].slot = static_cast<unsigned>(i % pool.size());  // as open_clients places them
    }
  }

  // The handler captures `this`, so the Relay must outlive every client opened with it.
  Client::Handler handler() {
    return [this](Client& client, std::string_view frame) { on_frame(client, frame); };
  }

  // Counts `ready` frames from all threads. measure_relay waits for it to equal the number of
  // sockets.
  std::atomic<std::size_t> ready{0};

  // Must run after the clients are open and before any send. client->index() is the account index,
  // which equals the party index because measure_relay opens accounts 0..2*pairs-1 in order.
  void attach(const std::vector<std::shared_ptr<Client>>& clients) {
    for (auto& client : clients) parties_[client->index()].client = client.get();
    for (auto& party : parties_) lanes_[party.slot]->senders.push_back(&party);
  }

  // Loads each lane's atomics, then reads CPU time. `at` is taken last.
  Totals totals() const {
    Totals t;
    for (auto& lane : lanes_) {
      t.issued += lane->issued;
      t.answered += lane->answered;
      t.refused += lane->refused;
      t.received += lane->received;
    }
    t.server_cpu = cpu_seconds_of(options_.pids);
    t.server_waiting = waiting_seconds_of(options_.pids);
    t.own_cpu = own_cpu_seconds();
    t.at = Clock::now();
    return t;
  }

  // Waits until every envelope sent was answered and every one taken arrived: true, or what is
  // missing.
  nlohmann::json drain() {
    // Polls totals() every few milliseconds for up to 30 s. It holds once every envelope was
    // answered or refused, and every accepted one has arrived as a `message` at its partner.
    Totals t;
    const bool done = wait_until(
        [&] {
          t = totals();
          return t.answered + t.refused == t.issued && t.received == t.answered;
        },
        std::chrono::seconds(30));
    if (done) return true;
    return {{"issued", t.issued}, {"answered", t.answered}, {"refused", t.refused},
            {"received", t.received}};
  }

  // Runs one closed-loop window. Each thread fills its senders' windows, then on_frame sends one
  // more for each answer. For example, window 4 with 100 senders keeps 400 envelopes in flight.
  nlohmann::json closed_loop(int window) {
    // Set before the first sends, so answers arriving at once already refill.
    window_ = window;
    on_each_thread(pool_, [&](unsigned slot) {
      for (Party* party : lanes_[slot]->senders) {
        while (party->unanswered < window) send_one(*party, *lanes_[slot]);
      }
    });
    // The first second is left out of the measurement while the loop settles.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Totals a = totals();
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.seconds));
    const Totals b = totals();
    // With window_ at 0, on_frame stops refilling. Draining then brings every unanswered back to 0
    // before the next window fills from empty.
    window_ = 0;
    const nlohmann::json drained = drain();
    nlohmann::json out = rates(a, b);
    out["window"] = window;
    out["drained"] = drained;
    return out;
  }

  // Sending starts 10 ms ahead. Times are recorded only for envelopes sent from 1 s after start
  // until the end, e.g. seconds = 10 gives 11 s of sending and 10 s recorded.
  nlohmann::json timed(double rate) {
    const std::int64_t start = now_ns() + 10'000'000;
    const std::int64_t from = start + 1'000'000'000;
    const std::int64_t until = from + static_cast<std::int64_t>(options_.seconds * 1e9);
    record_from_ = from;
    record_until_ = until;
    // Each lane's rate is proportional to its number of senders. For example, 1000/s over 100
    // parties gives a lane of 25 senders 250/s.
    const double share = rate / static_cast<double>(parties_.size());
    std::vector<std::future<void>> tickers;
    for (unsigned slot = 0; slot < pool_.size(); ++slot) {
      const double lane_rate = share * static_cast<double>(lanes_[slot]->senders.size());
      // Each ticker runs on its lane's own thread, so its send_one calls touch the lane only
      // there.
      tickers.push_back(net::co_spawn(pool_.context(slot),
                                      tick(*lanes_[slot], lane_rate, start, until),
                                      net::use_future));
    }
    // The main thread sleeps to `from`, takes a snapshot, then sleeps to `until` and takes
    // another.
    std::this_thread::sleep_for(std::chrono::nanoseconds(from - now_ns()));
    const Totals a = totals();
    std::this_thread::sleep_for(std::chrono::nanoseconds(until - now_ns()));
    const Totals b = totals();
    // Waits for the tickers, which stop once now_ns() reaches `until`.
    for (auto& t : tickers) t.get();
    const nlohmann::json drained = drain();
    std::vector<std::int64_t> times;
    // Each lane's times are read and cleared on that lane's own thread, where on_frame appends
    // them.
    on_each_thread(pool_, [&](unsigned slot) {
      // One thread at a time appends: on_each_thread's tasks run on different threads.
      std::lock_guard lock(times_mutex_);
      times.insert(times.end(), lanes_[slot]->times.begin(), lanes_[slot]->times.end());
      lanes_[slot]->times.clear();
    });
    // Messages arriving later are no longer recorded.
    record_until_ = 0;
    nlohmann::json out = rates(a, b);
    out["target_rate"] = rate;
    out["drained"] = drained;
    out["send_to_message"] = time_figures(std::move(times));
    return out;
  }

  // Sums over all lanes and takes the first non-empty sample in lane order.
  nlohmann::json refusals() const {
    std::uint64_t refused = 0, other = 0;
    std::string first, first_other;
    for (auto& lane : lanes_) {
      refused += lane->refused;
      other += lane->other;
      if (first.empty()) first = lane->first_refusal;
      if (first_other.empty()) first_other = lane->first_other;
    }
    return {{"refused", refused}, {"first_refusal", first}, {"other_frames", other},
            {"first_other_frame", first_other}};
  }

 private:
  // Of a reading of the servers' processes: null when they are not known.
  static nlohmann::json per_second(double a, double b, double seconds) {
    // Negative readings mean the servers' figures are not known.
    if (a < 0 || b < 0) return nullptr;
    return (b - a) / seconds;
  }

  nlohmann::json rates(const Totals& a, const Totals& b) const {
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    return {{"seconds", seconds},
            {"sent_per_s", static_cast<double>(b.issued - a.issued) / seconds},
            {"answered_per_s", static_cast<double>(b.answered - a.answered) / seconds},
            {"received_per_s", static_cast<double>(b.received - a.received) / seconds},
            {"server_cores", per_second(a.server_cpu, b.server_cpu, seconds)},
            {"server_waiting_for_cores", per_second(a.server_waiting, b.server_waiting, seconds)},
            {"generator_cores", (b.own_cpu - a.own_cpu) / seconds}};
  }

  // Counts before sending. The Stamp's send time lets on_frame measure the trip when the partner
  // receives the message.
  void send_one(Party& party, Lane& lane) {
    ++party.seq;
    ++party.unanswered;
    ++lane.issued;
    party.client->send(send_frame("m" + std::to_string(party.seq), party.partner,
                                  Stamp{now_ns(), party.sender, party.seq}));
  }

  // Runs on the client's thread. A party's slot is its client's thread, so each lane is written
  // only from one thread.
  void on_frame(Client& client, std::string_view frame) {
    const auto type = string_field(frame, "type");
    if (!type) return;
    Party& party = parties_[client.index()];
    Lane& lane = *lanes_[party.slot];
    if (*type == "message") {
      ++lane.received;
      if (const auto stamp = read_stamp(frame)) {
        // Only envelopes sent inside the recording window are timed. Both ends use this process's
        // now_ns().
        if (stamp->sent_ns >= record_from_ && stamp->sent_ns < record_until_) {
          lane.times.push_back(now_ns() - stamp->sent_ns);
        }
      }
    } else if (*type == "sent" || *type == "send_error") {
      if (*type == "sent") {
        ++lane.answered;
      } else {
        ++lane.refused;
        if (lane.first_refusal.empty()) lane.first_refusal = std::string(frame);
      }
      // An answer of either kind frees one place in the window.
      --party.unanswered;
      // Loaded once, so the check and the refill see the same value.
      const int window = window_;
      if (window > 0 && party.unanswered < window) send_one(party, lane);
    } else if (*type == "ready") {
      ++ready;
    } else if (*type != "presence" && *type != "keypackages_low") {
      ++lane.other;  // a pair's sockets expect nothing else: say what came
      if (lane.first_other.empty()) lane.first_other = std::string(frame.substr(0, 200));
    }
  }

  // Every 250 µs, computes how many sends are due since `start` at `rate` and sends the shortfall
  // round-robin. For example, at 250/s, 0.1 s after start, due is 25. A late wake-up is made up in
  // one burst. Nothing is sent before `start`.
  net::awaitable<void> tick(Lane& lane, double rate, std::int64_t start, std::int64_t stop) {
    net::steady_timer timer(co_await net::this_coro::executor);
    std::uint64_t issued = 0;
    for (std::int64_t now; (now = now_ns()) < stop;) {
      if (now >= start && !lane.senders.empty()) {
        const auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) * rate / 1e9);
        for (; issued < due; ++issued) {
          send_one(*lane.senders[lane.turn++ % lane.senders.size()], lane);
        }
      }
      timer.expires_after(std::chrono::microseconds(250));
      co_await timer.async_wait(net::use_awaitable);
    }
  }

  Pool& pool_;
  const Options& options_;
  std::vector<Party> parties_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<int> window_{0};
  std::atomic<std::int64_t> record_from_{0}, record_until_{0};
  std::mutex times_mutex_;
};

}  // namespace

// Opens every account's socket, waits up to a minute for each `ready`, then attaches the clients.
// It runs one closed-loop pass per window and takes the best received_per_s as the top rate. The
// timed pass then runs at --rate or half the top rate, and the clients are dropped last.
nlohmann::json measure_relay(Pool& pool, const Target& target, const Options& options,
                             const Accounts& accounts) {
  Relay relay(pool, options, accounts);
  // The identity mapping makes each client's index equal its party's index.
  std::vector<std::size_t> indices(2 * options.pairs);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  const auto start = std::chrono::steady_clock::now();
  auto clients =
      open_clients(pool, target, indices, accounts.tokens, relay.handler(), options.concurrency);
  if (!wait_until([&] { return relay.ready == indices.size(); }, std::chrono::minutes(1))) {
    throw std::runtime_error("the relay's sockets did not all get `ready`");
  }
  const auto opened = std::chrono::steady_clock::now();
  relay.attach(clients);

  nlohmann::json out = {{"phase", "relay"}, {"pairs", options.pairs}, {"senders", indices.size()},
                        {"open_s", std::chrono::duration<double>(opened - start).count()}};
  double top = 0;
  for (int window : options.windows) {
    nlohmann::json run = relay.closed_loop(window);
    top = std::max(top, run["received_per_s"].get<double>());
    out["top_rate_runs"].push_back(std::move(run));
  }
  out["top_rate"] = top;
  out["timed"] = relay.timed(options.rate > 0 ? options.rate : top / 2);
  out.update(relay.refusals());
  out["closed_by_server"] = closed_by_server(clients);
  out.update(load_figures());
  drop_clients(pool, clients);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return out;
}

}  // namespace zopiru::load
