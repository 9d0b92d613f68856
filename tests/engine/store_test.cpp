// The per-user store: opening, identity, files and their modes, close and wipe, and how
// database failures reach the caller.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "schema.h"
#include "store.h"

namespace zopiru::e2e::testing {
namespace {

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class StoreTest : public EngineTest {};

TEST_F(StoreTest, FirstOpenMakesTheIdentityAndLaterOpensFindIt) {
  Json first = open("alice");
  EXPECT_EQ(first["fresh"], true);
  std::string fingerprint = first["fingerprint"];
  EXPECT_EQ(fingerprint.size(), 59u);
  EXPECT_EQ(fingerprint, compute_fingerprint(state.store->signer.public_key));
  EXPECT_EQ(state.store->credential.identity, base::to_public(base::view("alice")));
  EXPECT_EQ(state.store->credential.signature_key, state.store->signer.public_key);

  // Reopening the open user opens the file afresh; so does opening after close.
  EXPECT_EQ(open("alice"), (Json{{"fingerprint", fingerprint}, {"fresh", false}}));
  EXPECT_TRUE(ok("close").is_null());
  EXPECT_FALSE(state.store);
  EXPECT_EQ(open("alice"), (Json{{"fingerprint", fingerprint}, {"fresh", false}}));

  Json bob = open("bob");
  EXPECT_EQ(bob["fresh"], true);
  EXPECT_NE(bob["fingerprint"], fingerprint);
  EXPECT_EQ(state.store->username, "bob");
}

TEST_F(StoreTest, InvalidNamesMakeNoFileOrFolder) {
  for (const char* name : {"ab", "Alice", "a..b", "../x", "a/b"}) {
    EXPECT_EQ(error("open", {{"username", name}}), "identifiant invalide");
    EXPECT_EQ(error("wipe", {{"username", name}}), "identifiant invalide");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

TEST_F(StoreTest, FilesAreUserOnlyWhateverTheUmask) {
  mode_t saved = ::umask(0);
  open("alice");
  ::umask(saved);
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(db_path("alice")), 0600u);

  // The rollback journal exists while a write transaction is open.
  auto db = raw_db(db_path("alice"));
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE; INSERT INTO zopiru_notes (at, text) VALUES (0, 'x')"));
  EXPECT_EQ(mode_of(db_path("alice").string() + "-journal"), 0600u);
  ASSERT_TRUE(db.exec("ROLLBACK"));

  // A file left readable by others is made user-only at its next open.
  ok("close");
  fs::permissions(db_path("alice"), fs::perms(0644));
  open("alice");
  EXPECT_EQ(mode_of(db_path("alice")), 0600u);
}

TEST_F(StoreTest, StaleWalAndShmFilesAreRemovedBeforeOpening) {
  open("alice");
  ok("close");
  for (const char* suffix : {"-wal", "-shm"}) {
    write_file(db_path("alice").string() + suffix, std::string(4096, 'x'));
  }
  EXPECT_EQ(open("alice")["fresh"], false);
  EXPECT_FALSE(fs::exists(db_path("alice").string() + "-wal"));
  EXPECT_FALSE(fs::exists(db_path("alice").string() + "-shm"));
}

// A crash in the middle of a write leaves its rollback journal beside a half-written file; the
// next open must let SQLite roll the file back, not remove the journal with the other leftovers.
TEST_F(StoreTest, AnInterruptedWriteIsRolledBackAtTheNextOpen) {
  open("alice");
  ok("close");
  const std::string db = db_path("alice").string();
  const fs::path crash = tmp.path() / "crash";
  fs::create_directories(crash);
  {
    auto raw = raw_db(db);
    ASSERT_TRUE(raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 300) INSERT INTO zopiru_notes (at, text)"
                         " SELECT 0, 'avant' || hex(zeroblob(300)) FROM n"));
    // A cache smaller than the write sends changed pages to the file before any commit.
    ASSERT_TRUE(raw.exec("PRAGMA cache_size = 1; BEGIN IMMEDIATE;"
                         "UPDATE zopiru_notes SET text = 'après'"));
    ASSERT_TRUE(fs::exists(db + "-journal"));
    fs::copy_file(db, crash / "db");
    fs::copy_file(db + "-journal", crash / "journal");
    ASSERT_TRUE(raw.exec("ROLLBACK"));
    // Without the uncommitted text in the image, the open below would have nothing to undo.
    ASSERT_NE(read_file(crash / "db").find("après"), std::string::npos);
  }
  fs::copy_file(crash / "db", db, fs::copy_options::overwrite_existing);
  fs::copy_file(crash / "journal", db + "-journal");

