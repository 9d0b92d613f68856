#include "zopiru/server/relay.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"

namespace zopiru::server {
namespace relay_detail {

// Envelopes read from the store at once while a socket catches up.
constexpr std::size_t kCatchUpBatch = 200;

void answer(const Envelope& envelope, const std::string& error) {
  if (envelope.settle) return envelope.settle(error);
  if (envelope.sender) envelope.sender->send(answer_frame(envelope.id, error));
}

}  // namespace relay_detail

std::string message_frame(const std::string& from, const std::string& payload, bool queued) {
  std::string frame;
  frame.reserve(payload.size() + from.size() + 64);
  frame += R"({"type":"message","from":)";
  append_json_string(frame, from);
  frame += R"(,"payload":)";
  append_json_string(frame, payload);
  frame += queued ? R"(,"queued":true})" : R"(,"queued":false})";
  return frame;
}

std::string answer_frame(const std::string& id, const std::string& error) {
  std::string frame;
  frame.reserve(id.size() + error.size() + 48);
  frame += error.empty() ? R"({"type":"sent","id":)" : R"({"type":"send_error","id":)";
  append_json_string(frame, id);
  if (!error.empty()) {
    frame += R"(,"error":)";
    append_json_string(frame, error);
  }
  frame.push_back('}');
  return frame;
}

struct Relay::Entry {
  enum class State {
    pending,  // handed to the socket; its write's outcome awaited
    remote,   // handed to another instance; its outcome awaited
    held,     // waits for the socket to catch up with the store
    store,    // to be kept in the store, in its turn
    done,     // answered
  };
  Envelope envelope;
  State state;
};

struct Relay::Lane {
  explicit Lane(std::string n) : name(std::move(n)) {}
  const std::string name;
  // Held while frames are handed to the socket, so that they leave in the lane's order; taken
  // before `mutex`, never after it.
  std::mutex send_order;
  std::mutex mutex;  // guards everything below
  std::shared_ptr<Socket> socket;  // the addressee's, or null while it is away
  bool started = false;            // the socket may catch up with the store
  bool live = false;               // the socket has caught up with the store
  std::function<void()> on_live;
  int64_t read_after = 0;          // the store's envelopes up to this id went to the socket
  bool fetch = false;              // envelopes kept meanwhile (by another instance) are to be read
  std::deque<std::shared_ptr<Entry>> backlog;  // the lane's envelopes, oldest first
  std::vector<int64_t> delivered;  // read from the store and written: to remove from it
  std::size_t outstanding = 0;     // read from the store, their writes' outcomes awaited
  int pins = 0;                    // calls under way (guarded by the relay's lanes_mutex_)
  bool pump_scheduled = false;
  bool pump_running = false;
  bool pump_again = false;

