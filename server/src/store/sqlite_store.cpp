// Opening the store's file: its mode, its connections and their settings, its schema.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "schema.h"
#include "sqlite_store_impl.h"
#include "zopiru/server/sqlite_store.h"

namespace zopiru::server {

namespace sqlite_backend {

namespace {

namespace fs = std::filesystem;

// Jobs of one transaction: enough that a flood of writes shares its flushes, few enough that
// the first of them does not wait long behind the others' statements.
constexpr std::size_t kBatchMax = 512;

constexpr char kWal[] = "PRAGMA journal_mode = WAL";
constexpr char kSynchronousFull[] = "PRAGMA synchronous = FULL";
constexpr char kForeignKeys[] = "PRAGMA foreign_keys = ON";
// A statement that may fail half-way keeps the pages it changes in a journal of its own.
// Marked as never going to a file, that journal grows in small pieces. By default (in memory
// up to 64 KiB, then in a temporary file) SQLite takes the 64 KiB at once for every such
// statement, and the allocator gave them back to the system after each one: that cost the
// writer most of its time.
constexpr char kJournalsInMemory[] = "PRAGMA temp_store = MEMORY";
// After a burst of writes the WAL file is cut back to this once it has been copied into the
// database, rather than keeping the burst's size on the disk.
constexpr char kWalSizeLimit[] = "PRAGMA journal_size_limit = 67108864";
constexpr char kQueryOnly[] = "PRAGMA query_only = ON";
constexpr char kPing[] = "SELECT version FROM store_schema WHERE id = 1";

// Takes group and other access away from the file at `path`, made (empty, 0600) when missing
// and `create` is set, so that SQLite writes its first byte to a file only its owner reads.
// SQLite gives the -wal and -shm files the database's mode when it makes them.
base::Expected<void, std::string> make_private(const fs::path& path, bool create) {
  const int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return {};
    return base::unexpected(std::error_code(errno, std::generic_category()).message() + ": " +
                            path.string());
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
  return {};
}

// SQLite reads a name that begins with "file:" as a URI; anchoring a relative path keeps a
// file of that name a file.
std::string sqlite_name(const fs::path& path) {
  return path.is_relative() ? "./" + path.string() : path.string();
}

sql::Result<Connection> open_connection(const std::string& name,
                                        const SqliteStoreOptions& options) {
  // Each connection is used by one thread at a time (the writer's, or a reader's lender):
  // SQLite's own mutex would only cost.
  ZOPIRU_TRY_ASSIGN(sql::Db db, sql::Db::open(name, sql::OpenMode::create_uri_nomutex));
  ZOPIRU_TRY(db.busy_timeout(static_cast<int>(options.busy_timeout.count())));
  return Connection(std::move(db));
}

sql::Result<Connection> open_writer(const std::string& name, const SqliteStoreOptions& options) {
  ZOPIRU_TRY_ASSIGN(Connection writer, open_connection(name, options));
  {
    ZOPIRU_TRY_ASSIGN(Use wal, writer.use(kWal));
    ZOPIRU_TRY(wal->step_row());
    ZOPIRU_TRY_ASSIGN(std::string mode, wal.text(0));
    if (mode != "wal") {
      return base::unexpected(sql::Error::own("journal mode " + mode + ", not wal"));
    }
  }
  ZOPIRU_TRY(writer.run(kSynchronousFull));
  ZOPIRU_TRY(writer.run(kForeignKeys));
  ZOPIRU_TRY(writer.run(kJournalsInMemory));
  ZOPIRU_TRY(writer.run(kWalSizeLimit));

  static const std::vector<std::string> steps = store_schema::steps(store_schema::kSqlite);
  static const std::vector<const char*> texts = [] {
    std::vector<const char*> out;
    for (const std::string& step : steps) out.push_back(step.c_str());
    return out;
  }();
  ZOPIRU_TRY(sql::migrate(writer.db(), {store_schema::kVersionTable, texts}));
  return writer;
}

// One server at a time on a file: the store keeps in memory what only its own writes change
// (how accounts stand), so a second program writing the same file would go unseen. The lock is
// the system's (flock), released with the process however it ends; SQLite's own locks, and a
// backup that reads the file, are not affected by it.
base::Expected<FileLock, std::string> lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(std::error_code(errno, std::generic_category()).message() + ": " +
                            path.string());
  }
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::unexpected("in use by another server: " + path.string());
    }
    return base::unexpected(std::error_code(errno, std::generic_category()).message() + ": " +
                            path.string());
  }
  return lock;
}

StoreError failure(std::string_view what, const std::string& why) {
  return StoreError{std::string(what) + ": " + why};
}

}  // namespace

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

SqliteStore::SqliteStore(FileLock lock, Connection writer, std::vector<Connection> readers)
    : lock_(std::move(lock)), readers_(std::move(readers)), writer_(std::move(writer), kBatchMax) {}

StoreResult<void> SqliteStore::ping() {
  return read([](Connection& c) -> sql::Result<void> {
    ZOPIRU_TRY_ASSIGN(Use row, c.use(kPing));
    return row->step_row();
  });
}

}  // namespace sqlite_backend

base::Expected<std::unique_ptr<Store>, StoreError> open_sqlite_store(
    const std::filesystem::path& path, const SqliteStoreOptions& options) {
  using namespace sqlite_backend;
  if (options.readers < 0) return base::unexpected(StoreError{"a negative count of readers"});
  const int readers_wanted =
      options.readers > 0 ? options.readers
                          : std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  if (auto made = make_private(path, true); !made) {
    return base::unexpected(failure("database", made.error()));
  }
  for (const char* companion : {"-wal", "-shm"}) {
    if (auto made = make_private(path.string() + companion, false); !made) {
      return base::unexpected(failure("database", made.error()));
    }
  }
  auto lock = lock_file(path);
  if (!lock) return base::unexpected(failure("database", lock.error()));
  const std::string name = sqlite_name(path);
  auto writer = open_writer(name, options);
  if (!writer) return base::unexpected(failure(path.string(), writer.error().to_string()));

  std::vector<Connection> readers;
  for (int i = 0; i < readers_wanted; ++i) {
    auto reader = open_connection(name, options);
    if (reader) {
      if (auto only = reader->run(kQueryOnly); !only) reader = base::unexpected(only.error());
    }
    if (!reader) return base::unexpected(failure(path.string(), reader.error().to_string()));
    readers.push_back(std::move(reader).value());
  }
  return std::unique_ptr<Store>(
      std::make_unique<SqliteStore>(std::move(lock).value(), std::move(writer).value(),
                                    std::move(readers)));
}

}  // namespace zopiru::server
