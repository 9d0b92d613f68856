#include "zopiru/server/hub.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <string_view>
#include <unordered_set>

#include "zopiru/server/flat_json.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/rules.h"
#include "zopiru/server/secrets.h"

namespace zopiru::server {
namespace hub_detail {

std::string frame_of_type(const char* type) {
  nlohmann::ordered_json frame;
  frame["type"] = type;
  return json_text(frame);
}

std::string auth_error_frame() {
  nlohmann::ordered_json frame;
  frame["type"] = "error";
  frame["error"] = "auth";
  return json_text(frame);
}

std::string presence_frame(const std::string& user, const std::string& status) {
  nlohmann::ordered_json frame;
  frame["type"] = "presence";
  frame["user"] = user;
  frame["status"] = status;
  return json_text(frame);
}

// Frames read from one socket and not yet handled, and from all of them: past either, the
// socket that sends is closed rather than let its frames pile up.
constexpr uint16_t kCloseTooFast = 1008;
constexpr uint16_t kCloseInternal = 1011;
// The instance lost touch with the others: the page reconnects, to whichever instance.
constexpr uint16_t kCloseTryAgain = 1012;

}  // namespace hub_detail

class Hub::Connection : public SocketEvents, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub& hub, std::shared_ptr<Socket> socket)
      : hub_(hub), socket_(std::move(socket)), strand_(hub.pool_) {}

  void text(std::string frame) override {
    if (at_once(frame)) return;
    const std::size_t size = frame.size();
    const std::size_t mine = inbox_bytes_.fetch_add(size) + size;
    const std::size_t all = hub_.inbox_bytes_.fetch_add(size) + size;
    if (mine > limits::kSocketInboxMax || all > limits::kInboxTotalMax) {
      inbox_bytes_ -= size;
      hub_.inbox_bytes_ -= size;
      socket_->close(hub_detail::kCloseTooFast);
      return;
    }
    in_turn([frame = std::move(frame)](Connection& self) mutable { self.take(std::move(frame)); });
  }

  // The envelopes that waited for the account have gone out to the socket: the frames held
  // meanwhile are handled, in order, so that what answers them comes after those envelopes.
  void caught_up() {
    in_turn([](Connection& self) {
      self.catching_up = false;
      while (!self.held_.empty() && !self.catching_up) {
        std::string frame = std::move(self.held_.front());
        self.held_.pop_front();
        self.handle_now(frame);
      }
    });
  }

  void closed() override {
    in_turn([](Connection& self) { self.hub_.forget(self.shared_from_this()); });
  }

  const std::shared_ptr<Socket>& socket() const { return socket_; }

  // Read and written in the connection's turn only.
  std::string name;
  bool refused = false;
  bool catching_up = false;

 private:
  // The connection's turn: one of its jobs at a time, in the order posted, each holding `turn_`.
  template <class Job>
  void in_turn(Job job) {
    ++queued_;
    strand_.post([self = shared_from_this(), job = std::move(job)]() mutable {
      std::lock_guard turn(self->turn_);
      job(*self);
      --self->queued_;
    });
  }

  // A `send` handled at once, on the network's thread, when the connection has nothing queued
  // before it and the hub needs nothing that waits (see Hub::relay_at_once): most envelopes
  // then go without a hop to the pool and back. True when the frame was handled.
  bool at_once(const std::string& frame) {
    if (queued_ != 0) return false;
    std::unique_lock turn(turn_, std::try_to_lock);
    // Checked again in the turn: a job posted meanwhile (from the pool) goes first.
    if (!turn || queued_ != 0 || name.empty() || catching_up) return false;
    return hub_.relay_at_once(shared_from_this(), frame);
  }

  void take(std::string frame) {
    if (catching_up) {
      held_.push_back(std::move(frame));  // still counted in the inbox's bound
      return;
    }
    handle_now(frame);
  }
  void handle_now(const std::string& frame) {
    inbox_bytes_ -= frame.size();
    hub_.inbox_bytes_ -= frame.size();
    hub_.handle(shared_from_this(), frame);
  }

  std::deque<std::string> held_;
  Hub& hub_;
  std::shared_ptr<Socket> socket_;
  Strand strand_;
  std::mutex turn_;
  std::atomic<std::size_t> queued_{0};  // jobs posted and not yet ended
  std::atomic<std::size_t> inbox_bytes_{0};
};

