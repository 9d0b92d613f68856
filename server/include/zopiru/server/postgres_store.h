// The store on a PostgreSQL database: for a server that runs as several instances sharing one
// database, or beside a database its operator already runs and replicates.
//
// Every call is one transaction on one connection, committed before the call returns; its
// connection makes sure the commit waits for the flush (`synchronous_commit` never off, however
// the server is set), and reads at READ COMMITTED, which the calls' locks are written for. What
// must hold across connections holds across instances too: a key package is given to one
// claim only, an account's queue never passes its maximum, a name is given to one account.
// The schema is the SQLite store's, with its version; it is brought forward on open, under a
// lock of the database's own, so that instances started together do not race.
//
// Inside: two pools of connections, one for the calls that write and one for the calls that
// only read, so that a read never waits for a connection held through a write's flush. Each
// connection is lent to one call at a time, prepares its statements once, and sends a call's
// statements together where none waits for another's answer. A call on a connection the
// server has dropped fails (StoreError); the connection is then made anew for the next call.
// A connection the server closed while it was idle is noticed and made anew before it is lent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zopiru/base/expected.h"
#include "zopiru/server/store.h"

namespace zopiru::server {

struct PostgresStoreOptions {
  // Connections at most for the calls that write, and as many for those that only read;
  // opened as calls need them. A call waits while all of its kind are busy. 0: one per
  // processor, and at least 4.
  int connections = 0;
  // How long making a connection may take before it fails, unless the address says otherwise
  // (its connect_timeout).
  std::chrono::seconds connect_timeout{10};
};

// Opens the store in the database at `conninfo`, a libpq address
// ("postgresql://user@host/database", or "host=... dbname=..."), and brings its schema
// forward; the tables go to the first schema of the connection's search_path. Fails when the
// server cannot be reached or refuses the connection, or when the database holds a schema
// newer than this program's.
base::Expected<std::unique_ptr<Store>, StoreError> open_postgres_store(
    const std::string& conninfo, const PostgresStoreOptions& options = {});

}  // namespace zopiru::server
