// What the network side's tests share: a transport serving a small application of the tests'
// own, on a thread. The clients are in clients.h.
//
// The application: a request's plan answers /at-once at once (204), or reads a body of up to
// `max_body` bytes; `handle` answers "METHOD TARGET BODY" with the peer in X-Peer (or, for /slow,
// the same from another thread a little later; for /drop, never; for /big, 8 MiB). WebSocket
// upgrades at /ws; each text is a command:
//   "expire MS CODE", "keep", "close CODE", "flood COUNT SIZE" (COUNT frames at once),
//   "three then close CODE" (three frames, then the close), anything else is echoed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zopiru/server/transport.h"

namespace zopiru::server::net_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Waits (limits.h) long enough that no test meets one it does not mean to; a test that means
// one shortens it.
inline TransportWaits calm_waits() {
  TransportWaits waits;
  waits.handshake = waits.idle = waits.head = waits.body = waits.answer = waits.message =
      waits.ping = 20s;
  waits.closing = 2s;
  return waits;
}

// Polls `ready` until it holds or `patience` ends.
inline bool eventually(const std::function<bool()>& ready, milliseconds patience = 5s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- the application

// One socket as the application saw it: its texts, and its outcomes in the order they came
// ("written 3 true", "closed").
struct SocketLog : SocketEvents {
  std::shared_ptr<Socket> socket;
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> outcomes;
  std::atomic<bool> closed_{false};
  std::atomic<int> written_count{0};

  void text(std::string frame) override;
  void closed() override {
    {
      std::lock_guard lock(mutex);
      outcomes.push_back("closed");
    }
    closed_ = true;
  }
  void note(std::string outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(outcome));
  }
  std::vector<std::string> outcomes_now() {
    std::lock_guard lock(mutex);
    return outcomes;
  }
  std::vector<std::string> texts_now() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

class TestApp final : public Application {
 public:
  std::size_t max_body = 1024;
  std::atomic<int> handled{0};
  std::atomic<int> opened_count{0};

  ~TestApp() override {
    for (std::thread& t : helpers_) t.join();
  }

  Plan plan(const RequestHead& head) override {
    if (head.target == "/at-once") return Response{204, {}, "", false};
    Response too_large{
        413, {{"Content-Type", "application/json"}}, R"({"error":"too large"})", false};
    return ReadBody{max_body, too_large};
  }

  void handle(Request request, Respond respond) override {
    ++handled;
    const std::string& target = request.head.target;
    if (target == "/drop") return;
    if (target == "/big") return respond(Response{200, {}, std::string(8 << 20, 'b'), false});
    Response answer{200,
                    {{"X-Peer", request.head.peer}},
                    request.head.method + " " + target + " " + request.body,
                    false};
    if (target == "/slow") {
      std::lock_guard lock(mutex_);
      helpers_.emplace_back([answer, respond] {
        std::this_thread::sleep_for(100ms);
        respond(answer);
      });
      return;
    }
    respond(std::move(answer));
  }

  std::optional<Response> upgrade(const RequestHead& head) override {
    if (head.target == "/ws") return std::nullopt;
    return Response{404, {}, R"({"error":"Introuvable."})", false};
  }

  std::shared_ptr<SocketEvents> opened(const RequestHead&,
                                       std::shared_ptr<Socket> socket) override {
    auto log = std::make_shared<SocketLog>();
    log->socket = std::move(socket);
    std::lock_guard lock(mutex_);
    sockets_.push_back(log);
    ++opened_count;
    return log;
  }

  std::shared_ptr<SocketLog> socket(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < sockets_.size() ? sockets_[i] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> helpers_;
  std::vector<std::shared_ptr<SocketLog>> sockets_;
};

inline void SocketLog::text(std::string frame) {
  {
    std::lock_guard lock(mutex);
    texts.push_back(frame);
  }
  std::istringstream words(frame);
  std::string command;
  words >> command;
  auto count_written = [this](std::string what) {
    return [this, what](bool written) {
      ++written_count;
      note(what + (written ? " true" : " false"));
    };
  };
  if (command == "expire") {
    long wait = 0;
    int code = 0;
    words >> wait >> code;
    socket->expire_after(milliseconds(wait), static_cast<uint16_t>(code));
  } else if (command == "keep") {
    socket->keep();
  } else if (command == "close") {
    int code = 0;
    words >> code;
    socket->close(static_cast<uint16_t>(code));
  } else if (command == "flood") {
    int count = 0;
    std::size_t size = 0;
    words >> count >> size;
    for (int i = 0; i < count; ++i) {
      socket->send(std::string(size, 'f'), count_written("written " + std::to_string(i)));
    }
  } else if (command == "three") {
    int code = 0;
    std::string then, close;
    words >> then >> close >> code;
    for (int i = 0; i < 3; ++i) socket->send("frame " + std::to_string(i));
    socket->close(static_cast<uint16_t>(code));
    socket->send("too late", count_written("late"));
  } else {
    socket->send(frame);
  }
}

// A transport with a TestApp, served on a thread of its own until the fixture goes.
class Served {
 public:
  explicit Served(TransportWaits waits = calm_waits(), unsigned threads = 2)
      : Served(options(waits, threads)) {}

  // With options of the test's own (TLS, behind a proxy).
  explicit Served(const TransportOptions& options) {
    auto listening = Transport::listen(options, app);
    if (!listening) throw std::runtime_error(listening.error());
    transport = std::move(*listening);
    port = transport->port();
    runner_ = std::thread([this] {
      transport->run();
      returned_ = true;
    });
  }
  ~Served() { stop(); }

  // Stops it; true when `run` returned within `patience`.
  bool stop(milliseconds patience = 5s) {
    if (!runner_.joinable()) return true;
    transport->stop();
    const bool in_time = eventually([this] { return returned_.load(); }, patience);
    runner_.join();
    return in_time;
  }

  static TransportOptions options(TransportWaits waits = calm_waits(), unsigned threads = 2) {
    TransportOptions options;
    options.threads = threads;
    options.waits = waits;
    return options;
  }

  TestApp app;
  std::unique_ptr<Transport> transport;
  uint16_t port = 0;

 private:
  std::atomic<bool> returned_{false};
  std::thread runner_;
};

}  // namespace zopiru::server::net_test
