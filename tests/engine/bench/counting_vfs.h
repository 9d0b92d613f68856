// The default file system with a count of the rollback journals SQLite opens: each one is
// one durable write transaction. Benchmarks install it before opening any database.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace zopiru::bench {

inline std::atomic<int64_t> journals_opened{0};

inline void install_counting_vfs() {
  static sqlite3_vfs* base_vfs = sqlite3_vfs_find(nullptr);
  static sqlite3_vfs counting_vfs = *base_vfs;
  counting_vfs.zName = "zopiru-counting";
  counting_vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                          int* out) {
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) ++journals_opened;
    return base_vfs->xOpen(base_vfs, name, file, flags, out);
  };
  sqlite3_vfs_register(&counting_vfs, 1);
}

}  // namespace zopiru::bench
