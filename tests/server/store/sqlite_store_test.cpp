// The store on SQLite keeps the store's contract, and what only its file promises: the mode of
// its files, its schema's version, data that outlives the process (a kill included), and a
// group of calls committed together in which one failing call undoes only itself.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "store_contract.h"
#include "temp_dir.h"
#include "zopiru/base/sqlite.h"
#include "zopiru/server/sqlite_store.h"

namespace store_testing {
namespace {

namespace fs = std::filesystem;
namespace sql = zopiru::base::sqlite;
using zopiru::testing::TempDir;

std::unique_ptr<Store> open_at(const fs::path& path) {
  auto opened = open_sqlite_store(path);
  if (!opened) throw std::runtime_error("open: " + opened.error().message);
  return std::move(opened).value();
}

struct InAFile {
  TempDir dir;
  std::unique_ptr<Store> make() { return open_at(dir.path() / "store.db"); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, StoreContract, InAFile);

// Runs SQL on the file directly, as another program would.
void change_file(const fs::path& path, const char* sql_text) {
  auto db = sql::Db::open(path.string(), sql::OpenMode::existing);
  ASSERT_TRUE(db) << db.error().to_string();
  auto done = db->exec(sql_text);
  ASSERT_TRUE(done) << done.error().to_string();
}

int64_t schema_version(const fs::path& path) {
  auto db = sql::Db::open(path.string(), sql::OpenMode::existing);
  if (!db) return -1;
  auto read = db->prepare("SELECT version FROM store_schema WHERE id = 1");
  if (!read || !read->step_row()) return -1;
  return read->column_int64(0).value();
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(SqliteStore, ItsFilesAreReadableByTheirOwnerOnly) {
  TempDir dir;
  Umask open_to_all(0);
  const fs::path fresh = dir.path() / "fresh.db";
  const fs::path loose = dir.file("loose.db", "");
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  for (const fs::path& path : {fresh, loose}) {
    auto store = open_at(path);
    ASSERT_TRUE(must(store->add_user(person("alice"))));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << path << suffix;
    }
  }
}

TEST(SqliteStore, AnEmptyFileGetsTheSchemaAnOlderOneIsBroughtForwardANewerOneRefused) {
  TempDir dir;
  const fs::path path = dir.file("store.db", "");
  {
    auto store = open_at(path);
    ASSERT_TRUE(must(store->add_user(person("alice"))));
  }
  EXPECT_EQ(schema_version(path), 2);

  change_file(path, "UPDATE store_schema SET version = 3");
  auto refused = open_sqlite_store(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("schema version 3 is newer"), std::string::npos)
      << refused.error().message;

  // Refused, the file was left as it was.
  change_file(path, "UPDATE store_schema SET version = 2");
  EXPECT_TRUE(must(open_at(path)->user("alice")));

  // The first version's file: brought forward, its accounts kept.
  change_file(path, "DROP TABLE rate_windows; UPDATE store_schema SET version = 1");
  EXPECT_TRUE(must(open_at(path)->user("alice")));
  EXPECT_EQ(schema_version(path), 2);

  const fs::path text = dir.file("notes.db", std::string(4096, 'x'));
  EXPECT_FALSE(open_sqlite_store(text));
  EXPECT_FALSE(open_sqlite_store(dir.path() / "missing" / "store.db"));
}

// The store keeps in memory what only its own writes change: a second store writing the same
// file would go unseen, so it is refused while the first is open.
TEST(SqliteStore, OneStoreAtATimeHasTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "store.db";
  {
    auto first = open_at(path);
    auto second = open_sqlite_store(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
  }
  EXPECT_TRUE(open_sqlite_store(path));
}

TEST(SqliteStore, EverythingKeptOutlivesTheProcess) {
  TempDir dir;
  const fs::path path = dir.path() / "store.db";
  int64_t last_id = 0;
  {
    auto store = open_at(path);
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(must(store->add_user(person(name))));
    ASSERT_EQ(must(store->invite("alice", "bob")), InviteOutcome::invited);
    must(store->open_session("token", "alice", 10'000));
    must(store->set_totp("alice", Totp{"KEY", true, 7, 1, 0}));
    ASSERT_TRUE(must(store->publish_key_packages("bob", {"k1"}, "last", false, 10)));
    ASSERT_TRUE(must(store->delete_user("bob")).size() == 1);
    ASSERT_TRUE(must(store->add_user(person("carol"))));
    last_id = *must(store->enqueue("carol", "alice", "envelope", 10));
    must(store->remove_waiting("carol", {last_id}));
  }
  auto store = open_at(path);
  auto alice = must(store->user("alice"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(fields(*alice->totp), fields(Totp{"KEY", true, 7, 1, 0}));
  EXPECT_EQ(must(store->session("token", 0)), "alice");
  EXPECT_FALSE(must(store->add_user(person("bob"))));
  EXPECT_GT(must(store->enqueue("carol", "alice", "again", 10)).value_or(0), last_id);
}

TEST(SqliteStore, AFailingCallUndoesOnlyItselfInItsGroupOfCalls) {
  TempDir dir;
  const fs::path path = dir.path() / "store.db";
  constexpr int kThreads = 16;
  {
    auto store = open_at(path);
    for (const char* name : {"alice", "bob", "mallory"}) {
      ASSERT_TRUE(must(store->add_user(person(name))));
    }
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(must(store->add_user(person("sender" + std::to_string(t)))));
    }
    ASSERT_EQ(must(store->invite("mallory", "alice")), InviteOutcome::invited);
  }
  // Accepting mallory's invitation fails after its invitation was deleted (the statement
  // fails); blocking mallory fails in a way that makes SQLite undo the whole transaction; a
  // session for an account that does not exist fails before it writes anything.
  change_file(path,
              "CREATE TRIGGER refuse BEFORE INSERT ON contacts WHEN NEW.name = 'mallory'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
              "CREATE TRIGGER undo BEFORE INSERT ON blocks WHEN NEW.other = 'mallory'"
              " BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;");
  auto store = open_at(path);
  std::vector<std::vector<int64_t>> kept(kThreads);
  std::atomic<int> failures{0};
  at_once(kThreads, [&](int t) {
    for (int i = 0; i < 12; ++i) {
      if (t % 4 == 0) {
        failures += store->accept("alice", "mallory") ? 0 : 1;
      } else if (t % 4 == 1) {
        failures += store->block("bob", "mallory") ? 0 : 1;
      } else if (t % 4 == 2) {
        failures += store->open_session("digest" + std::to_string(t * 100 + i), "ghost", 1) ? 0 : 1;
      } else {
        auto id = store->enqueue("bob", "sender" + std::to_string(t), "envelope", 100'000);
        ASSERT_TRUE(id && *id) << (id ? "full" : id.error().message);
        kept[t].push_back(**id);
      }
    }
  });
  EXPECT_EQ(failures.load(), 3 * (kThreads / 4) * 12);
  EXPECT_TRUE(must(store->relation("alice", "mallory")).b_invited_a);
  EXPECT_FALSE(must(store->relation("alice", "mallory")).contacts);
  EXPECT_FALSE(must(store->relation("bob", "mallory")).a_blocks_b);
  std::set<int64_t> waiting;
  for (const Waiting& w : must(store->waiting("bob", 0, 100'000))) waiting.insert(w.id);
  size_t answered = 0;
  for (const auto& mine : kept) {
    answered += mine.size();
    for (int64_t id : mine) EXPECT_TRUE(waiting.count(id)) << id;
  }
  EXPECT_EQ(waiting.size(), answered);
}

// ---- a kill at any moment

constexpr int kFloodThreads = 8;

// The child's endless work: envelopes kept from several threads at once, each id written to
// `fd` once its call has answered. It never returns.
[[noreturn]] void flood(const fs::path& path, int fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto opened = open_sqlite_store(path);
  if (!opened) _exit(2);
  Store& store = **opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&store, fd, t] {
      const std::string to = "r" + std::to_string(t);
      for (;;) {
        auto id = store.enqueue(to, "sender", "envelope", 1'000'000);
        if (!id || !*id) _exit(3);
        const int64_t value = **id;
        if (::write(fd, &value, sizeof value) != sizeof value) _exit(4);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  _exit(5);
}

// Reads whole ids from `fd` until `count` were read in all, or the pipe ends.
void read_ids(int fd, std::vector<int64_t>& ids, size_t count) {
  while (ids.size() < count) {
    int64_t value;
    ssize_t n = ::read(fd, &value, sizeof value);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof value) return;  // a write is atomic: 0 is the end
    ids.push_back(value);
  }
}

// One child killed at a random moment of its flood; every id it reported must be in the file.
void kill_in_a_flood(const fs::path& path, std::mt19937& random) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    flood(path, fds[1]);
  }
  ::close(fds[1]);

  std::vector<int64_t> reported;
  read_ids(fds[0], reported, 20 + random() % 100);
  ::kill(child, SIGKILL);
  read_ids(fds[0], reported, SIZE_MAX);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
  ASSERT_GE(reported.size(), 20u);

  auto store = open_at(path);
  std::set<int64_t> kept;
  for (int t = 0; t < kFloodThreads; ++t) {
    for (const Waiting& w : must(store->waiting("r" + std::to_string(t), 0, 1'000'000))) {
      kept.insert(w.id);
    }
  }
  size_t lost = 0;
  for (int64_t id : reported) lost += kept.count(id) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << reported.size() << " answered";
}

// A kill lands between an answer and the next commit only now and then: a few of them.
TEST(SqliteStore, AKillLosesNoEnvelopeThatWasAnswered) {
  TempDir dir;
  const fs::path path = dir.path() / "store.db";
  {
    auto store = open_at(path);
    ASSERT_TRUE(must(store->add_user(person("sender"))));
    for (int t = 0; t < kFloodThreads; ++t) {
      ASSERT_TRUE(must(store->add_user(person("r" + std::to_string(t)))));
    }
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 10 && !HasFailure(); ++round) kill_in_a_flood(path, random);
}

}  // namespace
}  // namespace store_testing