Hub::Hub(Store& store, WorkPool& pool, Relay& relay, Clock clock, Cluster& cluster)
    : store_(store),
      pool_(pool),
      relay_(relay),
      clock_(std::move(clock)),
      cluster_(cluster),
      cluster_events_(pool) {}

Hub::~Hub() = default;

std::shared_ptr<SocketEvents> Hub::open(std::shared_ptr<Socket> socket) {
  socket->expire_after(limits::kAuthWait, kCloseAuth);
  return std::make_shared<Connection>(*this, std::move(socket));
}

std::mutex& Hub::stripe(const std::string& name) {
  return stripes_[std::hash<std::string>{}(name) % stripes_.size()];
}

std::size_t Hub::online() const {
  std::lock_guard lock(mutex_);
  return online_.size();
}

bool Hub::here(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return online_.count(name) != 0;
}

std::optional<std::string> Hub::status_elsewhere(const std::string& name) const {
  if (here(name)) return std::nullopt;
  return cluster_.status_elsewhere(name);
}

std::string Hub::status_of(const std::string& name) const {
  {
    std::lock_guard lock(mutex_);
    auto it = online_.find(name);
    if (it != online_.end()) return it->second.status;
  }
  return cluster_.status_elsewhere(name).value_or("offline");
}

bool Hub::push(const std::string& name, const std::string& frame) {
  {
    std::lock_guard lock(mutex_);
    auto it = online_.find(name);
    if (it != online_.end()) {
      it->second.connection->socket()->send(frame);
      return true;
    }
  }
  cluster_.send({{name, frame}});
  return false;
}

StoreResult<void> Hub::push_to_contacts(const std::string& owner, const std::string& frame) {
  ZOPIRU_TRY_ASSIGN(auto circle, store_.circle(owner));
  Elsewhere elsewhere;
  {
    std::lock_guard lock(mutex_);
    for (const auto& name : circle.contacts) {
      auto it = online_.find(name);
      if (it != online_.end()) {
        it->second.connection->socket()->send(frame);
      } else {
        elsewhere.emplace_back(name, frame);
      }
    }
  }
  cluster_.send(elsewhere);
  return {};
}

std::vector<std::string> Hub::seen_locked(const std::string& owner, const Circle& circle,
                                          const std::optional<std::string>& elsewhere) const {
  auto it = online_.find(owner);
  const std::string own =
      it != online_.end() ? it->second.status : elsewhere.value_or("offline");
  const std::unordered_set<std::string_view> blocked(circle.blocked.begin(), circle.blocked.end());
  std::vector<std::string> seen;
  seen.reserve(circle.contacts.size());
  for (const auto& viewer : circle.contacts) seen.push_back(blocked.count(viewer) ? "offline" : own);
  return seen;
}

void Hub::tell_changes_locked(const std::string& owner, const Circle& circle,
                              const std::vector<std::string>& before,
                              const std::optional<std::string>& elsewhere, Elsewhere& out) {
  const auto after = seen_locked(owner, circle, elsewhere);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    auto it = online_.find(circle.contacts[i]);
    if (it != online_.end()) {
      it->second.connection->socket()->send(hub_detail::presence_frame(owner, after[i]));
    } else {
      out.emplace_back(circle.contacts[i], hub_detail::presence_frame(owner, after[i]));
    }
  }
}

StoreResult<void> Hub::change_blocks(const std::string& owner,
                                     const std::function<StoreResult<void>()>& change) {
  std::lock_guard presence(stripe(owner));
  ZOPIRU_TRY_ASSIGN(auto before_circle, store_.circle(owner));
  // The owner's socket may be on another instance.
  const auto elsewhere = status_elsewhere(owner);
  std::vector<std::string> before;
  {
    std::lock_guard lock(mutex_);
    before = seen_locked(owner, before_circle, elsewhere);
  }
  ZOPIRU_TRY(change());
  ZOPIRU_TRY_ASSIGN(auto after_circle, store_.circle(owner));
  // The contacts stay what they were; only who is blocked among them changed.
  Circle viewers{before_circle.contacts, after_circle.blocked};
  Elsewhere out;
  {
    std::lock_guard lock(mutex_);
    tell_changes_locked(owner, viewers, before, elsewhere, out);
  }
  cluster_.send(out);
  return {};
}

