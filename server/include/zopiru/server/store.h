// The server's store: accounts with their secrets' digests, sessions, contacts, invitations and
// blocks, pictures, key packages and the envelopes waiting for accounts that are away. One
// contract for every back end (SQLite, PostgreSQL); the protocol's code never names a database.
//
// Every call is one atomic change: all of what it writes, or none of it. A call that writes
// returns only once the change is durable (it survives a crash of the process or the machine).
// Every call may be made from any thread, at the same time as any other; the back end
// serialises what it must. A call may wait (on a disk's flush, on the network to a database):
// never make one on a thread that must not wait.
//
// Names are account names as the protocol writes them (already checked and normalised by the
// caller). Times are milliseconds since 1970 (UTC), given by the caller, so that a test's clock
// reaches the store too. Nothing here holds a secret in clear: passwords and phrases arrive as
// their hashes, session tokens as their digests. The one exception is a two-factor key, which
// the server must read to check a code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::server {

// A failure of the back end (the disk, the database's server). One line, for the log; it names
// no secret. The caller answers an internal error.
struct StoreError {
  std::string message;
};

template <class T>
using StoreResult = base::Expected<T, StoreError>;

using Millis = int64_t;

// The picture an account shows: none, one of the page's presets, or an uploaded image known by
// a version that changes with every upload.
struct Avatar {
  enum class Kind { none, preset, image };
  Kind kind = Kind::none;
  std::string id;    // the preset's id, or the image's version
  std::string type;  // an image's type: image/png, image/jpeg, image/gif or image/webp
};

struct AvatarImage {
  std::string version;
  std::string type;
  base::Bytes bytes;
};

// A two-factor key and what the server remembers of its codes.
struct Totp {
  std::string key;          // base32
  bool enabled = false;     // false while the set-up waits for its first code
  int64_t used_step = -1;   // the last step whose code was accepted: it and those before are spent
  int failures = 0;         // wrong codes in a row
  Millis paused_until = 0;  // no code is taken before this
};

struct Profile {
  std::string username;
  std::string display_name;
  std::string personal_message;
  Avatar avatar;
};

struct User {
  Profile profile;
  std::string password_hash;  // "scrypt$N$r$p$salt$key"
  std::string recovery_hash;  // the same form
  std::optional<Totp> totp;
  Millis created = 0;
};

// How two accounts stand: `a` and `b` as the call named them.
struct Relation {
  bool contacts = false;
  bool a_blocks_b = false;
  bool b_blocks_a = false;
  bool a_invited_b = false;  // an invitation from a waits for b
  bool b_invited_a = false;
};

// A guessing brake's window for one key (rate_limit.h): the events counted in it, and its end.
struct RateWindow {
  int64_t count = 0;
  Millis ends = 0;
};

// The accounts around one account: its contacts and the accounts it blocks.
struct Circle {
  std::vector<std::string> contacts;
  std::vector<std::string> blocked;
};

// What the contact list shows to one account.
struct ContactList {
  struct Contact {
    Profile profile;
    bool blocks_me = false;  // this contact blocks the account asking: it sees it offline
  };
  std::vector<Contact> contacts;    // in no particular order: the caller sorts
  std::vector<Profile> incoming;    // invitations received, oldest first, blocked senders included
  std::vector<std::string> outgoing;  // invitations sent, oldest first
  std::vector<std::string> blocked;   // accounts this one blocks
};

enum class InviteOutcome {
  already_contacts,
  connected,         // the other had invited this one: now contacts
  invited,           // a new invitation
  already_invited,   // the same invitation waits already
};

enum class AcceptOutcome {
  already_contacts,
  connected,
  no_invitation,
};

struct KeyPackageCount {
  int64_t count = 0;
  bool last_resort = false;
};

struct Claimed {
  std::string key_package;  // as published (base64)
  int64_t remaining = 0;    // ordinary packages left after this claim
};

struct Waiting {
  int64_t id = 0;  // increases with every envelope the store keeps: the order of delivery
  std::string from;
  std::string payload;
};

class Store {
 public:
  virtual ~Store() = default;

  // ---- accounts

  // False when the name is taken, by an account or by one deleted since (names are never given
  // again, so nobody can pass for a former account).
  virtual StoreResult<bool> add_user(const User& user) = 0;
  virtual StoreResult<std::optional<User>> user(std::string_view name) = 0;
  // Changes the fields given; answers the profile as it now is, nullopt when there is no such
  // account.
  virtual StoreResult<std::optional<Profile>> update_profile(
      std::string_view name, const std::optional<std::string>& display_name,
      const std::optional<std::string>& personal_message,
      const std::optional<std::string>& avatar_preset) = 0;
  virtual StoreResult<std::optional<Profile>> set_avatar_image(std::string_view name,
                                                               const AvatarImage& image) = 0;
  // The uploaded image, while the account's picture is one.
  virtual StoreResult<std::optional<AvatarImage>> avatar_image(std::string_view name) = 0;
  // A recovery: the new password's hash, two-factor authentication off and every session of
  // the account closed, together.
  virtual StoreResult<void> recover(std::string_view name, std::string_view password_hash) = 0;
  // Deletes the account and everything of it (sessions, relations both ways, pictures, key
  // packages, envelopes it waits for and envelopes it sent); its name stays taken. Answers the
  // accounts it was linked to (contacts, invitations either way), to be told.
  virtual StoreResult<std::vector<std::string>> delete_user(std::string_view name) = 0;

  // ---- two-factor authentication

