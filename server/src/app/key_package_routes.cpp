// Key packages: each account publishes its own, and a contact claims one to open a session.
// A claim takes the oldest ordinary package; when none is left it gets the last-resort one,
// which stays. The owner is told when few remain.
#include "routes.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/rules.h"

namespace zopiru::server::app {
namespace key_package_detail {

const std::string kNoKey =
    "Pas de clé de chiffrement disponible pour ce contact : il doit d'abord se connecter avec "
    "l'appli Zopiru.";
const std::string kBad = "Paquets de clés invalides.";

Outcome count_own(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto count, checked(c.app.store.key_package_count(c.user),
                                        "counting key packages"));
  nlohmann::ordered_json answer;
  answer["count"] = count.count;
  answer["last_resort"] = count.last_resort;
  return json_reply(200, std::move(answer));
}

Outcome publish(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  const auto* packages = field(body, "key_packages");
  if (packages == nullptr || !packages->is_array()) return fail(400, kBad);
  std::vector<std::string> published;
  published.reserve(packages->size());
  for (const auto& package : *packages) {
    if (!package.is_string() || !is_key_package(package.get_ref<const std::string&>())) {
      return fail(400, kBad);
    }
    published.push_back(package.get<std::string>());
  }
  std::optional<std::string> last_resort;
  if (const auto* given = field(body, "last_resort"); given != nullptr && !given->is_null()) {
    if (!given->is_string() || !is_key_package(given->get_ref<const std::string&>())) {
      return fail(400, kBad);
    }
    last_resort = given->get<std::string>();
  }
  bool replace = false;
  if (const auto* given = field(body, "replace"); given != nullptr) {
    if (!given->is_boolean()) return fail(400, kBad);
    replace = given->get<bool>();
  }
  ZOPIRU_TRY_ASSIGN(bool fits,
                    checked(c.app.store.publish_key_packages(c.user, published, last_resort,
                                                             replace, limits::kKeyPackagesMax),
                            "publishing key packages"));
  if (!fits) {
    return fail(400, "Trop de paquets de clés : " + std::to_string(limits::kKeyPackagesMax) +
                         " au plus.");
  }
  return no_content();
}

// Only a contact may claim, so that strangers cannot use up an account's packages. An account
// that blocked the caller looks, to it, like one with no package left.
Outcome claim(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto owner, target(c, c.params[0]));
  const std::string& name = owner.profile.username;
  ZOPIRU_TRY_ASSIGN(auto relation, checked(c.app.store.relation(c.user, name),
                                           "reading a relation"));
  if (!relation.contacts) return fail(403, "Ce compte n'est pas dans tes contacts.");
  if (relation.b_blocks_a) return fail(404, kNoKey);
  ZOPIRU_TRY_ASSIGN(auto claimed, checked(c.app.store.claim_key_package(name),
                                          "claiming a key package"));
  if (!claimed) return fail(404, kNoKey);
  if (claimed->remaining < static_cast<int64_t>(limits::kKeyPackagesLow)) {
    c.app.hub.push(name, R"({"type":"keypackages_low"})");
  }
  nlohmann::ordered_json answer;
  answer["key_package"] = claimed->key_package;
  return json_reply(200, std::move(answer));
}

}  // namespace key_package_detail

std::vector<Route> key_package_routes() {
  using namespace key_package_detail;
  return {
      {"GET", "/api/keypackages", Access::session, Body::json, Runs::store, count_own},
      {"POST", "/api/keypackages", Access::session, Body::json, Runs::store, publish},
      {"POST", "/api/keypackages/:user/claim", Access::session, Body::json, Runs::store, claim},
  };
}

}  // namespace zopiru::server::app