  bool unresolved() const {
    return std::any_of(backlog.begin(), backlog.end(), [](const auto& e) {
      return e->state == Entry::State::pending || e->state == Entry::State::remote ||
             e->state == Entry::State::store;
    });
  }
  void drop_answered() {
    while (!backlog.empty() && backlog.front()->state == Entry::State::done) backlog.pop_front();
  }
  bool idle() const {
    return !socket && backlog.empty() && delivered.empty() && outstanding == 0 &&
           !pump_scheduled && !pump_running;
  }
};

Relay::Relay(Store& store, WorkPool& pool, Cluster& cluster)
    : store_(store), pool_(pool), cluster_(cluster) {}

Relay::~Relay() = default;

std::size_t Relay::lanes() const {
  std::lock_guard lock(lanes_mutex_);
  return lanes_.size();
}

std::shared_ptr<Relay::Lane> Relay::pin(const std::string& name) {
  std::lock_guard lock(lanes_mutex_);
  auto& lane = lanes_[name];
  if (!lane) lane = std::make_shared<Lane>(name);
  ++lane->pins;
  return lane;
}

void Relay::unpin(const std::shared_ptr<Lane>& lane) {
  std::lock_guard lock(lanes_mutex_);
  --lane->pins;
  if (lane->pins > 0) return;
  std::lock_guard lane_lock(lane->mutex);
  if (!lane->idle()) return;
  auto it = lanes_.find(lane->name);
  if (it != lanes_.end() && it->second == lane) lanes_.erase(it);
}

// With the lane's mutex held. A pump holds a pin from its scheduling to its end, so that the
// lane stays in the map while it has work.
void Relay::request_pump(const std::shared_ptr<Lane>& lane) {
  if (lane->pump_running) {
    lane->pump_again = true;
    return;
  }
  if (lane->pump_scheduled) return;
  lane->pump_scheduled = true;
  pool_.post([this, lane] { pump(lane); });
}

void Relay::deliver(const std::string& to, Envelope envelope) {
  auto lane = pin(to);
  bool offline = false;
  {
    std::lock_guard order(lane->send_order);
    std::shared_ptr<Socket> socket;
    std::shared_ptr<Entry> entry;
    bool hand_over = false;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->socket && lane->live) {
        entry = std::make_shared<Entry>(Entry{std::move(envelope), Entry::State::pending});
        socket = lane->socket;
      } else if (lane->socket) {
        entry = std::make_shared<Entry>(Entry{std::move(envelope), Entry::State::held});
      } else if (envelope.ephemeral) {
        offline = true;
      } else if (!envelope.settle && &cluster_ != &lone_cluster()) {
        // Its socket may be on another instance; if not, it is kept here when the answer comes.
        entry = std::make_shared<Entry>(Entry{std::move(envelope), Entry::State::remote});
        hand_over = true;
      } else {
        entry = std::make_shared<Entry>(Entry{std::move(envelope), Entry::State::store});
        request_pump(lane);
      }
      if (entry) lane->backlog.push_back(entry);
    }
    if (socket) send_live(lane, socket, entry);
    // Under `send_order`, so that the cluster takes the lane's envelopes in its order. The
    // outcome may come at once, on this thread: `handed` takes only the lane's mutex.
    if (hand_over) {
      cluster_.hand_over(Handover{to, entry->envelope.from, entry->envelope.payload, false},
                         [this, lane, entry](HandoverOutcome outcome) {
                           handed(lane, entry, std::move(outcome));
                         });
    }
  }
  if (offline) relay_detail::answer(envelope, "offline");
  unpin(lane);
}

// With `send_order` held: the frame takes its place on the socket in the lane's order. The
// outcome may come at once (a socket already closed), on this thread: `written` takes only the
// lane's mutex, which is not held here.
void Relay::send_live(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Socket>& socket,
                      const std::shared_ptr<Entry>& entry) {
  socket->send(message_frame(entry->envelope.from, entry->envelope.payload, false),
               [this, lane, entry](bool ok) { written(lane, entry, ok); });
}

void Relay::written(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Entry>& entry,
                    bool ok) {
  std::string answer;
  bool answered = false;
  bool idle = false;
  {
    std::lock_guard lock(lane->mutex);
    if (ok) {
      entry->state = Entry::State::done;
      answered = true;
    } else if (entry->envelope.ephemeral) {
      entry->state = Entry::State::done;
      answered = true;
      answer = "offline";
    } else {
      entry->state = Entry::State::store;  // answered once kept
    }
    lane->drop_answered();
    // A socket that catches up waits for the older socket's outcomes: tell it they came.
    if (entry->state == Entry::State::store || (lane->socket && !lane->live)) request_pump(lane);
    idle = lane->idle();
  }
  if (answered) relay_detail::answer(entry->envelope, answer);
  if (idle) forget_if_idle(lane);
}

void Relay::handed(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Entry>& entry,
                   HandoverOutcome outcome) {
  bool idle = false;
  {
    std::lock_guard lock(lane->mutex);
    // Not taken elsewhere: kept here, in its turn (after those handed over before it).
    entry->state = outcome.taken ? Entry::State::done : Entry::State::store;
    lane->drop_answered();
    if (entry->state == Entry::State::store || (lane->socket && !lane->live)) request_pump(lane);
    idle = lane->idle();
  }
  if (outcome.taken) relay_detail::answer(entry->envelope, outcome.answer);
  if (idle) forget_if_idle(lane);
}

