// A copy of the SQLite store, made while a server serves on it: the operator's backup.
#pragma once

#include <filesystem>

#include "zopiru/base/expected.h"
#include "zopiru/server/store.h"

namespace zopiru::server {

// Copies the store's database file at `database` to `copy` through SQLite's online backup: the
// copy is the database as of one moment, whole, even while another process serves on it and
// writes to it (that process goes on serving meanwhile). `copy` is a new file, readable by its
// owner only as the store's own: the call refuses a `copy` that exists already (or whose SQLite
// journal does), and leaves nothing at `copy` when it fails. The copy opens as a store
// (open_sqlite_store) of its own.
base::Expected<void, StoreError> backup_sqlite_store(const std::filesystem::path& database,
                                                     const std::filesystem::path& copy);

}  // namespace zopiru::server
