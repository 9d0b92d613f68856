// Instances of the server that share one store, and what they tell each other. Each account's
// socket lives on one instance; what concerns an account whose socket lives on another (a
// frame to push, its socket replaced, its session ended, envelopes kept for it) goes there
// through the cluster, and whether an account is connected elsewhere, and with what status, is
// asked of it. No instance trusts another's memory: what the cluster answers comes from the
// shared database, where each instance's presence expires unless the instance keeps it alive.
//
// One instance alone (SQLite) has no other: `lone_cluster()` answers that nobody is connected
// elsewhere and sends nothing, and the hub behaves as it always did.
//
// Every call may wait on the database: make them on the application's workers, never on the
// network's threads (`hand_over` excepted: it only queues). A call that fails is logged by the
// cluster and treated as "nobody elsewhere": an account's presence may then show wrong until its
// next change, never an envelope lost (an envelope that was not taken elsewhere is kept in the
// store by its sender's instance, whose answers the relay checks).
//
// Envelopes between instances: the instance that takes a `send` for an account whose socket is
// elsewhere hands the envelope to that instance (`hand_over`), which writes it to the socket, or
// keeps it in the store when the socket is gone, and only then answers; the sender's answer
// waits for that. When the holding instance gives no answer within a bound (it died, or lost
// touch), the sending instance keeps the envelope in the store itself: the envelope may then
// reach the account twice (written before the holder died, and again from the store), which the
// page drops. So delivery is at least once, and exactly once while no instance dies or stalls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zopiru::server {

// An envelope for an account whose socket is on another instance, its checks passed.
struct Handover {
  std::string to;
  std::string from;
  std::string payload;
  bool ephemeral = false;
};

// What became of a handed-over envelope. `taken`: the account's instance wrote it to the socket
// or kept it, and `answer` is the sender's answer ("" for `sent`, else the error). Not taken:
// no other instance holds the account's socket, or the one that did gave no answer in time;
// the sender's instance keeps the envelope itself.
struct HandoverOutcome {
  bool taken = false;
  std::string answer;
};

// What the cluster hands to this instance (the hub). Calls come from the cluster's own
// thread, in the order they were sent; they must not wait long (post work elsewhere).
class ClusterEvents {
 public:
  virtual ~ClusterEvents() = default;
  // A frame for the account's socket here, if it is still here.
  virtual void frame_for(const std::string& name, const std::string& frame) = 0;
  // Another instance took the account's socket: close this one as replaced, telling nobody.
  virtual void replaced_elsewhere(const std::string& name) = 0;
  // The session `digest` ended (sign-out): close its socket here, if any.
  virtual void session_ended(const std::string& name, const std::string& digest) = 0;
  // Every session of the account ended; the socket of any other session than `asking` (empty:
  // none) is told its token is no longer valid.
  virtual void signed_out(const std::string& name, const std::string& asking) = 0;
  // Envelopes were kept in the store for the account: its socket here reads them.
  virtual void envelopes_waiting(const std::string& name) = 0;
  // An envelope handed over by another instance for the account's socket here (`to`). `settle`
  // runs once, from any thread, with its sender's answer ("" or the error), once the envelope
  // was written to the socket or kept in the store; calls for one account come in the order
  // they were handed over.
  virtual void envelope_for(Handover envelope,
                            std::function<void(const std::string& answer)> settle) = 0;
  // The account's instance died: its contacts here and elsewhere see it offline.
  virtual void gone_offline(const std::string& name) = 0;
  // This instance missed what was sent to it (its listening connection broke), or was taken
  // for dead by the others: its sockets are closed so that they come back and start afresh.
  virtual void lost_touch() = 0;
};

class Cluster {
 public:
  virtual ~Cluster() = default;

  // From now on, events for this instance go to `events` (until `stop`).
  virtual void start(ClusterEvents& events) = 0;
  // No events after it returns; this instance's presence rows are removed.
  virtual void stop() = 0;

  // The account's socket is now on this instance, with this status: the instance that held it
  // before, if another, is told it was replaced. Once it returns, envelopes kept for the
  // account announce themselves here (envelopes_waiting).
  virtual void claim(const std::string& name, const std::string& status) = 0;
  virtual void set_status(const std::string& name, const std::string& status) = 0;
  // The account's socket here is gone (nothing when another instance holds it now).
  virtual void release(const std::string& name) = 0;

  // The account's status on another instance that is alive, nullopt when none holds it.
  virtual std::optional<std::string> status_elsewhere(const std::string& name) = 0;

  // Each frame to its account's socket, wherever else it lives; nothing for those away.
  virtual void send(const std::vector<std::pair<std::string, std::string>>& frames) = 0;
  // Hands the envelope to the instance that holds its addressee's socket; `done` runs once,
  // from any thread (at once, on this one, when nobody else can take it), with what became of
  // it. Handovers to one account reach its instance in the order of these calls. Never waits.
  virtual void hand_over(Handover envelope, std::function<void(HandoverOutcome)> done) = 0;
  // Sessions ended: the instance holding the account's socket closes it (see ClusterEvents).
  virtual void end_session(const std::string& name, const std::string& digest) = 0;
  virtual void sign_out(const std::string& name, const std::string& asking) = 0;
};

// The cluster of one instance alone.
Cluster& lone_cluster();

}  // namespace zopiru::server