  EXPECT_EQ(open("alice")["fresh"], false);
  Json notes = ok("notes_list");
  ASSERT_EQ(notes.size(), 300u);
  auto half_written = std::count_if(notes.begin(), notes.end(), [](const Json& note) {
    return note["text"].get<std::string>().rfind("avant", 0) != 0;
  });
  EXPECT_EQ(half_written, 0);
}

// Deleted notes are overwritten in the file, not merely unlinked from its pages.
TEST_F(StoreTest, ClearedNotesLeaveNoTraceInTheFile) {
  open("alice");
  const std::string secret = "code du coffre : 4711-0815";
  ok("notes_add", {{"text", secret}});
  ok("notes_clear");
  ok("close");
  EXPECT_EQ(read_file(db_path("alice")).find(secret), std::string::npos);
}

TEST_F(StoreTest, AFileCopiedUnderAnotherNameBelongsToItsAccount) {
  open("alice");
  ok("close");
  fs::copy_file(db_path("alice"), db_path("bob"));
  EXPECT_EQ(error("open", {{"username", "bob"}}), "base de chiffrement d'un autre compte");
  EXPECT_FALSE(state.store);
}

TEST_F(StoreTest, IdentityKeyMissingFromTheMlsStorage) {
  const char* damages[] = {
      "DELETE FROM mls_records",
      "UPDATE mls_records SET value = CAST('{\"private\":\"00\"}' AS BLOB)",
      "UPDATE mls_records SET value = CAST('not json' AS BLOB)",
      "UPDATE mls_records SET value = 'a text, not a blob'",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    ok("wipe", {{"username", "alice"}});
    open("alice");
    ok("close");
    raw_exec(db_path("alice"), damage);
    EXPECT_EQ(error("open", {{"username", "alice"}}), "clé d'identité introuvable");
  }
}

// The file has lost its identity and one of the two writes that make a new one is refused: the
// open fails with that write's text, leaves no key pair behind, and the next open makes the
// identity afresh.
TEST_F(StoreTest, AnIdentityThatCannotBeWrittenFailsTheOpen) {
  const struct {
    const char* table;
    const char* expected;
  } cases[] = {
      {"mls_records", "enregistrement de l'identité : StorageError: refusé"},
      {"zopiru_identity", "base de données locale : refusé"},
  };
  auto key_pairs = [&] {
    auto db = raw_db(db_path("alice"));
    auto count = db.prepare("SELECT COUNT(*) FROM mls_records");
    EXPECT_TRUE(count && count->step_row());
    return *count->column_int64(0);
  };
  open("alice");
  ok("close");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    raw_exec(db_path("alice"), "DELETE FROM zopiru_identity; DELETE FROM mls_records");
    raw_exec(db_path("alice"), (std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                                " BEGIN SELECT RAISE(ABORT, 'refusé'); END")
                                   .c_str());
    EXPECT_EQ(error("open", {{"username", "alice"}}), c.expected);
    EXPECT_FALSE(state.store);
    EXPECT_EQ(key_pairs(), 0);
    raw_exec(db_path("alice"), "DROP TRIGGER refuse");
    EXPECT_EQ(open("alice")["fresh"], true);
    ok("close");
  }
}

TEST_F(StoreTest, AFailedOpenKeepsThePreviousStore) {
  open("alice");
  ok("notes_add", {{"text", "gardée"}});
  fs::create_directories(db_path("bob"));  // a folder where the file should be
  EXPECT_EQ(error("open", {{"username", "bob"}}),
            "base de données locale : unable to open database file");
  ASSERT_TRUE(state.store);
  EXPECT_EQ(state.store->username, "alice");
  EXPECT_EQ(ok("notes_list").size(), 1u);
}

