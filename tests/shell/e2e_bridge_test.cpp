/*
 * Drives the "e2e" command through TestApp, with a FakeEngine in place of the engine. The tests
 * check that values and error texts pass through unchanged and that malformed arguments are
 * refused before the engine. Calls must run one at a time, and a thrown exception leaves the
 * bridge refusing every later call. Waiting calls must not occupy the task threads. hold_for_exit
 * lets the running call finish and keeps any later one from starting until the hold ends. E2eTest
 * registers one E2eBridge before each test, and E2eState covers the app with none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_app.h"

namespace zopiru::shell::testing {
namespace {

// An engine that answers from a script of its own and counts what reaches it.
struct FakeEngine {
  // Atomic because engine calls run off the test thread. It counts only calls that passed the
  // bridge's argument checks.
  std::atomic<int> calls{0};
  // Each test sets this before its first call.
  std::function<EngineResult(std::string_view, const Json&)> answer;

  // The data path is ignored. Every engine built forwards to this one answer and counter through
  // `this`, so the FakeEngine must outlive the app.
  EngineFactory factory() {
    return [this](const std::filesystem::path&) {
      return [this](std::string_view cmd, const Json& args) {
        ++calls;
        return answer(cmd, args);
      };
    };
  }
};

struct E2eTest : ::testing::Test {
  E2eTest() : t(engine.factory()) {
    // The bridge wraps the engine that the app builds for "/data/e2e", which here is the fake.
    t.app.state.put(std::make_shared<E2eBridge>("/data/e2e", t.app.engine("/data/e2e")));
  }
  PendingCall e2e(const std::string& cmd, Json args = Json::object()) {
    // Wraps the engine command and its arguments in the {"cmd", "args"} shape that the bridge
    // reads.
    return t.send("e2e", {{"cmd", cmd}, {"args", std::move(args)}});
  }
  // Declared before t, so it is constructed before t's constructor takes its factory and destroyed
  // after t.
  FakeEngine engine;
  TestApp t;
};

TEST_F(E2eTest, PassesValuesAndErrorTextsThroughUnchanged) {
  engine.answer = [](std::string_view cmd, const Json& args) -> EngineResult {
    if (cmd == "echo") return args;
    return base::unexpected("commande inconnue : " + std::string(cmd));
  };
  for (const Json& value :
       {Json{{"b", 1}, {"a", {1, 2}}}, Json::array(), Json("texte « accentué »"), Json(true),
        Json(-1.5), Json(nullptr)}) {
    // The answer's serialization must equal the argument's for objects, arrays, accented text,
    // booleans, numbers and null.
    EXPECT_EQ(outcome(e2e("echo", value).wait()), "ok " + value.dump());
  }
  EXPECT_EQ(outcome(e2e("nope").wait()), "err commande inconnue : nope");
  // An error answer from the engine does not stop the bridge from serving the next call.
  EXPECT_EQ(outcome(e2e("echo", 7).wait()), "ok 7");  // an error answer leaves it healthy
}

TEST_F(E2eTest, BadArgumentsNeverReachTheEngine) {
  engine.answer = [](std::string_view, const Json&) -> EngineResult { return Json(nullptr); };
  // A cmd of the wrong type and a missing cmd give the same error text.
  EXPECT_EQ(outcome(t.send("e2e", {{"cmd", 3}, {"args", Json::object()}}).wait()),
            "err argument « cmd » manquant ou invalide pour e2e : texte attendu");
  EXPECT_EQ(outcome(t.send("e2e", {{"args", Json::object()}}).wait()),
            "err argument « cmd » manquant ou invalide pour e2e : texte attendu");
  EXPECT_EQ(outcome(t.send("e2e", {{"cmd", "open"}}).wait()),
            "err argument « args » manquant ou invalide pour e2e : valeur JSON attendue");
  // None of the three refused requests reached the engine.
  EXPECT_EQ(engine.calls, 0);
  // `args` may be any JSON value, null included.
  EXPECT_EQ(outcome(t.send("e2e", {{"cmd", "open"}, {"args", nullptr}}).wait()), "ok null");
}

TEST_F(E2eTest, AFaultPoisonsTheLockForEveryLaterCall) {
  engine.answer = [](std::string_view cmd, const Json&) -> EngineResult {
    if (cmd == "boom") throw std::runtime_error("store torn");
    return Json("fine");
  };
  EXPECT_EQ(outcome(e2e("open").wait()), "ok \"fine\"");
  // A thrown exception becomes an error carrying its message and poisons the bridge.
  EXPECT_EQ(outcome(e2e("boom").wait()), "err tâche abandonnée : store torn");
  for (const char* cmd : {"open", "close", "wipe", "boom"}) {
    EXPECT_EQ(outcome(e2e(cmd).wait()), "err chiffrement indisponible") << cmd;
  }
  // Only "open" and the first "boom" reached the engine. The four later calls were refused without
  // it.
  EXPECT_EQ(engine.calls, 2);
}

TEST_F(E2eTest, ManyCallsAtOnceRunOneAtATimeAndAllAnswer) {
  std::atomic<int> inside{0}, overlaps{0};
  engine.answer = [&](std::string_view, const Json& args) -> EngineResult {
    // inside counts engine calls in progress. Any second entry before the first leaves is recorded
    // as an overlap.
    if (++inside > 1) ++overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
    return args;
  };
  constexpr int kCalls = 200;
  std::vector<PendingCall> calls;
  // All 200 calls are sent before any is awaited, and each answer is matched to its own index.
  for (int i = 0; i < kCalls; ++i) calls.push_back(e2e("has_session", {{"n", i}}));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(outcome(calls[i].wait()), "ok {\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(engine.calls, kCalls);
}

TEST_F(E2eTest, ALongCallHoldsNoThreadButItsOwn) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  engine.answer = [&](std::string_view cmd, const Json&) -> EngineResult {
    if (cmd == "slow") {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
    return Json(std::string(cmd));
  };
  // More waiting calls than the run time has task threads: none of them may starve the others.
  const unsigned waiting = std::thread::hardware_concurrency() * 2 + 4;
  auto slow = e2e("slow");
  std::vector<PendingCall> queued;
  for (unsigned i = 0; i < waiting; ++i) queued.push_back(e2e("next"));
  // Tasks still run: the waiting calls sit on blocking threads, not on the task threads.
  EXPECT_EQ(outcome(t.send("update_check", Json::object()).wait()), "ok null");
  EXPECT_FALSE(slow.answered());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(outcome(slow.wait()), "ok \"slow\"");
  for (const auto& q : queued) EXPECT_EQ(outcome(q.wait()), "ok \"next\"");
}

TEST_F(E2eTest, ExitWaitsForTheCallUnderWayAndStartsNoOther) {
  std::atomic<bool> release{false};
  engine.answer = [&](std::string_view, const Json&) -> EngineResult {
    while (!release) std::this_thread::yield();
    return Json(1);
  };
  auto running = e2e("key_packages");
  while (engine.calls == 0) std::this_thread::yield();
  std::atomic<bool> got{false};
  std::atomic<bool> let_go{false};
  // A mutex must be unlocked by the thread that locked it, so the hold ends on this thread.
  std::thread exiting([&] {
    // Blocks until the running call ends. The returned hold is kept alive until let_go.
    const auto held = t.app.state.get<E2eBridge>()->hold_for_exit();
    got = true;
    while (!let_go) std::this_thread::yield();
  });
  // 20 ms gives the exiting thread time to take the hold. got still being false shows it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got) << "the call under way must end first";
  release = true;
  while (!got) std::this_thread::yield();
  EXPECT_EQ(outcome(running.wait()), "ok 1");
  auto later = e2e("close");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The later call is queued behind the hold. The engine count of 1 shows it has not started.
  EXPECT_FALSE(later.answered());
  EXPECT_EQ(engine.calls, 1);
  let_go = true;
  exiting.join();
  // join ends the hold, and only then does the queued call run.
  EXPECT_EQ(outcome(later.wait()), "ok 1");
}

TEST(E2eState, MissingStateIsAnErrorNotACrash) {
  TestApp t;
  // Without a registered E2eBridge the command answers an error instead of crashing.
  EXPECT_EQ(outcome(t.send("e2e", {{"cmd", "open"}, {"args", Json::object()}}).wait()),
            "err état E2E non enregistré");
}

}  // namespace
}  // namespace zopiru::shell::testing
