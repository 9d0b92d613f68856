#include "zopiru/server/sqlite_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "zopiru/base/sqlite.h"

namespace zopiru::server {
namespace sqlite_backup_detail {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

// As long as the serving program's own calls wait for a lock the copy holds.
constexpr int kBusyMillis = 5000;

base::Unexpected<StoreError> failure(std::string message) {
  return base::unexpected(StoreError{std::move(message)});
}

std::string system_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// The copy's files, should SQLite have made them beside it.
fs::path companion(const fs::path& copy, const char* suffix) {
  return fs::path(copy.string() + suffix);
}

base::Expected<void, StoreError> copy_pages(const fs::path& database, const fs::path& copy) {
  auto source = sql::Db::open(database.string(), sql::OpenMode::existing);
  if (!source) {
    return failure("cannot open the database " + database.string() + ": " +
                   source.error().to_string());
  }
  if (auto waited = source->busy_timeout(kBusyMillis); !waited) {
    return failure("cannot open the database " + database.string() + ": " +
                   waited.error().to_string());
  }
  auto destination = sql::Db::open(copy.string(), sql::OpenMode::existing);
  if (!destination) {
    return failure("cannot open the copy " + copy.string() + ": " +
                   destination.error().to_string());
  }
  auto backup = sql::Backup::begin(*destination, *source);
  if (!backup) return failure("cannot begin the copy: " + backup.error().to_string());
  // All at once: in one read of the source, which its server's writes do not start over.
  auto done = backup->step(-1);
  if (!done) return failure("cannot copy " + database.string() + ": " + done.error().to_string());
  if (!*done) return failure("cannot copy " + database.string() + ": the copy stopped short");
  return {};
}

}  // namespace sqlite_backup_detail

base::Expected<void, StoreError> backup_sqlite_store(const std::filesystem::path& database,
                                                     const std::filesystem::path& copy) {
  using namespace sqlite_backup_detail;
  // A journal left beside the copy's name would be played into the new file as it opens.
  for (const char* suffix : {"-journal", "-wal"}) {
    std::error_code ec;
    if (fs::exists(companion(copy, suffix), ec)) {
      return failure("will not overwrite " + companion(copy, suffix).string());
    }
  }
  // Made here, exclusively: an existing file is never written over, and the copy, which holds
  // what the database holds, is its owner's only from its first byte.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return failure("will not overwrite " + copy.string());
    return failure("cannot make " + copy.string() + ": " + system_error(errno));
  }
  ::close(fd);
  auto copied = copy_pages(database, copy);
  if (!copied) {
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(companion(copy, suffix), ec);
    }
  }
  return copied;
}

}  // namespace zopiru::server