void Relay::queued_written(const std::shared_ptr<Lane>& lane, int64_t id, bool ok) {
  bool idle = false;
  {
    std::lock_guard lock(lane->mutex);
    --lane->outstanding;
    if (ok) {
      lane->delivered.push_back(id);
      request_pump(lane);
    }
    // Unwritten, it stays in the store for the next connection.
    idle = lane->idle();
  }
  if (idle) forget_if_idle(lane);
}

void Relay::forget_if_idle(const std::shared_ptr<Lane>& lane) {
  auto pinned = pin(lane->name);
  unpin(pinned);
}

void Relay::attach(const std::string& name, std::shared_ptr<Socket> socket,
                   std::function<void()> on_live) {
  auto lane = pin(name);
  {
    std::lock_guard lock(lane->mutex);
    lane->socket = std::move(socket);
    lane->live = false;
    lane->started = false;
    lane->read_after = 0;
    lane->fetch = false;
    lane->on_live = std::move(on_live);
  }
  unpin(lane);
}

void Relay::catch_up(const std::string& name, const std::shared_ptr<Socket>& socket) {
  auto lane = pin(name);
  {
    std::lock_guard lock(lane->mutex);
    if (lane->socket == socket) {
      lane->started = true;
      request_pump(lane);
    }
  }
  unpin(lane);
}

void Relay::poke(const std::string& name) {
  auto lane = pin(name);
  {
    std::lock_guard lock(lane->mutex);
    // Without a socket here, they wait in the store for the account's next one. While the
    // socket catches up, they are read anyway; the flag covers the moment it goes live.
    if (lane->socket) {
      lane->fetch = true;
      if (lane->live) request_pump(lane);
    }
  }
  unpin(lane);
}

void Relay::detach(const std::string& name, const std::shared_ptr<Socket>& socket) {
  auto lane = pin(name);
  std::vector<std::shared_ptr<Entry>> offline;
  {
    std::lock_guard lock(lane->mutex);
    if (lane->socket == socket) {
      lane->socket = nullptr;
      lane->live = false;
      lane->on_live = nullptr;
      bool keep = false;
      for (auto& entry : lane->backlog) {
        if (entry->state != Entry::State::held) continue;
        if (entry->envelope.ephemeral) {
          entry->state = Entry::State::done;
          offline.push_back(entry);
        } else {
          entry->state = Entry::State::store;
          keep = true;
        }
      }
      lane->drop_answered();
      if (keep) request_pump(lane);
    }
  }
  for (auto& entry : offline) relay_detail::answer(entry->envelope, "offline");
  unpin(lane);
}

void Relay::pump(const std::shared_ptr<Lane>& lane) {
  {
    std::lock_guard lock(lane->mutex);
    lane->pump_scheduled = false;
    lane->pump_running = true;
  }
  for (;;) {
    if (store_leading(lane)) continue;
    if (catch_up_step(lane)) continue;
    if (fetch_step(lane)) continue;
    std::lock_guard lock(lane->mutex);
    if (lane->pump_again) {
      lane->pump_again = false;
      continue;
    }
    lane->pump_running = false;
    break;
  }
  forget_if_idle(lane);
}

// Removes the store's envelopes written since, and keeps the envelopes at the head of the lane
// that are to be kept. True when it did anything.
bool Relay::store_leading(const std::shared_ptr<Lane>& lane) {
  std::vector<int64_t> removals;
  std::vector<std::shared_ptr<Entry>> keep;
  {
    std::lock_guard lock(lane->mutex);
    lane->drop_answered();
    removals.swap(lane->delivered);
    for (auto& entry : lane->backlog) {
      if (entry->state != Entry::State::store) break;
      keep.push_back(entry);
    }
  }
  if (!removals.empty()) {
    if (auto removed = store_.remove_waiting(lane->name, removals); !removed) {
      log_line("internal error: removing delivered envelopes: " + removed.error().message);
    }
  }
  for (auto& entry : keep) {
    auto kept = store_.enqueue(lane->name, entry->envelope.from, entry->envelope.payload,
                               limits::kQueueMax);
    std::string error;
    if (!kept) {
      log_line("internal error: keeping an envelope: " + kept.error().message);
      error = "server_error";
    } else if (!*kept) {
      error = "queue_full";
    }
    {
      std::lock_guard lock(lane->mutex);
      entry->state = Entry::State::done;
    }
    relay_detail::answer(entry->envelope, error);
  }
  return !removals.empty() || !keep.empty();
}

