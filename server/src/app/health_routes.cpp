// The health check a supervisor or a load balancer polls: 200 while the database answers, 503
// otherwise. It needs no session, counts against no rate, and says nothing of the server's
// state beyond that.
#include "routes.h"
#include "zopiru/server/log.h"

namespace zopiru::server::app {
namespace health_detail {

Outcome health(Call& c) {
  if (auto answered = c.app.store.ping(); !answered) {
    log_line("health check: the database does not answer: " + answered.error().message);
    return fail(503, "Base de données indisponible.");
  }
  nlohmann::ordered_json answer;
  answer["status"] = "ok";
  return json_reply(200, std::move(answer));
}

}  // namespace health_detail

std::vector<Route> health_routes() {
  return {{"GET", "/healthz", Access::open, Body::json, Runs::store, health_detail::health}};
}

}  // namespace zopiru::server::app
