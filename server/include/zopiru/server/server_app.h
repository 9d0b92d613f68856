// The page's whole server protocol as the transport's Application: the REST routes under
// /api/ and the WebSocket at /ws, over one store; and GET /healthz, 200 while the store
// answers (`Store::ping`), 503 otherwise.
//
// Around every route: the cross-origin rules (a page of an origin not allowed is refused 403;
// an allowed one gets its origin back, and preflights their answer), `Cache-Control: no-store`
// and `X-Content-Type-Options: nosniff` on every answer of its own, 404 for an unknown path and
// 405 with `Allow` for a known path's unknown method, 401 without a valid session, JSON bodies
// bounded in size and depth.
//
// Threads: `plan`, `upgrade` and `opened` answer at once; `handle` hands the request to a
// worker and returns. Routes that hash a secret run on a pool of their own whose threads bound
// the hashes at once; past the work that may wait, a request is answered 503.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zopiru/server/clock.h"
#include "zopiru/server/cluster.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/secrets.h"
#include "zopiru/server/store.h"
#include "zopiru/server/transport.h"

namespace zopiru::server {

struct AppOptions {
  std::vector<std::string> origins;  // empty: default_origins()
  ScryptCost cost;
  int rate_multiplier = 1;  // scales every rate allowance (tests and trials only)
  Clock clock;              // empty: the system's
  unsigned workers = 0;     // store workers; 0: two per processor, at least 4
  unsigned hashers = 0;     // hashes at once; 0: one per processor, within limits
  // What may wait for each, past which a request is answered 503.
  std::size_t hashes_waiting = limits::kHashesWaiting;
  std::size_t requests_waiting = limits::kRequestsWaiting;
  // The other instances that share the store (started with the application, to be stopped
  // after it); null: this one alone.
  Cluster* cluster = nullptr;
};

class ServerApp final : public Application {
 public:
  ServerApp(Store& store, AppOptions options);
  ~ServerApp() override;
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  Plan plan(const RequestHead& head) override;
  void handle(Request request, Respond respond) override;
  std::optional<Response> upgrade(const RequestHead& head) override;
  std::shared_ptr<SocketEvents> opened(const RequestHead& head,
                                       std::shared_ptr<Socket> socket) override;

  // Finishes the work under way and what it queues (envelopes among it are kept), then stops
  // the workers: later requests are answered 503, later frames dropped. Once the transport has
  // stopped, before the store closes.
  void stop();

  // Sockets signed in, and lanes of the relay held in memory (for tests and the benchmarks).
  std::size_t online() const;
  std::size_t relay_lanes() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zopiru::server
