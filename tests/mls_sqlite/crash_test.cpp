// A member's process killed at any point of its work leaves, in its database file, the group
// of before or the group of after one operation, never a mix: reloaded, it still speaks
// with the other member.
//
// A child process keeps sending messages and commits in a group stored in a file, and tells
// the parent each message it made; the parent kills it at a random moment, plays what it was
// told on the other member, reloads the child's group from the file and checks that both
// ends agree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "group_fixture.h"
#include "temp_dir.h"
#include "zopiru/mls_sqlite/storage.h"

namespace group_testing {
namespace {

namespace fs = std::filesystem;
namespace sqlite = zopiru::base::sqlite;
using zopiru::mls_sqlite::SqliteStorage;

// A storage in the database file at `path`, which the other process shares: its writes are
// waited for rather than failed.
std::unique_ptr<mls::Storage> open_storage(const fs::path& path) {
  auto db = sqlite::Db::open(path.string(), sqlite::OpenMode::create);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->busy_timeout(5000));
  auto storage = SqliteStorage::open(std::move(db).value());
  EXPECT_TRUE(storage);
  return std::make_unique<SqliteStorage>(std::move(storage).value());
}

// Records on the pipe: a type byte ('m' message, 'c' commit), a 4-byte length, the bytes.
bool write_record(int fd, char type, const mls::Bytes& bytes) {
  mls::Bytes record{static_cast<uint8_t>(type)};
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(bytes.size() >> shift & 0xff);
  record.insert(record.end(), bytes.begin(), bytes.end());
  for (size_t done = 0; done < record.size();) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The child's endless work; it never returns.
[[noreturn]] void work(const fs::path& path, const Bytes& group_id,
                       const mls::SignatureKeyPair& signer, int fd) {
  Client bob("bob", open_storage(path));
  bob.signer = signer;
  auto group = mls::Group::load(bob.storage, group_id);
  if (!group) _exit(2);
  mls::CommitOptions path_commit;
  path_commit.force_path = true;
  for (unsigned i = 0;; ++i) {
    if (i % 3 == 2) {
      auto out = group->commit(bob.storage, bob.signer, path_commit);
      if (!out || !write_record(fd, 'c', *mls::tls::encode(out->commit))) _exit(3);
      if (!group->merge_pending_commit(bob.storage)) _exit(4);
    } else {
      auto m = group->create_message(bob.storage, bob.signer, mls::view("tick"));
      if (!m || !write_record(fd, 'm', *mls::tls::encode(*m))) _exit(5);
    }
  }
}

// Reads whole records until `count` were read (or the pipe ends); a record cut short by the
// kill is dropped.
std::vector<std::pair<char, Bytes>> read_records(int fd, size_t count, Bytes& buffer) {
  std::vector<std::pair<char, Bytes>> out;
  for (;;) {
    while (buffer.size() >= 5) {
      size_t len = size_t{buffer[1]} << 24 | size_t{buffer[2]} << 16 | size_t{buffer[3]} << 8 |
                   buffer[4];
      if (buffer.size() < 5 + len) break;
      auto end = buffer.begin() + 5 + static_cast<std::ptrdiff_t>(len);
      out.emplace_back(static_cast<char>(buffer[0]), Bytes(buffer.begin() + 5, end));
      buffer.erase(buffer.begin(), end);
    }
    if (out.size() >= count) return out;
    uint8_t chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return out;
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
}

TEST(Crash, KilledMemberKeepsAWholeState) {
  zopiru::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  std::mt19937 rng(std::random_device{}());

  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path path = dir / ("bob-" + std::to_string(trial) + ".sqlite");
    Client alice("alice");
    mls::Group a = alice.create();
    Bytes group_id;
    mls::SignatureKeyPair signer;
    {
      Client bob("bob", open_storage(path));
      auto out = add(alice, a, {bob.key_package()});
      auto joined = bob.join(*out.welcome);
      ASSERT_TRUE(joined);
      group_id = joined->group_id();
      signer = bob.signer;
    }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      work(path, group_id, signer, fds[1]);
    }
    close(fds[1]);
    Bytes buffer;
    auto records = read_records(fds[0], 1 + rng() % 20, buffer);
    usleep(rng() % 3000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    auto rest = read_records(fds[0], SIZE_MAX, buffer);
    close(fds[0]);
    records.insert(records.end(), rest.begin(), rest.end());

    // The other member follows everything it was told of.
    for (const auto& [type, bytes] : records) {
      auto m = mls::tls::decode<mls::MLSMessage>(bytes);
      ASSERT_TRUE(m);
      if (type == 'c') {
        apply(alice, a, *m);
      } else {
        EXPECT_EQ(read(alice, a, *m), "tick");
      }
    }

    Client bob("bob", open_storage(path));
    bob.signer = signer;
    auto b = mls::Group::load(bob.storage, group_id);
    ASSERT_TRUE(b) << b.error().to_string();
    // A commit made but not known to be merged: the application merges it when the other
    // member has it, and drops it otherwise.
    if (b->has_pending_commit()) {
      if (a.epoch() == b->epoch() + 1) {
        ASSERT_TRUE(b->merge_pending_commit(bob.storage));
      } else {
        ASSERT_TRUE(b->clear_pending_commit(bob.storage));
      }
    }
    ASSERT_EQ(b->epoch(), a.epoch());
    EXPECT_TRUE(mls::ct_equal(b->epoch_authenticator(), a.epoch_authenticator()));
    EXPECT_EQ(read(alice, a, send(bob, *b, "après")), "après");
    EXPECT_EQ(read(bob, *b, send(alice, a, "reçu")), "reçu");
  }
}

}  // namespace
}  // namespace group_testing
