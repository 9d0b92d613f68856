// The transport's side, faked: sockets that keep what is sent to them and write it, fail it or
// hold it as a test says; other instances, that take envelopes handed to them or not as a test
// says; and a harness that drives the application as the transport would,
// over a memory store and a clock of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory_store.h"
#include "temp_dir.h"
#include "zopiru/server/cluster.h"
#include "zopiru/server/sqlite_store.h"
#include "zopiru/server/secrets.h"
#include "zopiru/server/server_app.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::testing {

using Json = nlohmann::json;

class FakeSocket final : public Socket {
 public:
  enum class Writes {
    succeed,  // every frame is written at once
    hold,     // outcomes wait for `release`
    fail,     // every frame fails (a socket closed under the server)
  };

  explicit FakeSocket(std::string peer = "127.0.0.1") : peer_(std::move(peer)) {}

  void send(std::string text, std::function<void(bool)> written) override {
    bool ok = false;
    {
      std::lock_guard lock(mutex_);
      if (!closed_ && writes_ != Writes::fail) {
        frames_.push_back(text);
        ok = true;
      }
      if (writes_ == Writes::hold && !closed_) {
        held_.push_back(std::move(written));
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
    }
    if (written) written(ok);
  }

  void close(uint16_t code) override {
    std::vector<std::function<void(bool)>> failed;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      close_code_ = code;
      changed_.notify_all();
    }
  }

  void expire_after(std::chrono::milliseconds wait, uint16_t code) override {
    std::lock_guard lock(mutex_);
    deadline_ = std::make_pair(wait, code);
  }
  void keep() override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  const std::string& peer() const override { return peer_; }

  void set_writes(Writes writes) {
    std::lock_guard lock(mutex_);
    writes_ = writes;
  }
  // Answers the held writes: the first `count` (all when negative) with `ok`.
  void release(bool ok, int count = -1) {
    std::vector<std::function<void(bool)>> taken;
    {
      std::lock_guard lock(mutex_);
      while (!held_.empty() && count != 0) {
        taken.push_back(std::move(held_.front()));
        held_.pop_front();
        --count;
      }
    }
    for (auto& written : taken) {
      if (written) written(ok);
    }
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Every frame written so far, parsed.
  std::vector<Json> frames() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& f : frames_) out.push_back(Json::parse(f));
    return out;
  }
  // Those of one type.
  std::vector<Json> frames(const std::string& type) const {
    std::vector<Json> out;
    for (auto& f : frames()) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
  // Waits until `done` holds (or 5 s), looking again at every frame and every few
  // milliseconds (for a condition on something else, such as the store); answers whether it did.
  bool wait(const std::function<bool(const std::vector<Json>&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(frames())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits for the `count`-th frame of `type`.
  bool wait_for(const std::string& type, std::size_t count = 1) const {
    return wait([&](const std::vector<Json>& all) {
      std::size_t n = 0;
      for (const auto& f : all) n += f.value("type", "") == type;
      return n >= count;
    });
  }
  bool wait_closed() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  }

  std::optional<uint16_t> close_code() const {
    std::lock_guard lock(mutex_);
    return closed_ ? std::optional<uint16_t>(close_code_) : std::nullopt;
  }
  std::optional<std::pair<std::chrono::milliseconds, uint16_t>> deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

 private:
  std::string peer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::deque<std::function<void(bool)>> held_;
  Writes writes_ = Writes::succeed;
  bool closed_ = false;
  uint16_t close_code_ = 0;
  std::optional<std::pair<std::chrono::milliseconds, uint16_t>> deadline_;
};

// Other instances, as the relay sees them: nobody elsewhere (each envelope handed over comes
// back at once, not taken) until `hold`; then handovers wait, in order, for `resolve`.
class FakeCluster final : public Cluster {
 public:
  void start(ClusterEvents&) override {}
  void stop() override {}
  void claim(const std::string&, const std::string&) override {}
  void set_status(const std::string&, const std::string&) override {}
  void release(const std::string&) override {}
  std::optional<std::string> status_elsewhere(const std::string&) override { return std::nullopt; }
  void send(const std::vector<std::pair<std::string, std::string>>&) override {}
  void end_session(const std::string&, const std::string&) override {}
  void sign_out(const std::string&, const std::string&) override {}

  void hand_over(Handover envelope, std::function<void(HandoverOutcome)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (holding_) {
        handed_.push_back(envelope.payload);
        waiting_.emplace_back(std::move(envelope.payload), std::move(done));
        return;
      }
    }
    done({});
  }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // The payloads handed over so far, in order.
  std::vector<std::string> handed() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  // Gives the envelope `payload` its outcome.
  void resolve(const std::string& payload, HandoverOutcome outcome) {
    std::function<void(HandoverOutcome)> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first != payload) continue;
        done = std::move(it->second);
        waiting_.erase(it);
        break;
      }
    }
    ASSERT_TRUE(done) << payload << " was not handed over";
    done(std::move(outcome));
  }

 private:
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> handed_;
  std::deque<std::pair<std::string, std::function<void(HandoverOutcome)>>> waiting_;
};

struct Answer {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool close = false;

  Json json() const { return body.empty() ? Json() : Json::parse(body); }
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name.size() == name.size() &&
          std::equal(h.name.begin(), h.name.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return &h.value;
      }
    }
    return nullptr;
  }
};