TEST_F(StoreTest, WipeDeletesTheUsersFilesAndClosesOnlyTheirStore) {
  open("bob");
  open("alice");
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    write_file(db_path("bob").string() + suffix, "");
  }
  EXPECT_TRUE(ok("wipe", {{"username", "bob"}}).is_null());
  EXPECT_EQ(state.store->username, "alice");
  EXPECT_EQ(ok("notes_list"), Json::array());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(db_path("bob").string() + suffix)) << suffix;
  }

  EXPECT_TRUE(ok("wipe", {{"username", "alice"}}).is_null());
  EXPECT_FALSE(state.store);
  EXPECT_FALSE(fs::exists(db_path("alice")));
  EXPECT_EQ(error("encrypt", {{"peer", "bob"}, {"plaintext", "x"}}), "chiffrement non initialisé");

  // Nothing to delete, nothing open: still a success.
  EXPECT_TRUE(ok("wipe", {{"username", "carol"}}).is_null());
  EXPECT_TRUE(ok("close").is_null());
  EXPECT_EQ(open("alice")["fresh"], true);
}

TEST_F(StoreTest, DatabaseFailuresCarrySqlitesMessage) {
  fs::create_directories(data_dir);
  write_file(db_path("mallory"), std::string(8192, 'x'));
  EXPECT_EQ(error("open", {{"username", "mallory"}}),
            "base de données locale : file is not a database");

  write_file(tmp.path() / "plain", "");
  E2eState under_a_file(tmp.path() / "plain" / "e2e");
  auto r = handle(under_a_file, "open", {{"username", "alice"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("dossier de données : Not a directory: ", 0), 0u) << r.error();

  open("alice");
  raw_exec(db_path("alice"), "INSERT INTO zopiru_notes (at, text, font) VALUES ('x', 't', 'null')");
  EXPECT_EQ(error("notes_list"),
            "base de données locale : Invalid column type Text at index 1 (at)");

  ASSERT_TRUE(state.store->conn.exec("PRAGMA query_only = ON"));
  EXPECT_EQ(error("notes_clear"), "base de données locale : attempt to write a readonly database");
}

// Another process commits: the file is locked for a moment, and every step waits for it, the
// first ones of opening included.
TEST_F(StoreTest, ALockHeldForAMomentIsWaitedFor) {
  open("alice");
  ok("close");
  const std::pair<const char*, Json> calls[] = {
      {"open", {{"username", "alice"}}},
      {"notes_add", {{"text", "après l'attente"}}},
  };
  for (const auto& [cmd, args] : calls) {
    SCOPED_TRACE(cmd);
    auto db = raw_db(db_path("alice"));
    ASSERT_TRUE(db.exec("BEGIN EXCLUSIVE"));
    std::thread commit([&db] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(db.exec("COMMIT"));
    });
    ok(cmd, args);
    commit.join();
  }
  EXPECT_EQ(ok("notes_list").size(), 1u);
}

TEST_F(StoreTest, ALockHeldPastTheBusyTimeoutFailsTheCall) {
  open("alice");
  auto db = raw_db(db_path("alice"));
  ASSERT_TRUE(db.exec("BEGIN EXCLUSIVE"));
  EXPECT_EQ(error("notes_list"), "base de données locale : database is locked");
  ASSERT_TRUE(db.exec("ROLLBACK"));
  EXPECT_EQ(ok("notes_list"), Json::array());
}

// A store that an earlier build of the program wrote (alice's identity and one note): it opens
// with its identity and notes as they were, gains the tables this build adds once, and from then
// on opening and reading it writes not one byte; a store made now has the very same tables.
TEST_F(StoreTest, AStoreFromAnEarlierBuildOpensUnchanged) {
  fs::create_directories(data_dir);
  fs::copy_file(fs::path(ZOPIRU_ENGINE_DATA) / "alice.e2e.sqlite", db_path("alice"));
  std::string before;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(open("alice"),
              (Json{{"fingerprint", "5283 4536 4276 1682 5554 2983 7882 9939 5465 6560 0061 3578"},
                    {"fresh", false}}));
    EXPECT_EQ(ok("notes_list"), Json::parse(R"([{"at": 1797252207, "font": {"b": true}, "id": 1,
                                                  "text": "première note"}])"));
    EXPECT_EQ(ok("history_list", {{"peer", "bob"}}), Json::array());
    ok("close");
    if (pass == 1) {
      EXPECT_EQ(read_file(db_path("alice")), before);
    }
    before = read_file(db_path("alice"));
  }

  open("bob");
  ok("close");
  auto bob = raw_db(db_path("bob"));
  auto alice = raw_db(db_path("alice"));
  EXPECT_EQ(zopiru::testing::schema_of(bob), zopiru::testing::schema_of(alice));
}

