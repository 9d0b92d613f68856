/*
 * Connects the HTTP transport to the route table. From the request head alone, plan either answers
 * at once (403 for a refused origin, the preflight, 404, 405) or asks for a body within a size
 * limit. handle then runs the matched route on one of two worker pools, answering 503 when the
 * shared bound on waiting body bytes or a pool's queue is full. Parts::run checks the bearer
 * session when a route needs one, and turns the handler's outcome, or an exception it throws, into
 * a response carrying the CORS headers. upgrade and opened admit WebSocket connections at /ws and
 * hand them to the hub.
 */
#include "zopiru/server/server_app.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <thread>

#include "call.h"
#include "routes.h"
#include "zopiru/server/hub.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/origins.h"
#include "zopiru/server/relay.h"
#include "zopiru/server/work_pool.h"

namespace zopiru::server {
namespace server_app_detail {

const std::string kUnauthorized = "Session expirée ou invalide : reconnecte-toi.";

// The first header of that name, case-insensitively (the transport's own lookup belongs to the
// network part, which this one does not link).
const std::string* find_header(const RequestHead& head, std::string_view name) {
  for (const auto& header : head.headers) {
    // Lengths are compared first, so std::equal never reads past the header's name.
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &header.value;
    }
  }
  return nullptr;
}

// The processors this process may run on: those of its affinity (taskset, a container's
// cpuset), not the machine's, so that a server given two cores does not start a pool sized for
// all of them, whose threads would only wait on each other.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // CPU_COUNT counts the affinity mask. hardware_concurrency is only the fallback and may return
  // 0, hence the max with 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The token of an "Authorization: Bearer TOKEN" header; null without one.
std::optional<std::string> bearer(const RequestHead& head) {
  const std::string* value = find_header(head, "authorization");
  static constexpr std::string_view kScheme = "Bearer ";
  // The scheme must match "Bearer " exactly, case and single space included, and a value of only
  // "Bearer " gives no token.
  if (value == nullptr || value->size() <= kScheme.size() ||
      value->compare(0, kScheme.size(), kScheme) != 0) {
    return std::nullopt;
  }
  std::string token = value->substr(kScheme.size());
  // Any whitespace in the rest refuses the whole header, so "Bearer a b" gives no token.
  const bool blank = std::any_of(token.begin(), token.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  if (blank) return std::nullopt;
  return token;
}

// An answer of the server's own, with what every answer carries.
Response response(const app::Reply& reply, const std::vector<Header>& cors) {
  Response out;
  out.status = reply.status;
  out.headers = cors;
  bool cache_given = false;
  for (const auto& header : reply.headers) {
    // The name is matched case-sensitively; a reply's own Cache-Control stands in place of the
    // no-store default.
    if (header.name == "Cache-Control") cache_given = true;
    out.headers.push_back(header);
  }
  if (reply.json) {
    out.body = json_text(*reply.json);
    out.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  } else {
    // Without JSON the raw bytes are the body, and any Content-Type must come from the reply's own
    // headers.
    out.body = reply.bytes;
  }
  if (!cache_given) out.headers.push_back({"Cache-Control", "no-store"});
  out.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return out;
}

Response error_response(int status, const std::string& text, const std::vector<Header>& cors) {
  return response(app::error_reply(status, text), cors);
}

Response busy(const std::vector<Header>& cors) {
  auto reply = app::error_reply(503, "Serveur occupé : réessaie dans un instant.");
  reply.headers.push_back({"Retry-After", "1"});
  return response(reply, cors);
}

}  // namespace server_app_detail

struct ServerApp::Parts {
  // Fields are built in declaration order, and relay and hub take workers, so the pools must stay
  // declared before them. With no options and three processors, workers is max(4, 6) = 6, and
  // hashers is clamp(3, 1, kHashesAtOnceMax).
  Parts(Store& s, AppOptions o)
      : store(s),
        origins(o.origins.empty() ? default_origins() : o.origins),
        clock(o.clock ? o.clock : system_clock()),
        workers(o.workers ? o.workers : std::max(4u, 2 * server_app_detail::processors()),
                o.requests_waiting),
        hashers(o.hashers ? o.hashers
                          : std::clamp(server_app_detail::processors(), 1u,
                                       limits::kHashesAtOnceMax),
                o.hashes_waiting),
        relay(s, workers, o.cluster ? *o.cluster : lone_cluster()),
        hub(s, workers, relay, clock, o.cluster ? *o.cluster : lone_cluster()),
        services{s,
                 hub,
                 clock,
                 o.cost,
                 RateLimiter(limits::kSignInFailuresPerAccount, o.rate_multiplier, clock),
                 RateLimiter(limits::kSignInFailuresPerAddress, o.rate_multiplier, clock),
                 RateLimiter(limits::kSignUpsPerAddress, o.rate_multiplier, clock),
                 RateLimiter(limits::kRecoveryFailuresPerAccount, o.rate_multiplier, clock),
                 RateLimiter(limits::kRecoveryFailuresPerAddress, o.rate_multiplier, clock)} {}

