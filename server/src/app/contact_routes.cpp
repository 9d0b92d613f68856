// Contacts, invitations and blocks. An invitation accepted, or crossed by one in the other
// direction, makes two accounts contacts. A block is never shown to the account blocked: its
// invitations wait unseen, and to it the one who blocked simply never comes online.
#include <algorithm>

#include "routes.h"
#include "zopiru/server/collation.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/rules.h"

namespace zopiru::server::app {
namespace contact_detail {

const std::string kOneself = "C'est ton propre identifiant.";

// A one-field push frame, such as {"type":"contact_removed","user":NAME}, as text.
std::string event(const char* type, const char* field, const std::string& value) {
  nlohmann::ordered_json frame;
  frame["type"] = type;
  frame[field] = value;
  return json_text(frame);
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Outcome list_contacts(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto list, checked(c.app.store.contact_list(c.user), "listing contacts"));
  // The shown name is the display name, or the username when that is empty.
  auto shown = [](const Profile& p) -> const std::string& {
    return p.display_name.empty() ? p.username : p.display_name;
  };
  // Sorted on every listing with contact_before: shown name, then username.
  std::sort(list.contacts.begin(), list.contacts.end(), [&](const auto& a, const auto& b) {
    return contact_before(shown(a.profile), a.profile.username, shown(b.profile),
                          b.profile.username);
  });
  nlohmann::ordered_json answer;
  answer["contacts"] = nlohmann::ordered_json::array();
  for (const auto& contact : list.contacts) {
    auto record = profile_record(contact.profile);
    // A contact that blocks this account is seen offline, whatever it is.
    record["status"] =
        contact.blocks_me ? std::string("offline") : c.app.hub.status_of(contact.profile.username);
    // blocked marks each contact this account blocks.
    record["blocked"] = has(list.blocked, contact.profile.username);
    answer["contacts"].push_back(std::move(record));
  }
  answer["incoming"] = nlohmann::ordered_json::array();
  for (const auto& inviter : list.incoming) {
    // Invitations from accounts this one blocks wait unseen.
    if (has(list.blocked, inviter.username)) continue;
    nlohmann::ordered_json record;
    record["username"] = inviter.username;
    record["display_name"] = inviter.display_name;
    answer["incoming"].push_back(std::move(record));
  }
  answer["outgoing"] = nlohmann::ordered_json::array();
  for (const auto& name : list.outgoing) {
    nlohmann::ordered_json record;
    record["username"] = name;
    answer["outgoing"].push_back(std::move(record));
  }
  // The blocked names are answered as a plain array of usernames.
  answer["blocked"] = list.blocked;
  return json_reply(200, std::move(answer));
}

Outcome invite(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  // The name is normalized before lookup; an absent field reads as "" and gets target's 404.
  ZOPIRU_TRY_ASSIGN(auto other, target(c, normalize_username(text_or_empty(body, "username"))));
  const std::string& name = other.profile.username;
  // Compared with the stored username, so any spelling that normalizes to the caller's own is
  // refused.
  if (name == c.user) return fail(400, kOneself);
  ZOPIRU_TRY_ASSIGN(auto relation, checked(c.app.store.relation(c.user, name),
                                           "reading a relation"));
  // a is the caller and b the target: only the caller's own block refuses the invitation, so a
  // block by the target is not revealed.
  if (relation.a_blocks_b) return fail(409, "Tu as bloqué ce compte : débloque-le d'abord.");
  nlohmann::ordered_json accepted;
  accepted["state"] = "accepted";
  nlohmann::ordered_json pending;
  pending["state"] = "pending";
  // Already contacts: answered accepted with no store write and no push.
  if (relation.contacts) return json_reply(200, accepted);
  ZOPIRU_TRY_ASSIGN(auto outcome, checked(c.app.store.invite(c.user, name), "inviting"));
  switch (outcome) {
    case InviteOutcome::already_contacts:
      return json_reply(200, accepted);
    // The two are now contacts; the target hears contact_accepted from the caller.
    case InviteOutcome::connected:
      c.app.hub.push(name, event("contact_accepted", "user", c.user));
      return json_reply(200, accepted);
    case InviteOutcome::invited:
      // No push when the target blocks the caller, so the invitation waits unseen and the block
      // stays hidden.
      if (!relation.b_blocks_a) {
        ZOPIRU_TRY_ASSIGN(auto me, checked(c.app.store.user(c.user), "reading an account"));
        nlohmann::ordered_json frame;
        frame["type"] = "contact_request";
        frame["from"] = c.user;
        // If the caller's account is not found, display_name is sent empty.
        frame["display_name"] = me ? me->profile.display_name : std::string();
        c.app.hub.push(name, json_text(frame));
      }
      return json_reply(200, pending);
    // already_invited leaves the switch and answers pending without a second push.
    case InviteOutcome::already_invited:
      break;
  }
  return json_reply(200, pending);
}

Outcome accept(Call& c) {
  // The path's user is the one who sent the invitation.
  ZOPIRU_TRY_ASSIGN(auto other, target(c, c.params[0]));
  const std::string& name = other.profile.username;
  ZOPIRU_TRY_ASSIGN(auto outcome, checked(c.app.store.accept(c.user, name), "accepting"));
  switch (outcome) {
    case AcceptOutcome::no_invitation:
      return fail(404, "Aucune invitation de ce compte.");
    case AcceptOutcome::connected:
      c.app.hub.push(name, event("contact_accepted", "user", c.user));
      break;
    // Already contacts: 204 with no push.
    case AcceptOutcome::already_contacts:
      break;
  }
  return no_content();
}

// Removes whatever links the two accounts: the contact, or an invitation either way. The
// envelopes still waiting between them go too.
Outcome unlink(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto other, target(c, c.params[0]));
  const std::string& name = other.profile.username;
  ZOPIRU_TRY_ASSIGN(bool linked, checked(c.app.store.unlink(c.user, name), "unlinking"));
  // Only a real removal is pushed; unlinking accounts with no link answers 204 silently.
  if (linked) c.app.hub.push(name, event("contact_removed", "user", c.user));
  return no_content();
}

Outcome block(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto other, target(c, c.params[0]));
  const std::string name = other.profile.username;
  // Blocking oneself is refused.
  if (name == c.user) return fail(400, kOneself);
  // The store write runs as a callback given to the hub; the StoreResult it returns goes through
  // checked, so a store failure answers 500.
  ZOPIRU_TRY(checked(c.app.hub.change_blocks(c.user, [&] { return c.app.store.block(c.user, name); }),
                     "blocking"));
  return no_content();
}

Outcome unblock(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto other, target(c, c.params[0]));
  const std::string name = other.profile.username;
  ZOPIRU_TRY(checked(
      c.app.hub.change_blocks(c.user, [&] { return c.app.store.unblock(c.user, name); }),
      "unblocking"));
  return no_content();
}

}  // namespace contact_detail

// Each route here needs a session and is declared with Body::json and Runs::store; the ":user"
// path segment is c.params[0].
std::vector<Route> contact_routes() {
  using namespace contact_detail;
  const auto session = Access::session;
  const auto json = Body::json;
  const auto store = Runs::store;
  return {
      {"GET", "/api/contacts", session, json, store, list_contacts},
      {"POST", "/api/contacts", session, json, store, invite},
      {"POST", "/api/contacts/:user/accept", session, json, store, accept},
      {"DELETE", "/api/contacts/:user", session, json, store, unlink},
      {"POST", "/api/blocks/:user", session, json, store, block},
      {"DELETE", "/api/blocks/:user", session, json, store, unblock},
  };
}

}  // namespace zopiru::server::app