// A store whose history an earlier build kept (alice's with bob: a text each way with its
// font, a Wizz, a wink), into which that build also read texts longer than any client sends:
// it opens with its history less those texts and their fonts (measured in bytes, not
// characters), takes the line of a text that never left, and from then on opens without a byte
// written; its tables are those of a store made now.
TEST_F(StoreTest, AHistoryFromAnEarlierBuildIsKeptLessWhatNoClientSends) {
  fs::create_directories(data_dir);
  fs::copy_file(fs::path(ZOPIRU_ENGINE_DATA) / "alice-history.e2e.sqlite", db_path("alice"));
  raw_exec(db_path("alice"),
           "INSERT INTO zopiru_history_fonts (id, font) VALUES (9, '{\"family\":\"Flood\"}');"
           "INSERT INTO zopiru_history (peer, at, mine, kind, body, font) VALUES"
           " ('bob', 5, 0, 'text', replace(hex(zeroblob(24577)), '00', 'é'), 9),"
           " ('bob', 6, 0, 'text', replace(hex(zeroblob(49152)), '00', 'a'), NULL)");
  const Json georgia = {{"bold", true}, {"color", "#123456"}, {"family", "Georgia"}, {"italic", false}};
  const Json impact = {{"bold", false}, {"color", "#000000"}, {"family", "Impact"}, {"italic", false}};
  const Json before = {
      {{"at", 6}, {"font", nullptr}, {"id", 6}, {"kind", "text"}, {"mine", false},
       {"text", std::string(49152, 'a')}},
      {{"at", 1797368905331}, {"id", 4}, {"kind", "wink"}, {"mine", true}, {"wink", "coeur"}},
      {{"at", 1797368905308}, {"id", 3}, {"kind", "wizz"}, {"mine", false}},
      {{"at", 1797368905244}, {"font", impact}, {"id", 2}, {"kind", "text"}, {"mine", false},
       {"text", "salut Alice"}},
      {{"at", 1797368905148}, {"font", georgia}, {"id", 1}, {"kind", "text"}, {"mine", true},
       {"text", "bonjour Bob"}}};
  open("alice");
  EXPECT_EQ(ok("history_list", {{"peer", "bob"}}), before);
  const auto count = [this](const char* sql) {
    auto db = raw_db(db_path("alice"));
    auto select = db.prepare(sql);
    return select && *select->step() ? *select->column_int64(0) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM zopiru_history_fonts"), 2);

  ok("history_undelivered", {{"peer", "bob"}, {"id", 1}, {"text", "Message non remis : erreur du serveur."}});
  ok("close");
  const std::string written = read_file(db_path("alice"));
  open("alice");
  Json after = before;
  after[4]["undelivered"] = "Message non remis : erreur du serveur.";
  EXPECT_EQ(ok("history_list", {{"peer", "bob"}}), after);
  ok("close");
  EXPECT_EQ(read_file(db_path("alice")), written);

  open("bob");
  ok("close");
  auto bob = raw_db(db_path("bob"));
  auto alice = raw_db(db_path("alice"));
  EXPECT_EQ(zopiru::testing::schema_of(bob), zopiru::testing::schema_of(alice));
}

TEST_F(StoreTest, AFailedMigrationOfTheMlsStorageIsReportedWithItsContext) {
  open("alice");
  ok("close");
  raw_exec(db_path("alice"), "UPDATE mls_schema_version SET version = 99");
  EXPECT_EQ(error("open", {{"username", "alice"}}),
            "préparation du stockage MLS : StorageError: schema version 99 is newer than this "
            "program's (1)");
}

}  // namespace
}  // namespace zopiru::e2e::testing