  // Vary always; the page's own origin back when it is allowed. Null when it is not.
  std::optional<std::vector<Header>> cors(const RequestHead& head) const {
    // Vary: Origin is sent every time because the answer depends on Origin. A request without an
    // Origin header is let through with no Allow-Origin header.
    std::vector<Header> headers{{"Vary", "Origin"}};
    if (const std::string* origin = server_app_detail::find_header(head, "origin")) {
      if (!origins.allows(*origin)) return std::nullopt;
      headers.push_back({"Access-Control-Allow-Origin", *origin});
    }
    return headers;
  }

  void run(const app::Route& route, app::Call& call, const Respond& respond,
           const std::vector<Header>& cors);

  Store& store;
  OriginRule origins;
  Clock clock;
  WorkPool workers;
  WorkPool hashers;
  Relay relay;
  Hub hub;
  app::Services services;
  // Body bytes accepted but not yet started, summed over both pools; atomic because handle and the
  // pool threads both change it.
  std::atomic<std::size_t> body_bytes_waiting{0};
};

ServerApp::ServerApp(Store& store, AppOptions options) {
  // Read before options is moved into Parts.
  Cluster* cluster = options.cluster;
  parts_ = std::make_unique<Parts>(store, std::move(options));
  // Only a store that keeps rate windows makes the five limiters share their counts through it,
  // each under its own name.
  if (store.keeps_rate_windows()) {
    auto& s = parts_->services;
    s.sign_in_failures_per_account.share_through(store, "sign_in_account");
    s.sign_in_failures_per_address.share_through(store, "sign_in_address");
    s.sign_ups_per_address.share_through(store, "sign_up_address");
    s.recovery_failures_per_account.share_through(store, "recovery_account");
    s.recovery_failures_per_address.share_through(store, "recovery_address");
  }
  // The cluster starts last, once the hub it is given exists.
  if (cluster) cluster->start(parts_->hub);
}

ServerApp::~ServerApp() {
  stop();
}

void ServerApp::stop() {
  // Hashing routes use the store's workers' hub and relay: they finish first.
  parts_->hashers.stop();
  parts_->workers.stop();
}

std::size_t ServerApp::online() const {
  return parts_->hub.online();
}

std::size_t ServerApp::relay_lanes() const {
  return parts_->relay.lanes();
}

Plan ServerApp::plan(const RequestHead& head) {
  using namespace server_app_detail;
  auto cors = parts_->cors(head);
  // A refused origin gets no Allow-Origin header, only Vary.
  if (!cors) return error_response(403, "Origine refusée.", {{"Vary", "Origin"}});
  // The preflight is answered before any route matching, so it works for any path.
  if (head.method == "OPTIONS") {
    Response preflight;
    preflight.status = 204;
    preflight.headers = *cors;
    preflight.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE"});
    preflight.headers.push_back({"Access-Control-Allow-Headers", "Authorization, Content-Type"});
    preflight.headers.push_back({"Access-Control-Max-Age", "600"});
    preflight.headers.push_back({"Cache-Control", "no-store"});
    preflight.headers.push_back({"X-Content-Type-Options", "nosniff"});
    return preflight;
  }
  const auto target = app::parse_target(head.target);
  const auto matches = app::matching(target.path);
  // A path matched by no route gives 404. A path matched only under other methods gives 405, with
  // Allow listing them in table order, for example "GET, PUT".
  if (matches.empty()) return error_response(404, "Introuvable.", *cors);
  auto found = std::find_if(matches.begin(), matches.end(),
                            [&](const auto& m) { return m.route->method == head.method; });
  if (found == matches.end()) {
    std::string allow;
    for (const auto& m : matches) {
      if (!allow.empty()) allow += ", ";
      allow += m.route->method;
    }
    auto refused = error_response(405, "Méthode non permise.", *cors);
    refused.headers.push_back({"Allow", allow});
    return refused;
  }
  const bool picture = found->route->body == app::Body::picture;
  ReadBody read;
  read.max_bytes = picture ? limits::kAvatarMax : limits::kJsonMax;
  // A body refused as too large is left unread: the connection ends with the answer.
  read.too_large = error_response(
      413, picture ? "Image trop lourde : 512 Ko maximum." : "Requête trop grosse.", *cors);
  // close marks the connection to end with this answer, since the body is left unread.
  read.too_large.close = true;
  return read;
}

void ServerApp::handle(Request request, Respond respond) {
  using namespace server_app_detail;
  auto cors = parts_->cors(request.head);
  if (!cors) return respond(error_response(403, "Origine refusée.", {{"Vary", "Origin"}}));
  auto target = app::parse_target(request.head.target);
  auto matches = app::matching(target.path);
  // The route is found again from the head; here a path matched under another method falls through
  // to 404.
  auto found = std::find_if(matches.begin(), matches.end(),
                            [&](const auto& m) { return m.route->method == request.head.method; });
  if (found == matches.end()) return respond(error_response(404, "Introuvable.", *cors));

  const std::size_t bytes = request.body.size();
  // fetch_add reserves the bytes first, and the reservation is undone when the total passes the
  // limit. With 10 bytes left and a 20-byte body, the request gets 503.
  if (parts_->body_bytes_waiting.fetch_add(bytes) + bytes > limits::kRequestBytesWaiting) {
    parts_->body_bytes_waiting -= bytes;
    return respond(busy(*cors));
  }
  struct Pending {
    Request request;
    app::Match match;
    std::string query;
    std::vector<Header> cors;
  };
  // Held by a shared_ptr so the queued task owns the request, match, query and headers after
  // handle returns.
  auto pending = std::make_shared<Pending>(
      Pending{std::move(request), std::move(*found), std::move(target.query), std::move(*cors)});
  Parts& parts = *parts_;
  // Routes marked hashing go to the hashers pool; all others go to workers.
  auto& pool = pending->match.route->runs == app::Runs::hashing ? parts.hashers : parts.workers;
  const bool queued = pool.try_post([&parts, pending, respond, bytes] {
    // The bytes are released when the task starts, not when it finishes.
    parts.body_bytes_waiting -= bytes;
    app::Call call{parts.services, pending->request, std::move(pending->match.params),
                   std::move(pending->query), {}, {}};
    parts.run(*pending->match.route, call, respond, pending->cors);
  });
  // The pool refused the task, so the reservation is undone and the busy answer is sent from this
  // thread.
  if (!queued) {
    parts_->body_bytes_waiting -= bytes;
    respond(busy(pending->cors));
  }
}

void ServerApp::Parts::run(const app::Route& route, app::Call& call, const Respond& respond,
                           const std::vector<Header>& cors) {
  using namespace server_app_detail;
  auto outcome = [&]() -> app::Outcome {
    if (route.access == app::Access::session) {
      const auto token = bearer(call.request.head);
      // A missing or malformed bearer and an unknown or expired session get the same 401 text.
      if (!token) return app::fail(401, kUnauthorized);
      const std::string digest = token_digest(*token);
      ZOPIRU_TRY_ASSIGN(auto session, app::checked(store.session(digest, clock()),
                                                   "reading a session"));
      if (!session) return app::fail(401, kUnauthorized);
      // The handler sees the user and the token's digest only once the session is found.
      call.user = *session;
      call.digest = digest;
    }
    return route.handler(call);
  };
  try {
    auto result = outcome();
    // An outcome carries a reply whether it succeeded or failed, so both go out through response.
    respond(response(result ? *result : result.error(), cors));
  } catch (const std::exception& error) {
    // An exception becomes an internal error labelled with the route's method and path.
    respond(response(app::internal(std::string(route.method) + " " + std::string(route.path),
                                   error.what()),
                     cors));
  }
}

std::optional<Response> ServerApp::upgrade(const RequestHead& head) {
  // At /ws only; a browser page of another origin may not open a socket.
  const auto target = app::parse_target(head.target);
  Response refused;
  refused.close = true;
  // The path is compared after normalization, so "/x/../ws" is accepted while "/ws/" gives 404.
  if (target.path != "/ws") {
    refused.status = 404;
    return refused;
  }
  // The same origin rule as for HTTP; a request without an Origin header passes.
  if (!parts_->cors(head)) {
    refused.status = 403;
    return refused;
  }
  // nullopt lets the upgrade go ahead.
  return std::nullopt;
}

std::shared_ptr<SocketEvents> ServerApp::opened(const RequestHead&, std::shared_ptr<Socket> socket) {
  // The hub receives the socket and returns the events object for it.
  return parts_->hub.open(std::move(socket));
}

}  // namespace zopiru::server