void Hub::handle(const std::shared_ptr<Connection>& connection, const std::string& text) {
  if (connection->refused) return;
  // Not JSON, not an object, or nested past the bound: dropped, as any frame the server does
  // not know.
  auto frame = read_json_object(text, false);
  if (!frame) return;
  if (connection->name.empty()) return authenticate(connection, *frame);
  const std::string* type = string_field(*frame, "type");
  if (type == nullptr) return;
  if (*type == "presence") {
    set_status(connection, normalize_status(string_field(*frame, "status")));
  } else if (*type == "send") {
    const auto* ephemeral = field(*frame, "ephemeral");
    relay_frame(connection,
                SendFields{string_field(*frame, "id"), string_field(*frame, "payload"),
                           string_field(*frame, "to"),
                           ephemeral != nullptr && ephemeral->is_boolean() &&
                               ephemeral->get<bool>()},
                /*may_wait=*/true);
  }
}

void Hub::authenticate(const std::shared_ptr<Connection>& connection, const nlohmann::json& frame) {
  const auto& socket = connection->socket();
  auto refuse = [&] {
    connection->refused = true;
    socket->send(hub_detail::auth_error_frame());
    socket->close(kCloseAuth);
  };
  const std::string* type = string_field(frame, "type");
  const std::string* token = string_field(frame, "token");
  if (type == nullptr || *type != "auth" || token == nullptr || token->empty()) return refuse();
  const std::string digest = token_digest(*token);
  auto session = store_.session(digest, clock_());
  if (!session) {
    log_line("internal error: reading a session: " + session.error().message);
    connection->refused = true;
    socket->close(hub_detail::kCloseInternal);
    return;
  }
  if (!*session) return refuse();
  const std::string name = **session;
  socket->keep();

  std::lock_guard presence(stripe(name));
  auto circle = store_.circle(name);
  if (!circle) {
    log_line("internal error: reading contacts: " + circle.error().message);
    connection->refused = true;
    socket->close(hub_detail::kCloseInternal);
    return;
  }
  // Another instance may hold the account's socket: its contacts see no offline in between.
  const auto elsewhere = cluster_.status_elsewhere(name);
  // From here envelopes for the account wait in its lane: none is kept in the store as if it
  // were away, once it has been told it is signed in. Its own frames wait until the envelopes
  // kept for it have gone out, as they would if the store were read before `ready` was sent.
  connection->catching_up = true;
  relay_.attach(name, socket,
                [this, name, socket, weak = std::weak_ptr<Connection>(connection)] {
                  send_key_packages_low(name, socket);
                  if (auto held = weak.lock()) held->caught_up();
                });
  const std::string status = normalize_status(string_field(frame, "status"));
  Elsewhere out;
  {
    std::lock_guard lock(mutex_);
    const auto before = seen_locked(name, *circle, elsewhere);
    auto& entry = online_[name];
    if (entry.connection) {
      // The page signs the older window out; its contacts see no offline in between.
      entry.connection->socket()->send(hub_detail::frame_of_type("replaced"));
      entry.connection->socket()->close(kCloseReplaced);
    }
    entry = Online{connection, digest, status};
    connection->name = name;
    socket->send(hub_detail::frame_of_type("ready"));
    tell_changes_locked(name, *circle, before, std::nullopt, out);
  }
  // Before the store is read: an envelope kept for the account by another instance from here
  // on is announced to this one.
  cluster_.claim(name, status);
  cluster_.send(out);
  relay_.catch_up(name, socket);
}

void Hub::send_key_packages_low(const std::string& name, const std::shared_ptr<Socket>& socket) {
  auto count = store_.key_package_count(name);
  if (!count) {
    log_line("internal error: counting key packages: " + count.error().message);
    return;
  }
  if (count->count < static_cast<int64_t>(limits::kKeyPackagesLow) || !count->last_resort) {
    socket->send(hub_detail::frame_of_type("keypackages_low"));
  }
}

