// One user's store in use by several engine processes at once, as when the program runs twice
// for one account: a process that finds the file locked waits for the others instead of failing,
// and what each one acknowledged is in the file once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fixture.h"
#include "notes.h"

extern char** environ;

namespace zopiru::e2e::testing {
namespace {

// `zopiru-e2e` in a process of its own, spoken to through pipes.
class EngineProcess {
 public:
  explicit EngineProcess(const fs::path& data_dir) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that died fails the write, not the whole test run
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // Large enough for a whole batch of requests and of answers, so that writing every request
    // before reading any answer cannot stall both sides.
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = ZOPIRU_E2E_PROGRAM, flag = "--data-dir", dir = data_dir.string();
    char* argv[] = {program.data(), flag.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    EXPECT_GT(pid_, 0) << "spawn " << program;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  ~EngineProcess() {
    if (in_ >= 0) ::close(in_);  // end of input: the program answers what it has and ends
    if (out_ != nullptr) {
      while (!answer().is_null()) {
      }
      std::fclose(out_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }

  void send(std::string_view cmd, const Json& args) {
    std::string line = Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      ASSERT_GT(n, 0) << "write to the engine";
      done += static_cast<size_t>(n);
    }
  }

  // The next answer, {"ok": value} or {"error": text}; null when the program has ended.
  Json answer() {
    char* line = nullptr;
    size_t size = 0;
    ssize_t n = out_ == nullptr ? -1 : ::getline(&line, &size, out_);
    Json parsed = n > 0 ? Json::parse(std::string_view(line, static_cast<size_t>(n))) : Json();
    std::free(line);
    return parsed;
  }

  // Waits until the program reads its input, so that what is sent next reaches every process
  // of a test at the same moment.
  void ready() {
    send("close", nullptr);
    EXPECT_EQ(answer(), (Json{{"ok", nullptr}}));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Every note is a commit, and a commit waits for the disk: in memory, thousands of them take
// a second instead of a minute, and the locks are the same.
fs::path memory_folder() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

class SharedStoreTest : public EngineTest {
 protected:
  SharedStoreTest() : EngineTest(memory_folder()) {}

  static constexpr int kProcesses = 4;

  std::vector<std::unique_ptr<EngineProcess>> start_processes() {
    std::vector<std::unique_ptr<EngineProcess>> processes;
    for (int p = 0; p < kProcesses; ++p) {
      processes.push_back(std::make_unique<EngineProcess>(data_dir));
    }
    for (auto& process : processes) process->ready();
    return processes;
  }

  int64_t count(const std::string& user, const char* sql) {
    auto db = raw_db(db_path(user));
    auto stmt = db.prepare(sql);
    if (!stmt || !stmt->step_row()) {
      ADD_FAILURE() << sql;
      return -1;
    }
    return *stmt->column_int64(0);
  }
};

TEST_F(SharedStoreTest, NotesAddedByFourProcessesAreAllKeptOnce) {
  constexpr int kNotes = 500;
  open("alice");
  ok("close");
  auto processes = start_processes();
  for (int p = 0; p < kProcesses; ++p) {
    processes[p]->send("open", {{"username", "alice"}});
    for (int n = 0; n < kNotes; ++n) {
      processes[p]->send("notes_add", {{"text", std::to_string(p) + "/" + std::to_string(n)}});
    }
  }

  std::map<int64_t, std::string> acknowledged;
  int failures = 0;
  for (int p = 0; p < kProcesses; ++p) {
    Json opened = processes[p]->answer();
    EXPECT_TRUE(opened.contains("ok")) << "process " << p << ": " << opened.dump();
    for (int n = 0; n < kNotes; ++n) {
      Json added = processes[p]->answer();
      if (!added.contains("ok")) {
        if (++failures <= 3) ADD_FAILURE() << "process " << p << ": " << added.dump();
        continue;
      }
      const std::string text = std::to_string(p) + "/" + std::to_string(n);
      auto [at, fresh_id] = acknowledged.emplace(added["ok"]["id"].get<int64_t>(), text);
      EXPECT_TRUE(fresh_id) << "id " << at->first << " given to " << at->second << " and " << text;
    }
  }
  EXPECT_EQ(failures, 0);

  open("alice");
  std::map<int64_t, std::string> stored;
  for (const Json& note : ok("notes_list")) stored.emplace(note["id"], note["text"]);
  EXPECT_EQ(stored, acknowledged);
}

// The pad's limit holds however many processes add at once: the count and the insert that
// follows it see the same pad.
TEST_F(SharedStoreTest, FourProcessesStopAtTheLastFreePlace) {
  constexpr int kFree = 10, kTries = 8;
  open("alice");
  raw_exec(db_path("alice"),
           ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kNotesMax - kFree) +
            ") INSERT INTO zopiru_notes (at, text, font) SELECT 0, 'n', 'null' FROM n")
               .c_str());
  ok("close");
  auto processes = start_processes();
  for (auto& process : processes) {
    process->send("open", {{"username", "alice"}});
    for (int n = 0; n < kTries; ++n) process->send("notes_add", {{"text", "encore"}});
  }
  int added = 0;
  for (auto& process : processes) {
    EXPECT_TRUE(process->answer().contains("ok"));
    for (int n = 0; n < kTries; ++n) {
      Json answer = process->answer();
      if (answer.contains("ok")) {
        ++added;
      } else {
        EXPECT_EQ(answer, (Json{{"error", "trop de notes : fais un peu de ménage"}}));
      }
    }
  }
  EXPECT_EQ(added, kFree);
  EXPECT_EQ(count("alice", "SELECT COUNT(*) FROM zopiru_notes"), kNotesMax);
}

// Every process opening a new user at once gets the one identity that was made: the first to
// take the lock makes it, the others load it, and no other key pair is left behind.
TEST_F(SharedStoreTest, FirstOpensAtOnceAgreeOnOneIdentity) {
  auto processes = start_processes();
  for (const char* user : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
    SCOPED_TRACE(user);
    for (auto& process : processes) process->send("open", {{"username", user}});
    std::set<std::string> fingerprints;
    int fresh = 0;
    for (auto& process : processes) {
      Json opened = process->answer();
      ASSERT_TRUE(opened.contains("ok")) << opened.dump();
      fingerprints.insert(opened["ok"]["fingerprint"].get<std::string>());
      fresh += opened["ok"]["fresh"].get<bool>();
    }
    EXPECT_EQ(fresh, 1);
    ASSERT_EQ(fingerprints.size(), 1u);
    EXPECT_EQ(open(user)["fingerprint"], *fingerprints.begin());
    EXPECT_EQ(count(user, "SELECT COUNT(*) FROM mls_records"), 1);
  }
}

}  // namespace
}  // namespace zopiru::e2e::testing
