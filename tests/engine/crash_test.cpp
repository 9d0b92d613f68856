// A process encrypting and reading a conversation is killed at random points, many times.
// Each time the stores open again and the conversation goes on, or answers a result from
// which the page resynchronises; no error repeats, no message is shown twice.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"

namespace zopiru::e2e::testing {
namespace {

// Appends a line durably, as a page's record of what it showed or sent would be.
void append_line(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::string text = line + "\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  ::fsync(fd);
  ::close(fd);
}

void write_durably(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, path);
}

// Alice reads what bob sends; the files stand for what the server and the pages keep.
class Conversation {
 public:
  explicit Conversation(const fs::path& dir)
      : dir_(dir), alice_(dir / "a"), bob_(dir / "b") {
    call(alice_, "open", {{"username", "alice"}});
    call(bob_, "open", {{"username", "bob"}});
  }

  // One message from bob to alice, after the one left in flight by a crash, if any.
  void step() {
    if (fs::exists(inflight())) {
      deliver(read_file(inflight()));
      fs::remove(inflight());
    }
    Json session = call(bob_, "has_session", {{"peer", "alice"}});
    if (session.is_boolean() && !session.get<bool>()) {
      Json kp = call(alice_, "key_packages", {{"count", 1}});
      if (!kp.is_object()) return;
      Json started = call(bob_, "start", {{"peer", "alice"}, {"key_package", kp["key_packages"][0]}});
      if (!started.is_object()) return;
      Json joined = call(alice_, "receive", {{"peer", "bob"}, {"t", "w"}, {"data", started["welcome"]}});
      if (joined.is_object() && joined["kind"] != "joined") resync();
      return;
    }
    const std::string text = "message " + std::to_string(next());
    const std::string payload = Json{{"kind", "text"}, {"text", text}}.dump();
    Json sent = call(bob_, "encrypt", {{"peer", "alice"}, {"plaintext", payload}});
    if (!sent.is_object()) return;
    write_durably(inflight(), sent["data"]);
    deliver(sent["data"]);
    fs::remove(inflight());
  }

 private:
  fs::path inflight() const { return dir_ / "inflight"; }

  Json call(E2eState& state, std::string_view cmd, const Json& args) {
    auto r = handle(state, cmd, args);
    if (r) return *r;
    append_line(dir_ / "errors", std::string(cmd) + ": " + r.error());
    return nullptr;
  }

  void deliver(const std::string& data) {
    Json got = call(alice_, "receive", {{"peer", "bob"}, {"t", "m"}, {"data", data}});
    if (!got.is_object()) return;
    if (got["kind"] == "message") {
      append_line(dir_ / "shown", Json::parse(got["plaintext"].get<std::string>())["text"]);
    }
    if (got["kind"] == "unreadable" || got["kind"] == "unknown_session") resync();
  }

  // The texts kept in `of`'s history with `peer`, oldest first.
  std::vector<std::string> kept(E2eState& of, const std::string& peer) {
    std::vector<std::string> texts;
    Json args = {{"peer", peer}};
    for (Json page = call(of, "history_list", args); !page.empty();
         page = call(of, "history_list", args)) {
      for (const Json& entry : page) texts.insert(texts.begin(), entry["text"].get<std::string>());
      args["before"] = page.back()["id"];
    }
    return texts;
  }

 public:
  std::vector<std::string> kept_by_alice() { return kept(alice_, "bob"); }
  std::vector<std::string> kept_by_bob() { return kept(bob_, "alice"); }

 private:
  // What alice's page asks and bob's does: bob forgets the sessions, and starts anew.
  void resync() { call(bob_, "reset", {{"peer", "alice"}}); }

  int64_t next() {
    const fs::path counter = dir_ / "next";
    int64_t n = fs::exists(counter) ? std::stoll(read_file(counter)) : 0;
    write_durably(counter, std::to_string(n + 1));
    return n;
  }

  fs::path dir_;
  E2eState alice_, bob_;
};

std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CrashTest, KilledAtRandomTheConversationGoesOn) {
  TempDir tmp;
  std::mt19937 random(20261214);
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Conversation conversation(tmp.path());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < end) conversation.step();
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Opened again, the conversation goes on.
    Conversation conversation(tmp.path());
    for (int i = 0; i < 3; ++i) conversation.step();
    ASSERT_FALSE(fs::exists(tmp.path() / "errors")) << round << ": " << read_file(tmp.path() / "errors");
  }
  const std::vector<std::string> shown = lines(tmp.path() / "shown");
  EXPECT_GT(shown.size(), 80u);
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size());

  // Each message and its history entry were kept together: an entry kept without its message
  // would be kept again when the message is read again, and a message answered is never
  // missing from the history. What alice kept, bob had kept when he sent it.
  Conversation conversation(tmp.path());
  const std::vector<std::string> by_alice = conversation.kept_by_alice();
  const std::vector<std::string> by_bob = conversation.kept_by_bob();
  const std::set<std::string> alice_set(by_alice.begin(), by_alice.end());
  const std::set<std::string> bob_set(by_bob.begin(), by_bob.end());
  EXPECT_EQ(alice_set.size(), by_alice.size());
  EXPECT_EQ(bob_set.size(), by_bob.size());
  for (const std::string& text : shown) EXPECT_TRUE(alice_set.contains(text)) << text;
  for (const std::string& text : by_alice) EXPECT_TRUE(bob_set.contains(text)) << text;
}

}  // namespace
}  // namespace zopiru::e2e::testing
