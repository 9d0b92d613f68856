// The default file system with a count of the rollback journals SQLite opens (each one is one
// durable write transaction), and the syncs and deletions it makes with the time each took:
// what a durable transaction pays the file system. Benchmarks install it before opening any
// database; the counts only ever grow, so a benchmark reads the difference over its calls.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zopiru::bench {

inline std::atomic<int64_t> journals_opened{0};

// Syncs of the database files and of their journals (a journal's first sync after its creation
// also syncs its folder, as SQLite does for a new file), and deletions of files (a rollback
// journal's deletion is its transaction's commit), with the nanoseconds they took.
struct FileSystemWork {
  std::atomic<int64_t> syncs{0}, sync_ns{0};
  std::atomic<int64_t> deletions{0}, deletion_ns{0};
};
inline FileSystemWork file_system_work;

namespace detail {

// The file SQLite sees: ours, with the default file system's own right after it.
struct TimedFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<TimedFile*>(file)->real(); }

template <class F>
int64_t timed(F&& f, int& rc) {
  const auto start = std::chrono::steady_clock::now();
  rc = f();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

inline int timed_sync(sqlite3_file* file, int flags) {
  int rc = 0;
  file_system_work.sync_ns +=
      timed([&] { return real(file)->pMethods->xSync(real(file), flags); }, rc);
  ++file_system_work.syncs;
  return rc;
}

// Every method but the sync goes straight to the default file system's.
inline const sqlite3_io_methods kTimedMethods = {
    3,
    [](sqlite3_file* f) {
      const int rc = real(f)->pMethods->xClose(real(f));
      f->pMethods = nullptr;
      return rc;
    },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
    timed_sync,
    [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
    [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
    [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    },
    [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), r, s, e, p);
    },
    [](sqlite3_file* f, int o, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), o, n, flags);
    },
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    },
};

}  // namespace detail

inline void install_counting_vfs() {
  static sqlite3_vfs* base_vfs = sqlite3_vfs_find(nullptr);
  static sqlite3_vfs counting_vfs = *base_vfs;
  counting_vfs.zName = "zopiru-counting";
  counting_vfs.szOsFile = static_cast<int>(sizeof(detail::TimedFile)) + base_vfs->szOsFile;
  counting_vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                          int* out) {
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) ++journals_opened;
    auto* timed_file = reinterpret_cast<detail::TimedFile*>(file);
    const int rc = base_vfs->xOpen(base_vfs, name, timed_file->real(), flags, out);
    // SQLite closes a file only when its methods are set; the default file system leaves
    // them unset when the open fails.
    timed_file->base.pMethods =
        timed_file->real()->pMethods != nullptr ? &detail::kTimedMethods : nullptr;
    return rc;
  };
  counting_vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
    int rc = 0;
    file_system_work.deletion_ns +=
        detail::timed([&] { return base_vfs->xDelete(base_vfs, name, sync_dir); }, rc);
    ++file_system_work.deletions;
    return rc;
  };
  sqlite3_vfs_register(&counting_vfs, 1);
}

}  // namespace zopiru::bench