// Hands envelopes read from the store to the socket, in order. Of those that waited (`queued`),
// the ones whose sender is no longer a contact of the addressee, or is blocked by it, are
// dropped.
void Relay::send_stored(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Socket>& socket,
                        const std::vector<Waiting>& batch, bool queued) {
  std::unordered_map<std::string, bool> deliverable;
  std::vector<int64_t> dropped;
  std::vector<const Waiting*> sending;
  for (const auto& waiting : batch) {
    if (!queued) {
      sending.push_back(&waiting);
      continue;
    }
    auto known = deliverable.find(waiting.from);
    if (known == deliverable.end()) {
      auto relation = store_.relation(lane->name, waiting.from);
      const bool ok = !relation || (relation->contacts && !relation->a_blocks_b);
      known = deliverable.emplace(waiting.from, ok).first;
    }
    if (known->second) {
      sending.push_back(&waiting);
    } else {
      dropped.push_back(waiting.id);
    }
  }
  if (!dropped.empty()) {
    if (auto removed = store_.remove_waiting(lane->name, dropped); !removed) {
      log_line("internal error: dropping envelopes: " + removed.error().message);
    }
  }
  std::lock_guard order(lane->send_order);
  {
    std::lock_guard lock(lane->mutex);
    if (lane->socket != socket) return;
    lane->read_after = std::max(lane->read_after, batch.back().id);
    lane->outstanding += sending.size();
  }
  for (const Waiting* waiting : sending) {
    socket->send(message_frame(waiting->from, waiting->payload, queued),
                 [this, lane, id = waiting->id](bool ok) { queued_written(lane, id, ok); });
  }
}

// Once live: the envelopes that another instance kept for the addressee since, read and handed
// over as live ones (they did not wait for the addressee: it was connected). True when it did
// anything.
bool Relay::fetch_step(const std::shared_ptr<Lane>& lane) {
  std::shared_ptr<Socket> socket;
  int64_t after = 0;
  {
    std::lock_guard lock(lane->mutex);
    if (!lane->socket || !lane->live || !lane->fetch) return false;
    lane->fetch = false;
    socket = lane->socket;
    after = lane->read_after;
  }
  auto batch = store_.waiting(lane->name, after, relay_detail::kCatchUpBatch);
  if (!batch) {
    log_line("internal error: reading waiting envelopes: " + batch.error().message);
    return true;
  }
  if (batch->empty()) return true;
  send_stored(lane, socket, *batch, false);
  if (batch->size() == relay_detail::kCatchUpBatch) {
    std::lock_guard lock(lane->mutex);
    lane->fetch = true;
  }
  return true;
}

// While a socket catches up: one batch of the store's envelopes to it, or, once the store has
// none left, the lane goes live. True when it did anything.
bool Relay::catch_up_step(const std::shared_ptr<Lane>& lane) {
  std::shared_ptr<Socket> socket;
  int64_t after = 0;
  {
    std::lock_guard lock(lane->mutex);
    if (!lane->socket || !lane->started || lane->live || lane->unresolved()) return false;
    socket = lane->socket;
    after = lane->read_after;
  }
  auto batch = store_.waiting(lane->name, after, relay_detail::kCatchUpBatch);
  if (!batch) {
    // The socket goes live without them: they stay in the store for its next connection.
    log_line("internal error: reading waiting envelopes: " + batch.error().message);
  } else if (!batch->empty()) {
    send_stored(lane, socket, *batch, true);
    return true;
  }

  std::function<void()> on_live;
  {
    std::lock_guard order(lane->send_order);
    std::vector<std::shared_ptr<Entry>> held;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->socket != socket || lane->live || lane->unresolved()) return true;
      lane->live = true;
      on_live = std::move(lane->on_live);
      lane->on_live = nullptr;
      for (auto& entry : lane->backlog) {
        if (entry->state != Entry::State::held) continue;
        entry->state = Entry::State::pending;
        held.push_back(entry);
      }
    }
    for (auto& entry : held) send_live(lane, socket, entry);
  }
  if (on_live) on_live();
  return true;
}

}  // namespace zopiru::server