void Hub::set_status(const std::shared_ptr<Connection>& connection, const std::string& status) {
  const std::string& name = connection->name;
  std::lock_guard presence(stripe(name));
  auto circle = store_.circle(name);
  if (!circle) {
    log_line("internal error: reading contacts: " + circle.error().message);
    return;
  }
  Elsewhere out;
  {
    std::lock_guard lock(mutex_);
    auto it = online_.find(name);
    if (it == online_.end() || it->second.connection != connection) return;
    const auto before = seen_locked(name, *circle, std::nullopt);
    it->second.status = status;
    tell_changes_locked(name, *circle, before, std::nullopt, out);
  }
  cluster_.set_status(name, status);
  cluster_.send(out);
}

bool Hub::relay_at_once(const std::shared_ptr<Connection>& connection, const std::string& text) {
  // Another instance would be asked where the addressee is: that waits.
  if (&cluster_ != &lone_cluster()) return false;
  // What the flat reading leaves, the pool reads whole (and drops what is not JSON).
  auto frame = read_flat_object(text);
  if (!frame) return false;
  const std::string* type = frame->string_field("type");
  if (type == nullptr || *type != "send") return false;
  return relay_frame(connection,
                     SendFields{frame->string_field("id"), frame->string_field("payload"),
                                frame->string_field("to"),
                                frame->bool_field("ephemeral").value_or(false)},
                     /*may_wait=*/false);
}

// The checks and their order are the page's contract: each refusal names its reason, and a
// frame without an id to answer to gets no answer at all.
bool Hub::relay_frame(const std::shared_ptr<Connection>& connection, const SendFields& frame,
                      bool may_wait) {
  const std::string* id = frame.id;
  if (id == nullptr || id->empty() || utf16_units(*id) > limits::kMessageIdMax) return true;
  const auto& socket = connection->socket();
  const std::string& from = connection->name;
  {
    // Replaced or signed out, closing: nothing more from this socket.
    std::lock_guard lock(mutex_);
    auto it = online_.find(from);
    if (it == online_.end() || it->second.connection != connection) return true;
  }
  auto refuse = [&](const char* error) {
    socket->send(answer_frame(*id, error));
    return true;
  };
  const std::string* payload = frame.payload;
  if (payload == nullptr || payload->empty()) return refuse("bad_request");
  if (payload->size() > limits::kPayloadMax) return refuse("too_large");
  const std::string* to = frame.to;
  if (to == nullptr || !is_username(*to)) return refuse("not_contact");
  Relation relation;
  if (may_wait) {
    auto read = store_.relation(from, *to);
    if (!read) {
      log_line("internal error: reading a relation: " + read.error().message);
      return refuse("server_error");
    }
    relation = *read;
  } else if (auto known = store_.relation_at_hand(from, *to)) {
    relation = *known;
  } else {
    return false;  // nothing done yet: the frame goes to the pool, which may read the store
  }
  if (!relation.contacts) return refuse("not_contact");
  if (relation.a_blocks_b) return refuse("blocked");
  // A blocked sender is not told: its envelope looks taken like any other, and goes nowhere.
  if (relation.b_blocks_a) return refuse("");
  const bool ephemeral = frame.ephemeral;
  // A typing notice is never kept: to an account connected elsewhere, it goes through the
  // cluster, as taken once sent there.
  if (ephemeral && status_elsewhere(*to)) {
    cluster_.send({{*to, message_frame(from, *payload, false)}});
    return refuse("");
  }
  relay_.deliver(*to, Envelope{from, *payload, *id, ephemeral, socket});
  return true;
}

void Hub::forget(const std::shared_ptr<Connection>& connection) {
  if (connection->name.empty()) return;
  end(connection->name, [&](const Online& online) { return online.connection == connection; },
      nullptr, std::nullopt);
}

void Hub::end_session(const std::string& name, const std::string& digest) {
  end(name, [&](const Online& online) { return online.digest == digest; }, nullptr,
      kCloseSignedOut);
  cluster_.end_session(name, digest);
}

