// The own profile (pseudo, personal message, picture) and the pictures of contacts, kept in
// the store by version and served only to the account itself and its contacts.
#include <array>

#include "routes.h"
#include "zopiru/base/hex.h"
#include "zopiru/base/random.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/rules.h"

namespace zopiru::server::app {
namespace profile_detail {

// Tells the contacts, and answers the profile as it now is.
Outcome changed(Call& c, const std::optional<Profile>& profile) {
  if (!profile) return fail(401, "Session expirée ou invalide : reconnecte-toi.");
  auto record = profile_record(*profile);
  nlohmann::ordered_json frame;
  frame["type"] = "profile";
  frame["user"] = record;
  if (auto told = c.app.hub.push_to_contacts(c.user, json_text(frame)); !told) {
    return base::unexpected(internal("telling contacts", told.error().message));
  }
  return json_reply(200, std::move(record));
}

Outcome update_own_profile(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  // A field given as null counts as given (and is refused): only an absent one is left alone.
  const auto* display_name = field(body, "display_name");
  const auto* personal_message = field(body, "personal_message");
  const auto* avatar_preset = field(body, "avatar_preset");
  if (!display_name && !personal_message && !avatar_preset) return fail(400, "Rien à changer.");
  if (display_name) {
    if (auto problem = text_problem(string_field(body, "display_name"), "Pseudo")) {
      return fail(400, *problem);
    }
  }
  if (personal_message) {
    if (auto problem = text_problem(string_field(body, "personal_message"), "Message perso")) {
      return fail(400, *problem);
    }
  }
  if (avatar_preset) {
    const std::string* id = string_field(body, "avatar_preset");
    if (id == nullptr || !is_descriptor_id(*id)) return fail(400, "Image perso inconnue.");
  }
  auto given = [&](const char* name) -> std::optional<std::string> {
    const std::string* value = string_field(body, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  ZOPIRU_TRY_ASSIGN(auto profile, checked(c.app.store.update_profile(
                                              c.user, given("display_name"),
                                              given("personal_message"), given("avatar_preset")),
                                          "changing a profile"));
  return changed(c, profile);
}

// The type is read from the bytes, never taken from the request: only four are served back,
// and never as anything a browser would run.
Outcome upload_picture(Call& c) {
  const auto& body = c.request.body;
  const auto type = image_type(base::view(body));
  if (!type) return fail(415, "Image refusée : PNG, JPEG, GIF ou WebP seulement.");
  std::array<uint8_t, 8> random{};
  if (auto made = base::random_fill(random); !made) {
    return base::unexpected(internal("making a picture's version", made.error()));
  }
  AvatarImage image{base::to_hex(random), *type, base::Bytes(body.begin(), body.end())};
  ZOPIRU_TRY_ASSIGN(auto profile, checked(c.app.store.set_avatar_image(c.user, image),
                                          "keeping a picture"));
  return changed(c, profile);
}

// Served only at its current version, so that a copy cached under a version is that image.
Outcome serve_picture(Call& c) {
  const auto& owner = c.params[0];
  auto not_found = [] { return fail(404, "Image introuvable."); };
  if (!owner || !is_username(*owner)) return not_found();
  if (*owner != c.user) {
    ZOPIRU_TRY_ASSIGN(auto relation, checked(c.app.store.relation(c.user, *owner),
                                             "reading a relation"));
    if (!relation.contacts) return not_found();
  }
  ZOPIRU_TRY_ASSIGN(auto image, checked(c.app.store.avatar_image(*owner), "reading a picture"));
  const auto version = c.query_value("v");
  if (!image || (version && *version != image->version)) return not_found();
  Reply reply;
  reply.status = 200;
  reply.bytes.assign(image->bytes.begin(), image->bytes.end());
  reply.headers = {{"Content-Type", image->type},
                   {"Cache-Control", "private, max-age=31536000, immutable"}};
  return reply;
}

}  // namespace profile_detail

std::vector<Route> profile_routes() {
  using namespace profile_detail;
  return {
      {"PUT", "/api/me", Access::session, Body::json, Runs::store, update_own_profile},
      {"PUT", "/api/me/avatar", Access::session, Body::picture, Runs::store, upload_picture},
      {"GET", "/api/avatar/:user", Access::session, Body::json, Runs::store, serve_picture},
  };
}

}  // namespace zopiru::server::app
