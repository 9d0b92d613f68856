// The WebSocket side: one socket per signed-in account (a second one replaces the first), the
// presence that contacts see, and the frames each socket sends — `auth` first, then `presence`
// and `send` (whose envelopes go through the relay).
//
// Presence lives in memory, per instance. A contact sees an account's own status while it is
// connected, `offline` otherwise, and `offline` always when the account blocks it; a contact is
// told (`presence`) only when what it sees changes. Every change of one account's presence (its
// socket, its status, its blocks) runs under a lock of that account's, so that what its contacts
// saw before and see after is computed from one state.
//
// Instances that share a store (cluster.h): an account's socket lives on one of them. What this
// instance does not hold (an account connected elsewhere, its status) it asks of the cluster;
// what concerns an account connected elsewhere (a frame for it, presence for it to see, its
// sessions ended) it sends through the cluster; and it takes the cluster's events for its own
// sockets. Envelopes for an account connected elsewhere go through the store (the relay keeps
// them; the instance that holds the account is told and reads them), typing notices through
// the cluster. With `lone_cluster()`, nothing of it happens.
//
// A socket's frames are handled in order, one at a time: on the pool, except a `send` that
// needs nothing that waits (one instance alone, the relation known to the store without a
// read), handled at once on the network's thread when nothing of its socket waits before it.
// A socket that sends faster than its frames are handled is closed (1008) once
// limits::kSocketInboxMax bytes of them wait.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zopiru/server/clock.h"
#include "zopiru/server/cluster.h"
#include "zopiru/server/relay.h"
#include "zopiru/server/store.h"
#include "zopiru/server/transport.h"
#include "zopiru/server/work_pool.h"

namespace zopiru::server {

// Close codes of the application's own range.
inline constexpr uint16_t kCloseAuth = 4001;
inline constexpr uint16_t kCloseReplaced = 4002;
inline constexpr uint16_t kCloseSignedOut = 4003;

class Hub final : public ClusterEvents {
 public:
  Hub(Store& store, WorkPool& pool, Relay& relay, Clock clock,
      Cluster& cluster = lone_cluster());
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A socket just opened: it has limits::kAuthWait to authenticate.
  std::shared_ptr<SocketEvents> open(std::shared_ptr<Socket> socket);

  // ---- what the REST routes use (on the pool)

  // The account's own status while it is connected (here or elsewhere), else "offline".
  std::string status_of(const std::string& name) const;
  // Sends a frame to the account's socket, here or elsewhere; false when it has none here.
  bool push(const std::string& name, const std::string& frame);
  StoreResult<void> push_to_contacts(const std::string& owner, const std::string& frame);
  // Runs `change` (a block or unblock of `owner`'s), then tells each contact of `owner` that
  // now sees another status than before.
  StoreResult<void> change_blocks(const std::string& owner,
                                  const std::function<StoreResult<void>()>& change);
  // Ends the socket opened with this session, if any (4003): its owner signed out and knows.
  void end_session(const std::string& name, const std::string& digest);
  // Ends the account's socket after its sessions were closed (4003). A socket of another
  // session than `asking` is first told its token is no longer valid.
  void sign_out(const std::string& name, const std::string* asking);

  // Sockets signed in (here).
  std::size_t online() const;

  // ---- what the cluster tells this instance (ClusterEvents): handled on the pool, in order

  void frame_for(const std::string& name, const std::string& frame) override;
  void replaced_elsewhere(const std::string& name) override;
  void session_ended(const std::string& name, const std::string& digest) override;
  void signed_out(const std::string& name, const std::string& asking) override;
  void envelopes_waiting(const std::string& name) override;
  void envelope_for(Handover envelope,
                    std::function<void(const std::string& answer)> settle) override;
  void gone_offline(const std::string& name) override;
  void lost_touch() override;

 private:
  class Connection;
  struct Online {
    std::shared_ptr<Connection> connection;
    std::string digest;
    std::string status;
  };

  void handle(const std::shared_ptr<Connection>& connection, const std::string& text);
  void authenticate(const std::shared_ptr<Connection>& connection, const nlohmann::json& frame);
  void set_status(const std::shared_ptr<Connection>& connection, const std::string& status);
  // What a `send` gives, however it was read: its strings (null when absent or not strings).
  struct SendFields {
    const std::string* id;
    const std::string* payload;
    const std::string* to;
    bool ephemeral;
  };
  // Handles a `send`. Without `may_wait`, it reads nothing that waits: false, with nothing
  // done, when it would have to (the store does not know the relation without a read).
  bool relay_frame(const std::shared_ptr<Connection>& connection, const SendFields& frame,
                   bool may_wait);
  // A frame handled on the network's thread, in the connection's turn: a `send` to an account
  // of this instance alone, whose relation the store knows at hand. False, with nothing done,
  // for any other frame (the pool handles it).
  bool relay_at_once(const std::shared_ptr<Connection>& connection, const std::string& text);
  void forget(const std::shared_ptr<Connection>& connection);
  void send_key_packages_low(const std::string& name, const std::shared_ptr<Socket>& socket);
  // Removes `name`'s socket if `which` takes it (any when null), and tells the contacts. When
  // `told` says so, the socket is first told its session is no longer valid; it is closed with
  // `code` when one is given (a socket already closed needs none).
  void end(const std::string& name, const std::function<bool(const Online&)>& which,
           const std::function<bool(const Online&)>& told, std::optional<uint16_t> code);

  // Frames for accounts whose sockets are not here, for the cluster to send.
  using Elsewhere = std::vector<std::pair<std::string, std::string>>;

  // Whether the account's socket is here.
  bool here(const std::string& name) const;
  // The account's status on another instance, when its socket is not here.
  std::optional<std::string> status_elsewhere(const std::string& name) const;
  // What each contact sees of `owner` now, in the order of `circle.contacts`; `elsewhere` is
  // the owner's status on another instance, when not here. With mutex_ held.
  std::vector<std::string> seen_locked(const std::string& owner, const Circle& circle,
                                       const std::optional<std::string>& elsewhere) const;
  // Pushes `presence` to each contact that now sees another status than `before`: to the
  // sockets here, and into `out` for the others. With mutex_ held.
  void tell_changes_locked(const std::string& owner, const Circle& circle,
                           const std::vector<std::string>& before,
                           const std::optional<std::string>& elsewhere, Elsewhere& out);
  std::mutex& stripe(const std::string& name);

  Store& store_;
  WorkPool& pool_;
  Relay& relay_;
  Clock clock_;
  Cluster& cluster_;
  Strand cluster_events_;
  std::array<std::mutex, 64> stripes_;
  mutable std::mutex mutex_;  // guards online_
  std::unordered_map<std::string, Online> online_;
  std::atomic<std::size_t> inbox_bytes_{0};  // frames read and not yet handled, all sockets
};

}  // namespace zopiru::server