void Hub::sign_out(const std::string& name, const std::string* asking) {
  end(name, nullptr,
      [&](const Online& online) { return asking == nullptr || online.digest != *asking; },
      kCloseSignedOut);
  cluster_.sign_out(name, asking == nullptr ? std::string() : *asking);
}

void Hub::end(const std::string& name, const std::function<bool(const Online&)>& which,
              const std::function<bool(const Online&)>& told, std::optional<uint16_t> code) {
  std::lock_guard presence(stripe(name));
  auto circle = store_.circle(name);
  if (!circle) log_line("internal error: reading contacts: " + circle.error().message);
  std::shared_ptr<Socket> socket;
  std::vector<std::string> before;
  {
    std::lock_guard lock(mutex_);
    auto it = online_.find(name);
    if (it == online_.end() || (which && !which(it->second))) return;
    socket = it->second.connection->socket();
    if (circle) before = seen_locked(name, *circle, std::nullopt);
    if (told && told(it->second)) socket->send(hub_detail::auth_error_frame());
    online_.erase(it);
    if (code) socket->close(*code);
  }
  cluster_.release(name);
  // Another instance may hold the account's socket by now: its contacts see that one's status.
  if (circle) {
    const auto elsewhere = cluster_.status_elsewhere(name);
    Elsewhere out;
    {
      std::lock_guard lock(mutex_);
      tell_changes_locked(name, *circle, before, elsewhere, out);
    }
    cluster_.send(out);
  }
  relay_.detach(name, socket);
}

// ---- the cluster's events

void Hub::frame_for(const std::string& name, const std::string& frame) {
  cluster_events_.post([this, name, frame] {
    std::lock_guard lock(mutex_);
    auto it = online_.find(name);
    if (it != online_.end()) it->second.connection->socket()->send(frame);
  });
}

void Hub::replaced_elsewhere(const std::string& name) {
  cluster_events_.post([this, name] {
    std::lock_guard presence(stripe(name));
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mutex_);
      auto it = online_.find(name);
      if (it == online_.end()) return;
      socket = it->second.connection->socket();
      // The instance that took the socket told the contacts what they see now.
      socket->send(hub_detail::frame_of_type("replaced"));
      socket->close(kCloseReplaced);
      online_.erase(it);
    }
    relay_.detach(name, socket);
  });
}

void Hub::session_ended(const std::string& name, const std::string& digest) {
  cluster_events_.post([this, name, digest] {
    end(name, [&](const Online& online) { return online.digest == digest; }, nullptr,
        kCloseSignedOut);
  });
}

void Hub::signed_out(const std::string& name, const std::string& asking) {
  cluster_events_.post([this, name, asking] {
    end(name, nullptr,
        [&](const Online& online) { return asking.empty() || online.digest != asking; },
        kCloseSignedOut);
  });
}

void Hub::envelopes_waiting(const std::string& name) { relay_.poke(name); }

// Straight to the lane, which waits on nothing: handed over in order, they stay in order.
void Hub::envelope_for(Handover envelope, std::function<void(const std::string&)> settle) {
  relay_.deliver(envelope.to, Envelope{std::move(envelope.from), std::move(envelope.payload), {},
                                       envelope.ephemeral, nullptr, std::move(settle)});
}

void Hub::gone_offline(const std::string& name) {
  pool_.post([this, name] {
    std::lock_guard presence(stripe(name));
    if (here(name)) return;
    auto circle = store_.circle(name);
    if (!circle) {
      log_line("internal error: reading contacts: " + circle.error().message);
      return;
    }
    // Those it blocks saw it offline already.
    const std::unordered_set<std::string_view> blocked(circle->blocked.begin(),
                                                        circle->blocked.end());
    const std::string frame = hub_detail::presence_frame(name, "offline");
    for (const auto& contact : circle->contacts) {
      if (!blocked.count(contact)) push(contact, frame);
    }
  });
}

void Hub::lost_touch() {
  cluster_events_.post([this] {
    std::vector<std::shared_ptr<Socket>> sockets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, online] : online_) sockets.push_back(online.connection->socket());
    }
    for (const auto& socket : sockets) socket->close(hub_detail::kCloseTryAgain);
  });
}

}  // namespace zopiru::server