  // Replaces the account's two-factor record (nullopt removes it).
  virtual StoreResult<void> set_totp(std::string_view name, const std::optional<Totp>& totp) = 0;
  // Records the outcome of one code. `step` is the step the code matched, or nullopt for a wrong
  // code. A step at or before the one last used counts as wrong (so of two requests with the
  // same code, one wins). A right code clears the failures; the `tries`-th wrong one in a row
  // clears them and pauses codes until `now + pause`. While codes are paused (`now` before
  // `paused_until`), no code is taken and none counts: false, nothing changed. True when the
  // code was accepted.
  virtual StoreResult<bool> record_code(std::string_view name, std::optional<int64_t> step,
                                        Millis now, int tries, Millis pause) = 0;
  // Turns a waiting set-up on. False when there was none waiting.
  virtual StoreResult<bool> enable_totp(std::string_view name) = 0;

  // ---- sessions (a token is known only by its digest)

  virtual StoreResult<void> open_session(std::string_view digest, std::string_view name,
                                         Millis expires) = 0;
  // The account the session opens, nullopt when it is unknown or has expired at `now`.
  virtual StoreResult<std::optional<std::string>> session(std::string_view digest, Millis now) = 0;
  virtual StoreResult<void> close_session(std::string_view digest) = 0;
  virtual StoreResult<void> close_sessions(std::string_view name) = 0;

  // ---- contacts, invitations and blocks

  virtual StoreResult<Relation> relation(std::string_view a, std::string_view b) = 0;
  // The same, when the store knows it without waiting (from memory): nullopt when it would have
  // to ask its database. Never waits, so the network's threads may call it; what it answers is
  // as current as `relation`'s would be.
  virtual std::optional<Relation> relation_at_hand(std::string_view /*a*/,
                                                   std::string_view /*b*/) {
    return std::nullopt;
  }
  virtual StoreResult<Circle> circle(std::string_view name) = 0;
  virtual StoreResult<ContactList> contact_list(std::string_view name) = 0;
  // `from` invites `to`; an invitation from `to` waiting for `from` makes them contacts.
  virtual StoreResult<InviteOutcome> invite(std::string_view from, std::string_view to) = 0;
  virtual StoreResult<AcceptOutcome> accept(std::string_view name, std::string_view inviter) = 0;
  // Removes whatever links the two (the contact, an invitation either way) and the envelopes
  // waiting between them. False when nothing linked them.
  virtual StoreResult<bool> unlink(std::string_view a, std::string_view b) = 0;
  virtual StoreResult<void> block(std::string_view name, std::string_view other) = 0;
  virtual StoreResult<void> unblock(std::string_view name, std::string_view other) = 0;

  // ---- key packages

  virtual StoreResult<KeyPackageCount> key_package_count(std::string_view name) = 0;
  // Adds `packages` after those held (or in their place with `replace`), all or none: false,
  // and nothing changed, when more than `max` would then be held. The last-resort package is
  // set to `last_resort` when one is given or when `replace` is set (then nullopt removes it).
  virtual StoreResult<bool> publish_key_packages(std::string_view name,
                                                 const std::vector<std::string>& packages,
                                                 const std::optional<std::string>& last_resort,
                                                 bool replace, std::size_t max) = 0;
  // Takes the oldest ordinary package, or else gives the last-resort one, which stays. nullopt
  // when the account holds neither. Two claims never take the same package.
  virtual StoreResult<std::optional<Claimed>> claim_key_package(std::string_view owner) = 0;

  // ---- envelopes waiting for an account that is away

  // Keeps one envelope, durably, unless `to` already has `max` waiting. Answers its id, or
  // nullopt when the queue is full.
  virtual StoreResult<std::optional<int64_t>> enqueue(std::string_view to, std::string_view from,
                                                      std::string_view payload,
                                                      std::size_t max) = 0;
  // Up to `limit` envelopes waiting for `to` with an id above `after`, in the order kept.
  virtual StoreResult<std::vector<Waiting>> waiting(std::string_view to, int64_t after,
                                                    std::size_t limit) = 0;
  // Forgets envelopes once written to their addressee's socket (or dropped as undeliverable).
  virtual StoreResult<void> remove_waiting(std::string_view to,
                                           const std::vector<int64_t>& ids) = 0;

  // ---- the back end itself

  // Answers when the back end can be read (for a health check).
  virtual StoreResult<void> ping() = 0;

  // ---- guessing brakes, where the instances sharing the store share them (rate_limit.h)

  // Whether the store keeps the brakes' windows for every instance that shares it. When false
  // (one instance alone), each instance keeps its own in memory and the calls below fail.
  virtual bool keeps_rate_windows() const { return false; }
  // The window of `key` under the brake named `brake`, open at `now`; a count of 0 when none is.
  virtual StoreResult<RateWindow> rate_window(std::string_view /*brake*/,
                                              std::string_view /*key*/, Millis /*now*/) {
    return base::unexpected(StoreError{"this store keeps no rate windows"});
  }
  // Counts one event of `key` unless its window open at `now` holds `up_to` events already (a
  // window ending at now + `window` opens when none is open). Answers the window as it is after
  // the call, and whether the event was counted. Windows that ended are swept now and then.
  struct RateCount {
    RateWindow window;
    bool counted = false;
  };
  virtual StoreResult<RateCount> count_rate_event(std::string_view /*brake*/,
                                                  std::string_view /*key*/, Millis /*now*/,
                                                  Millis /*window*/, int64_t /*up_to*/) {
    return base::unexpected(StoreError{"this store keeps no rate windows"});
  }
};

}  // namespace zopiru::server