// An application over a memory store, driven as the transport drives it.
class Harness {
 public:
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kPhrase =
      "abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon";

  // The store behind it: the SQLite one, in a folder of its own, unless a test needs the memory
  // one's hooks.
  enum class Backend { sqlite, memory };

  explicit Harness(AppOptions options = {}, Backend backend = Backend::sqlite) {
    if (backend == Backend::sqlite) {
      auto opened = open_sqlite_store(folder_.path() / "server.sqlite");
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
      owned_ = std::move(*opened);
    } else {
      owned_ = std::make_unique<MemoryStore>();
      memory = static_cast<MemoryStore*>(owned_.get());
    }
    options.cost = ScryptCost{1024, 8, 1};
    if (!options.clock) {
      options.clock = [this] {
        std::unique_lock lock(gate_mutex_);
        ++at_gate_;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [&] { return !gate_closed_; });
        --at_gate_;
        return clock.load();
      };
    }
    app = std::make_unique<ServerApp>(*owned_, std::move(options));
  }
  ~Harness() {
    app->stop();
    app.reset();
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<Header> headers = {}, const std::string& peer = "127.0.0.1") {
    RequestHead head{method, target, std::move(headers), peer};
    auto plan = app->plan(head);
    if (auto* response = std::get_if<Response>(&plan)) return answer_of(*response);
    const auto& read = std::get<ReadBody>(plan);
    if (body.size() > read.max_bytes) return answer_of(read.too_large);
    std::promise<Response> promise;
    app->handle(Request{head, body}, [&](Response r) { promise.set_value(std::move(r)); });
    return answer_of(promise.get_future().get());
  }
  // Hands the request over and returns once the application has taken it (answered, queued or
  // refused): its answer comes through the future.
  std::future<Answer> call_async(const std::string& method, const std::string& target,
                                 const Json& body, const std::string& peer = "127.0.0.1") {
    RequestHead head{method, target, {}, peer};
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app->handle(Request{head, body.dump()},
                [promise](Response r) { promise->set_value(answer_of(r)); });
    return future;
  }

  Answer call_json(const std::string& method, const std::string& target, const Json& body,
                   const std::string& token = "", const std::string& peer = "127.0.0.1") {
    std::vector<Header> headers;
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return call(method, target, body.is_null() ? "" : body.dump(), headers, peer);
  }

  // An account made through the routes, signed in: its token.
  std::string account(const std::string& name) {
    auto made = call_json("POST", "/api/register",
                          {{"username", name}, {"password", kPassword}, {"recovery_phrase", kPhrase}});
    EXPECT_EQ(made.status, 201) << made.body;
    auto in = call_json("POST", "/api/login", {{"username", name}, {"password", kPassword}});
    EXPECT_EQ(in.status, 200) << in.body;
    return in.json().value("token", "");
  }
  void befriend(const std::string& a, const std::string& a_token, const std::string& b,
                const std::string& b_token) {
    EXPECT_EQ(call_json("POST", "/api/contacts", {{"username", b}}, a_token).status, 200);
    EXPECT_EQ(call_json("POST", "/api/contacts/" + a + "/accept", nullptr, b_token).status, 204);
  }

  struct Connection {
    std::shared_ptr<FakeSocket> socket;
    std::shared_ptr<SocketEvents> events;
    void send(const Json& frame) const { events->text(frame.dump()); }
  };
  Connection connect(const std::string& peer = "127.0.0.1") {
    auto socket = std::make_shared<FakeSocket>(peer);
    RequestHead head{"GET", "/ws", {}, peer};
    EXPECT_FALSE(app->upgrade(head));
    return Connection{socket, app->opened(head, socket)};
  }
  // A socket signed in with `token`, once it is answered `ready` and caught up.
  Connection online(const std::string& token, const std::string& status = "online") {
    auto c = connect();
    c.send({{"type", "auth"}, {"token", token}, {"status", status}});
    EXPECT_TRUE(c.socket->wait_for("ready"));
    sync(c);
    return c;
  }
  // A round trip through the socket's frames: what the server meant for it before has come.
  void sync(const Connection& c) {
    const std::string id = "sync-" + std::to_string(++syncs_);
    c.send({{"type", "send"}, {"id", id}, {"to", ""}, {"payload", ""}});
    EXPECT_TRUE(c.socket->wait([&](const std::vector<Json>& all) {
      for (const auto& f : all) {
        if (f.value("id", "") == id) return true;
      }
      return false;
    }));
  }

  // While the gate is closed, every reading of the clock waits: a worker held in the middle of
  // its request.
  void close_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_closed_ = false;
    gate_changed_.notify_all();
  }
  // Waits until `count` readers wait at the gate.
  bool wait_at_gate(int count) {
    std::unique_lock lock(gate_mutex_);
    return gate_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return at_gate_ >= count; });
  }

  Store& store() { return *owned_; }

  std::atomic<int64_t> clock{1893499200000};  // 2030-01-01 12:00 UTC
  MemoryStore* memory = nullptr;  // with Backend::memory

 private:
  zopiru::testing::TempDir folder_;
  std::unique_ptr<Store> owned_;

 public:
  std::unique_ptr<ServerApp> app;

 private:
  static Answer answer_of(const Response& r) { return Answer{r.status, r.headers, r.body, r.close}; }
  int syncs_ = 0;
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool gate_closed_ = false;
  int at_gate_ = 0;
};

}  // namespace zopiru::server::testing
