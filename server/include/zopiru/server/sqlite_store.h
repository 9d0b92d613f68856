// The store on one SQLite file: the default back end, for a server on one machine.
//
// The file is made readable by its owner only (0600) before SQLite writes a byte to it, and so
// are its -wal and -shm companions (SQLite gives them the database's mode); an existing file
// has group and other access taken away. It runs in WAL mode with synchronous=FULL: a call
// that writes has returned only once its change is flushed to the disk. The schema carries its
// version and is brought forward on open; a file written by a newer program is refused. One
// store at a time has the file: it is locked while open, and a second store (a second server)
// is refused, since each keeps in memory how accounts stand.
//
// Inside: one writer thread owns the one connection that writes. Calls that write queue their
// change for it, and it makes every change waiting into one transaction (one failing call
// undoes only itself), commits it with one flush, then answers each caller. Calls that only
// read run at once, on a small pool of connections of their own, and never wait behind a
// write's flush.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "zopiru/base/expected.h"
#include "zopiru/server/store.h"

namespace zopiru::server {

struct SqliteStoreOptions {
  // Connections that serve reads beside the writer's; a read waits only when all are busy.
  // 0: one per processor.
  int readers = 0;
  // How long a call waits for the file while another process holds SQLite's lock on it (a
  // backup), before it fails.
  std::chrono::milliseconds busy_timeout{5000};
};

// Opens the store in the database file at `path`, made when missing. Fails when the file
// cannot be opened or made, another store has it open, it is not a database, or it holds a
// schema newer than this program's.
base::Expected<std::unique_ptr<Store>, StoreError> open_sqlite_store(
    const std::filesystem::path& path, const SqliteStoreOptions& options = {});

}  // namespace zopiru::server
