// Instances of the server sharing one PostgreSQL database (the store's): what each tells the
// others goes through the database, by LISTEN/NOTIFY, on a channel of each instance's own.
//
// In the database, beside the store's tables (made at start, under a lock of the database's
// own, if missing; unlogged: nothing in them outlives the instances that wrote it):
//   cluster_instances  each live instance, with the last time it said so (its beat)
//   cluster_presence   each account's socket: the instance that holds it, and its status
//   cluster_notes      what was too long for a notification (8,000 bytes): the notification
//                      carries a pointer to it, and the instance it is for takes it
// Envelopes for an account whose socket is on another instance go there in notifications (a
// pointer into cluster_notes when too long), many in one transaction, and the answers come
// back so too (see cluster.h for what is promised): nothing of them is written durably.
//
// And a trigger on the store's envelopes: an envelope kept for an account whose socket is on
// an instance tells that instance, in the same transaction (so a commit that kept one is never
// without its notification), under a lock that a claim of the account waits for (so the
// instance that claims an account reads, once its claim is done, every envelope whose keeping
// did not tell it).
//
// Liveness: each instance beats every `beat`; an instance whose beat is older than `expiry` is
// dead for the others: its presence rows are removed by the first that sees it, and that one
// tells the accounts' contacts they are offline. An instance that finds itself taken for dead
// (its row gone), or whose listening connection broke (it may have missed notifications),
// closes its sockets, which come back (to any instance) and start afresh. Times are the
// database's: no instance reads another's clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zopiru/base/expected.h"
#include "zopiru/server/cluster.h"
#include "zopiru/server/store.h"

namespace zopiru::server {

struct PostgresClusterOptions {
  // Beat and expiry within the sockets' ping interval (30 s): the accounts of an instance that
  // died show offline to their contacts within beat + expiry.
  std::chrono::milliseconds beat{5000};
  std::chrono::milliseconds expiry{20000};
  // How long an envelope handed to another instance waits for its answer before this instance
  // keeps it itself (the other may have died): a live instance answers in milliseconds.
  std::chrono::milliseconds handover_wait{3000};
};

// Joins the cluster of the database at `conninfo` (the store's address): makes its tables if
// missing, registers this instance and listens on its channel. Fails when the database cannot
// be reached.
base::Expected<std::unique_ptr<Cluster>, StoreError> open_postgres_cluster(
    const std::string& conninfo, const PostgresClusterOptions& options = {});

}  // namespace zopiru::server
