// The relay of end-to-end envelopes, once the sender's checks have passed: to the addressee's
// socket when it is connected, into the store while it is away, and from the store to its next
// socket. One lane per addressee keeps that addressee's envelopes in order.
//
// What it promises:
// - An envelope is answered `sent` only once it was written to the addressee's socket (the
//   transport's `written(true)`), or once it is durably in the store (`enqueue` returned), by
//   this instance or by the one that holds the addressee's socket.
//   A full store answers `queue_full`; an ephemeral envelope (a typing notice) is never kept
//   and is answered `offline` when it cannot be written. The live path writes nothing to the
//   store.
// - An addressee without a socket here may have one on another instance: its envelopes are
//   handed to the cluster (cluster.h), in the lane's order, and answered as the other instance
//   says once it wrote or kept them. Those that no other instance took (the account is away,
//   or its instance gave no answer in time: it may have died) are kept here, in the lane's
//   order. An envelope handed over by another instance (`settle` set) is never handed on: kept
//   here when its socket is gone. An instance that dies after writing one but before its answer
//   came makes it reach the account twice (once written, once from the store): at least once,
//   exactly once while no instance dies or stalls.
// - Order per addressee: an envelope whose write failed reaches the store before any later one
//   for that addressee; the envelopes waiting in the store reach a new socket before any live
//   one (those that come meanwhile wait in the lane, and the store is read again until it is
//   empty before the lane goes live, and waits for the outcomes of those handed over).
//   While the account moves between instances (a new socket elsewhere), envelopes sent from
//   several instances may reach it out of order: one kept by the old instance as its socket
//   went reaches the new one through the store, after others handed to it directly.
// - An envelope read from the store is removed from it only once written to the socket; one
//   whose sender is no longer a contact of the addressee, or that the addressee blocks, is
//   removed unwritten. So a crash may hand an envelope over twice, never lose one answered
//   `sent`.
//
// Every call may come from any thread and returns without waiting on the store: store calls
// run on the pool, one lane's at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zopiru/server/cluster.h"
#include "zopiru/server/store.h"
#include "zopiru/server/transport.h"
#include "zopiru/server/work_pool.h"

namespace zopiru::server {

struct Envelope {
  std::string from;
  std::string payload;
  std::string id;  // the sender's own, echoed in its answer
  bool ephemeral = false;
  std::shared_ptr<Socket> sender;  // where the answer goes (nothing when null)
  // Handed over by another instance: its answer goes there, through this, instead of `sender`.
  std::function<void(const std::string& error)> settle = nullptr;
};

class Relay {
 public:
  Relay(Store& store, WorkPool& pool, Cluster& cluster = lone_cluster());
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Hands `envelope` to `to`'s lane.
  void deliver(const std::string& to, Envelope envelope);

  // `socket` is now `name`'s (in place of any before): envelopes for `name` wait in the lane
  // from now on. Once `catch_up` is called, the envelopes waiting in the store go to it first,
  // then those that waited in the lane; the lane goes live and `on_live` runs (on the pool)
  // once. Two steps, so that the caller can tell the socket it is signed in between them:
  // nothing reaches the store, and nothing reaches the socket, in between.
  void attach(const std::string& name, std::shared_ptr<Socket> socket,
              std::function<void()> on_live);
  void catch_up(const std::string& name, const std::shared_ptr<Socket>& socket);
  // Envelopes for `name` were kept in the store by another instance while its socket is here:
  // they are read and handed to the socket, after those it had (nothing while it is away).
  void poke(const std::string& name);
  // `socket` is no longer `name`'s (nothing when another replaced it): what waited in the lane
  // for it goes to the store.
  void detach(const std::string& name, const std::shared_ptr<Socket>& socket);

  // Lanes held in memory (an addressee's lane goes once it has nothing left to do).
  std::size_t lanes() const;

 private:
  struct Entry;
  struct Lane;
  std::shared_ptr<Lane> pin(const std::string& name);
  void unpin(const std::shared_ptr<Lane>& lane);
  void request_pump(const std::shared_ptr<Lane>& lane);
  void pump(const std::shared_ptr<Lane>& lane);
  bool store_leading(const std::shared_ptr<Lane>& lane);
  bool catch_up_step(const std::shared_ptr<Lane>& lane);
  bool fetch_step(const std::shared_ptr<Lane>& lane);
  void send_stored(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Socket>& socket,
                   const std::vector<Waiting>& batch, bool queued);
  void send_live(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Socket>& socket,
                 const std::shared_ptr<Entry>& entry);
  void written(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Entry>& entry, bool ok);
  void handed(const std::shared_ptr<Lane>& lane, const std::shared_ptr<Entry>& entry,
              HandoverOutcome outcome);
  void queued_written(const std::shared_ptr<Lane>& lane, int64_t id, bool ok);
  void forget_if_idle(const std::shared_ptr<Lane>& lane);

  Store& store_;
  WorkPool& pool_;
  Cluster& cluster_;
  mutable std::mutex lanes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
};

// The frames of the relay, as the page reads them.
std::string message_frame(const std::string& from, const std::string& payload, bool queued);
// `error` empty: {"type":"sent","id":...}; else {"type":"send_error","id":...,"error":...}.
std::string answer_frame(const std::string& id, const std::string& error);

}  // namespace zopiru::server
