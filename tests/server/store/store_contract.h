// The contract of the server's Store, as typed tests that every back end passes: each call's
// main paths and edges, and calls made from many threads at once. A back end's test file
// instantiates them with a factory that makes a fresh, empty store and outlives it (it may own
// the folder or the database the store lives in):
//
//   struct Factory { std::unique_ptr<zopiru::server::Store> make(); };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, StoreContract, Factory);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "store_testing.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/store.h"

namespace store_testing {

// The fixture of every contract test. gtest builds a fresh one for each test, so each test gets a
// new store from its own factory. Members are built in the order they are declared: first factory,
// then owned from factory.make(), then store bound to *owned. Reordering these fields would call
// make() on a factory not yet built. They are destroyed in reverse, so the store goes before the
// factory that may own its folder or database.
template <class Factory>
class StoreContract : public ::testing::Test {
 protected:
  // Declared first so it exists before make() is called, and outlives the store it may hold up.
  Factory factory;
  // Owns the store for the whole test; it must come before `store` so that the reference below
  // binds to a live object.
  std::unique_ptr<Store> owned = factory.make();
  // Each test body copies this as `Store& store = this->store`, because the test class derives
  // from this dependent template base, and unqualified member names are not found there.
  Store& store = *owned;

  // Adds one account per name, each built by person(name). The first name already taken fails the
  // test. A fatal assertion in a helper returns only from the helper, so the calling test goes on
  // past it.
  void add(std::initializer_list<const char*> names) {
    for (const char* name : names) ASSERT_TRUE(must(store.add_user(person(name)))) << name;
  }
  // Links a and b the ordinary way: a invites and b accepts. Both calls must give the plain
  // outcomes, so the pair must have no link beforehand.
  void befriend(std::string_view a, std::string_view b) {
    ASSERT_EQ(must(store.invite(a, b)), InviteOutcome::invited);
    ASSERT_EQ(must(store.accept(b, a)), AcceptOutcome::connected);
  }
  // Keeps one envelope with the widest bound, limits::kQueueMax, and answers its id. An empty
  // answer means the queue was full; it is turned into an exception, which gtest reports as a
  // failure, so callers can use the id as a plain number.
  int64_t keep(std::string_view to, std::string_view from, std::string_view payload) {
    auto id = must(store.enqueue(to, from, payload, limits::kQueueMax));
    if (!id) throw std::runtime_error("queue full");
    return *id;
  }
  // Ids are asked strictly after 0, up to limits::kQueueMax, the same bound keep() uses, so no
  // envelope kept through keep() can be left out.
  std::vector<Waiting> all_waiting(std::string_view to) {
    return must(store.waiting(to, 0, limits::kQueueMax));
  }
};

// Declares the suite parameterized by the factory type; its tests run once for each
// INSTANTIATE_TYPED_TEST_SUITE_P of a back end.
TYPED_TEST_SUITE_P(StoreContract);

// ---- accounts

TYPED_TEST_P(StoreContract, AccountsRoundTripAndTheirNamesAreNeverGivenAgain) {
  Store& store = this->store;
  User alice = person("alice");
  alice.profile.avatar = {Avatar::Kind::preset, "sunflower", ""};
  // Totp's fields, in the order the code test below shows them: secret, enabled, last step used,
  // wrong codes in a row, paused until.
  alice.totp = Totp{"JBSWY3DPEHPK3PXP", true, 41, 2, 1234};
  ASSERT_TRUE(must(store.add_user(alice)));

  auto read = must(store.user("alice"));
  ASSERT_TRUE(read);
  // Every part of the account read back must equal what was written, the two-factor setup
  // included.
  EXPECT_EQ(fields(read->profile), fields(alice.profile));
  EXPECT_EQ(read->password_hash, alice.password_hash);
  EXPECT_EQ(read->recovery_hash, alice.recovery_hash);
  EXPECT_EQ(read->created, alice.created);
  ASSERT_TRUE(read->totp);
  EXPECT_EQ(fields(*read->totp), fields(*alice.totp));
  // An unknown name answers empty, not an error.
  EXPECT_FALSE(must(store.user("bob")));

  User again = person("alice");
  again.profile.display_name = "Usurpateur";
  // A sign-up under a taken name answers false. The check after it proves the first account's
  // profile was not overwritten.
  EXPECT_FALSE(must(store.add_user(again)));
  EXPECT_EQ(must(store.user("alice"))->profile.display_name, alice.profile.display_name);

  // Deleted, the account is gone and its name stays taken.
  EXPECT_TRUE(must(store.delete_user("alice")).empty());
  // Deletion answers no linked names here, since alice had no links; then the name stays refused
  // to a new sign-up.
  EXPECT_FALSE(must(store.user("alice")));
  EXPECT_FALSE(must(store.add_user(again)));
  EXPECT_FALSE(must(store.user("alice")));
  // Deleting an account that is already gone answers an empty list rather than an error.
  EXPECT_TRUE(must(store.delete_user("alice")).empty());
}

// update_profile takes a display name, a message and an avatar preset id. std::nullopt leaves a
// field as it is, while "" sets it empty.
TYPED_TEST_P(StoreContract, ProfileChangesOnlyTheFieldsGiven) {
  Store& store = this->store;
  this->add({"alice"});
  auto p = must(store.update_profile("alice", "Alice", std::nullopt, std::nullopt));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display_name, "Alice");
  // The message person() gave stays, since only the display name was passed.
  EXPECT_EQ(p->personal_message, "Message de alice");
  EXPECT_EQ(p->avatar.kind, Avatar::Kind::none);

  p = must(store.update_profile("alice", std::nullopt, "", "cat"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display_name, "Alice");
  EXPECT_EQ(p->personal_message, "");
  // Giving a preset id turns the avatar's kind to preset.
  EXPECT_EQ(p->avatar.kind, Avatar::Kind::preset);
  EXPECT_EQ(p->avatar.id, "cat");
  // The profile answered is the one stored, not only the fields that were asked for.
  EXPECT_EQ(fields(must(store.user("alice"))->profile), fields(*p));

  // An unknown account answers empty and is not created by the update.
  EXPECT_FALSE(must(store.update_profile("nobody", "X", std::nullopt, std::nullopt)));
  EXPECT_FALSE(must(store.user("nobody")));
}

// set_avatar_image stores the bytes under a version and a type, and shows them: the kind becomes
// image and the avatar id is the version.
TYPED_TEST_P(StoreContract, AnUploadedPictureIsServedWhileItIsTheOneShown) {
  Store& store = this->store;
  this->add({"alice"});
  const AvatarImage first{"v1", "image/png", {0x89, 'P', 'N', 'G', 0, 1, 2}};
  const AvatarImage second{"v2", "image/webp", {'R', 'I', 'F', 'F', 0, 0}};

  auto p = must(store.set_avatar_image("alice", first));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->avatar.kind, Avatar::Kind::image);
  EXPECT_EQ(p->avatar.id, "v1");
  EXPECT_EQ(p->avatar.type, "image/png");
  auto image = must(store.avatar_image("alice"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->version, "v1");
  EXPECT_EQ(image->type, "image/png");
  EXPECT_EQ(image->bytes, first.bytes);

  // A second upload replaces the first: its version and bytes are what is served next.
  ASSERT_TRUE(must(store.set_avatar_image("alice", second)));
  image = must(store.avatar_image("alice"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->version, "v2");
  EXPECT_EQ(image->bytes, second.bytes);

  // A preset takes the picture's place: the image is no longer served.
  ASSERT_TRUE(must(store.update_profile("alice", std::nullopt, std::nullopt, "dog")));
  // Once a preset is shown, avatar_image answers empty although bytes were uploaded before.
  EXPECT_FALSE(must(store.avatar_image("alice")));
  EXPECT_EQ(must(store.user("alice"))->profile.avatar.kind, Avatar::Kind::preset);

  // Both calls answer empty for an account that does not exist.
  EXPECT_FALSE(must(store.set_avatar_image("nobody", first)));
  EXPECT_FALSE(must(store.avatar_image("nobody")));
}

// Two sessions of alice and one of bob are opened first, so that recovery can be seen to close
// only the recovered account's sessions.
TYPED_TEST_P(StoreContract, RecoveryReplacesThePasswordEndsTwoFactorAndEverySession) {
  Store& store = this->store;
  this->add({"alice", "bob"});
  must(store.set_totp("alice", Totp{"KEY", true, 10, 0, 0}));
  must(store.open_session("a1", "alice", 10'000));
  must(store.open_session("a2", "alice", 10'000));
  must(store.open_session("b1", "bob", 10'000));

  must(store.recover("alice", "scrypt$new"));
  auto alice = must(store.user("alice"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->password_hash, "scrypt$new");
  // The recovery hash is kept as person() made it; only the password hash changes.
  EXPECT_EQ(alice->recovery_hash, person("alice").recovery_hash);
  EXPECT_FALSE(alice->totp);
  EXPECT_FALSE(must(store.session("a1", 0)));
  EXPECT_FALSE(must(store.session("a2", 0)));
  // bob's session survives: recovery touches alice's sessions alone.
  EXPECT_EQ(must(store.session("b1", 0)), "bob");
}

// Gives alice every kind of link: a contact with bob, an invitation out to carol, one in from
// dave, and blocks both ways with eve. frank and bob are contacts with no tie to alice.
TYPED_TEST_P(StoreContract, DeletingAnAccountTakesEverythingOfItAndNamesWhoWasLinked) {
  Store& store = this->store;
  this->add({"alice", "bob", "carol", "dave", "eve", "frank"});
  this->befriend("alice", "bob");
  this->befriend("frank", "bob");
  ASSERT_EQ(must(store.invite("alice", "carol")), InviteOutcome::invited);
  ASSERT_EQ(must(store.invite("dave", "alice")), InviteOutcome::invited);
  must(store.block("alice", "eve"));
  must(store.block("eve", "alice"));
  must(store.open_session("alice-token", "alice", 10'000));
  must(store.set_totp("alice", Totp{"KEY", true, 1, 0, 0}));
  ASSERT_TRUE(must(store.set_avatar_image("alice", {"v1", "image/gif", {'G', 'I', 'F'}})));
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"k1", "k2"}, "last", false, 10)));
  this->keep("alice", "bob", "to alice");
  this->keep("bob", "alice", "from alice");
  const int64_t kept = this->keep("bob", "frank", "from frank");

  // The answer names those tied to alice by a contact or an invitation: bob, carol, dave. eve,
  // tied only by blocks, is left out. It is sorted because the contract sets no order.
  EXPECT_EQ(sorted(must(store.delete_user("alice"))),
            (std::vector<std::string>{"bob", "carol", "dave"}));

  EXPECT_FALSE(must(store.user("alice")));
  EXPECT_FALSE(must(store.session("alice-token", 0)));
  EXPECT_FALSE(must(store.avatar_image("alice")));
  // Her key packages are gone, the last-resort one included, so nothing can be claimed.
  EXPECT_EQ(must(store.key_package_count("alice")).count, 0);
  EXPECT_FALSE(must(store.key_package_count("alice")).last_resort);
  EXPECT_FALSE(must(store.claim_key_package("alice")));
  EXPECT_TRUE(this->all_waiting("alice").empty());
  // bob keeps frank's envelope only: the one alice sent him went with her.
  EXPECT_EQ(ids_of(this->all_waiting("bob")), std::vector<int64_t>{kept});
  EXPECT_EQ(must(store.circle("bob")).contacts, std::vector<std::string>{"frank"});
  EXPECT_TRUE(must(store.contact_list("carol")).incoming.empty());
  EXPECT_TRUE(must(store.contact_list("dave")).outgoing.empty());
  EXPECT_TRUE(must(store.circle("eve")).blocked.empty());
  const Relation gone = must(store.relation("bob", "alice"));
  EXPECT_FALSE(gone.contacts || gone.a_blocks_b || gone.b_blocks_a || gone.a_invited_b ||
               gone.b_invited_a);
  // The name of the deleted account stays taken.
  EXPECT_FALSE(must(store.add_user(person("alice"))));
}

// ---- two-factor authentication

TYPED_TEST_P(StoreContract, ATwoFactorSetUpWaitsUntilEnabled) {
  // There is nothing to enable before a setup exists. A setup stored with enabled false waits;
  // enabling succeeds once, and a second try answers false.
  Store& store = this->store;
  this->add({"alice"});
  EXPECT_FALSE(must(store.enable_totp("alice")));
  must(store.set_totp("alice", Totp{"KEY", false, -1, 0, 0}));
  EXPECT_FALSE(must(store.user("alice"))->totp->enabled);
  EXPECT_TRUE(must(store.enable_totp("alice")));
  EXPECT_TRUE(must(store.user("alice"))->totp->enabled);
  EXPECT_FALSE(must(store.enable_totp("alice")));

  // Clearing with std::nullopt removes the setup, so there is nothing left to enable.
  must(store.set_totp("alice", std::nullopt));
  EXPECT_FALSE(must(store.user("alice"))->totp);
  EXPECT_FALSE(must(store.enable_totp("alice")));
}

// record_code takes the time step of a right code, or std::nullopt for a wrong one. It answers
// true only when a code is accepted. Traced: step 100 is taken; 100 and 99 are refused, failures
// 2; 101 clears them. Three wrong ones at t=1,000,000 then t+5 pause codes until t+5+60,000 =
// 1,060,005. At 1,060,004 nothing counts; at 1,060,005 step 102 is taken.
TYPED_TEST_P(StoreContract, CodesAreTakenOnceAndPausedAfterTooManyWrongOnes) {
  Store& store = this->store;
  this->add({"alice", "bob"});
  must(store.set_totp("alice", Totp{"KEY", true, -1, 0, 0}));
  constexpr int kTries = 3;
  constexpr Millis kPause = 60'000;
  const Millis t = 1'000'000;
  auto code = [&](std::optional<int64_t> step, Millis now) {
    return must(store.record_code("alice", step, now, kTries, kPause));
  };
  auto memory = [&] { return fields(*must(store.user("alice"))->totp); };

  EXPECT_TRUE(code(100, t));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 100, 0, 0}));
  // The step used, and those before it, are spent: wrong codes.
  EXPECT_FALSE(code(100, t));
  EXPECT_FALSE(code(99, t));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 100, 2, 0}));
  // A right code clears the failures.
  EXPECT_TRUE(code(101, t));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 101, 0, 0}));
  // The kTries-th wrong code in a row pauses codes, and starts the count again.
  EXPECT_FALSE(code(std::nullopt, t));
  EXPECT_FALSE(code(std::nullopt, t));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 101, 2, 0}));
  EXPECT_FALSE(code(std::nullopt, t + 5));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 101, 0, t + 5 + kPause}));
  // No code is taken before the pause ends, and none counts; the first after it is.
  EXPECT_FALSE(code(102, t + 5 + kPause - 1));
  EXPECT_FALSE(code(std::nullopt, t + 5 + kPause - 1));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 101, 0, t + 5 + kPause}));
  EXPECT_TRUE(code(102, t + 5 + kPause));
  EXPECT_EQ(memory(), fields(Totp{"KEY", true, 102, 0, t + 5 + kPause}));

  // An account without two-factor answers false, and no setup is created by the attempt.
  EXPECT_FALSE(must(store.record_code("bob", 1, t, kTries, kPause)));
  EXPECT_FALSE(must(store.user("bob"))->totp);
}

// ---- sessions

TYPED_TEST_P(StoreContract, SessionsOpenTheirAccountUntilTheyExpire) {
  // Sessions expire at 5000 and 9000. A session opens its account only while now is below its
  // expiry.
  Store& store = this->store;
  this->add({"alice", "bob"});
  must(store.open_session("a1", "alice", 5000));
  must(store.open_session("a2", "alice", 9000));
  must(store.open_session("b1", "bob", 9000));

  EXPECT_EQ(must(store.session("a1", 4999)), "alice");
  EXPECT_FALSE(must(store.session("a1", 5000)));  // expired at its expiry time
  EXPECT_FALSE(must(store.session("unknown", 0)));

  // close_session ends one token. close_sessions ends every token of one account and leaves other
  // accounts' tokens open.
  must(store.close_session("a2"));
  EXPECT_FALSE(must(store.session("a2", 0)));
  EXPECT_EQ(must(store.session("a1", 0)), "alice");

  must(store.close_sessions("alice"));
  EXPECT_FALSE(must(store.session("a1", 0)));
  EXPECT_EQ(must(store.session("b1", 0)), "bob");
}

// ---- contacts, invitations and blocks

TYPED_TEST_P(StoreContract, InvitationsAreAcceptedOrCrossed) {
  // relation(a, b) is read from a's side: a_invited_b there is b_invited_a when read the other
  // way.
  Store& store = this->store;
  this->add({"alice", "bob", "carol"});
  EXPECT_EQ(must(store.invite("alice", "bob")), InviteOutcome::invited);
  EXPECT_EQ(must(store.invite("alice", "bob")), InviteOutcome::already_invited);
  Relation r = must(store.relation("alice", "bob"));
  EXPECT_TRUE(r.a_invited_b);
  EXPECT_FALSE(r.b_invited_a || r.contacts);
  r = must(store.relation("bob", "alice"));
  EXPECT_TRUE(r.b_invited_a);
  EXPECT_FALSE(r.a_invited_b || r.contacts);

  // Inviting back crosses the invitation: contacts, and no invitation left either way.
  EXPECT_EQ(must(store.invite("bob", "alice")), InviteOutcome::connected);
  for (auto [a, b] : {std::pair{"alice", "bob"}, std::pair{"bob", "alice"}}) {
    r = must(store.relation(a, b));
    EXPECT_TRUE(r.contacts) << a;
    EXPECT_FALSE(r.a_invited_b || r.b_invited_a) << a;
  }
  EXPECT_EQ(must(store.invite("alice", "bob")), InviteOutcome::already_contacts);
  EXPECT_EQ(must(store.accept("bob", "alice")), AcceptOutcome::already_contacts);

  EXPECT_EQ(must(store.accept("carol", "alice")), AcceptOutcome::no_invitation);
  EXPECT_EQ(must(store.invite("alice", "carol")), InviteOutcome::invited);
  // accept(x, y) needs y to have invited x: alice cannot accept the invitation she sent herself.
  EXPECT_EQ(must(store.accept("alice", "carol")), AcceptOutcome::no_invitation);  // own one
  EXPECT_EQ(must(store.accept("carol", "alice")), AcceptOutcome::connected);
  EXPECT_TRUE(must(store.relation("carol", "alice")).contacts);
  EXPECT_EQ(sorted(must(store.circle("alice")).contacts),
            (std::vector<std::string>{"bob", "carol"}));
}

// Setup: alice and bob are contacts, and so are carol and alice, with carol blocking her. erin
// then dave invite alice; alice invites gina then frank; alice blocks dave.
TYPED_TEST_P(StoreContract, TheContactListShowsWhatItsOwnerSees) {
  Store& store = this->store;
  this->add({"alice", "bob", "carol", "dave", "erin", "frank", "gina"});
  this->befriend("alice", "bob");
  this->befriend("carol", "alice");
  must(store.block("carol", "alice"));
  ASSERT_EQ(must(store.invite("erin", "alice")), InviteOutcome::invited);
  ASSERT_EQ(must(store.invite("dave", "alice")), InviteOutcome::invited);
  ASSERT_EQ(must(store.invite("alice", "gina")), InviteOutcome::invited);
  ASSERT_EQ(must(store.invite("alice", "frank")), InviteOutcome::invited);
  must(store.block("alice", "dave"));
  ASSERT_TRUE(must(store.update_profile("bob", "Bob", std::nullopt, "owl")));

  ContactList list = must(store.contact_list("alice"));
  // The contract sets no order for contacts, so they are sorted by username before being checked.
  ASSERT_EQ(list.contacts.size(), 2u);
  std::sort(list.contacts.begin(), list.contacts.end(),
            [](const auto& x, const auto& y) { return x.profile.username < y.profile.username; });
  EXPECT_EQ(fields(list.contacts[0].profile), fields(must(store.user("bob"))->profile));
  EXPECT_FALSE(list.contacts[0].blocks_me);
  EXPECT_EQ(list.contacts[1].profile.username, "carol");
  // blocks_me tells the owner that the contact blocks them, as carol blocks alice.
  EXPECT_TRUE(list.contacts[1].blocks_me);
  // Invitations oldest first; those of blocked senders too.
  ASSERT_EQ(list.incoming.size(), 2u);
  EXPECT_EQ(fields(list.incoming[0]), fields(must(store.user("erin"))->profile));
  EXPECT_EQ(list.incoming[1].username, "dave");
  // Outgoing invitations are names in the order they were sent: gina before frank.
  EXPECT_EQ(list.outgoing, (std::vector<std::string>{"gina", "frank"}));
  EXPECT_EQ(list.blocked, std::vector<std::string>{"dave"});

  // circle answers only names, with the same contacts and blocks as the list.
  const Circle circle = must(store.circle("alice"));
  EXPECT_EQ(sorted(circle.contacts), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(circle.blocked, std::vector<std::string>{"dave"});
  EXPECT_EQ(must(store.contact_list("bob")).contacts.size(), 1u);
  // From bob's side, alice does not block him.
  EXPECT_FALSE(must(store.contact_list("bob")).contacts[0].blocks_me);
}

// Three mutual contacts and envelopes: b1 and b2 from bob and c1 from carol to alice, a1 from
// alice to bob, b3 from bob to carol.
TYPED_TEST_P(StoreContract, UnlinkingDropsTheLinkAndTheEnvelopesBetweenBothWays) {
  Store& store = this->store;
  this->add({"alice", "bob", "carol", "dave"});
  this->befriend("alice", "bob");
  this->befriend("alice", "carol");
  this->befriend("bob", "carol");
  this->keep("alice", "bob", "b1");
  const int64_t from_carol = this->keep("alice", "carol", "c1");
  this->keep("bob", "alice", "a1");
  this->keep("alice", "bob", "b2");
  const int64_t to_carol = this->keep("carol", "bob", "b3");

  // Unlinking bob and alice drops b1, b2 and a1, the envelopes between them either way; c1 and b3,
  // tied to carol, stay.
  EXPECT_TRUE(must(store.unlink("bob", "alice")));
  const Relation r = must(store.relation("alice", "bob"));
  EXPECT_FALSE(r.contacts || r.a_invited_b || r.b_invited_a);
  EXPECT_EQ(ids_of(this->all_waiting("alice")), std::vector<int64_t>{from_carol});
  EXPECT_TRUE(this->all_waiting("bob").empty());
  EXPECT_EQ(ids_of(this->all_waiting("carol")), std::vector<int64_t>{to_carol});
  // A second unlink answers false: there is nothing left to drop.
  EXPECT_FALSE(must(store.unlink("alice", "bob")));

  // An invitation either way is a link too.
  ASSERT_EQ(must(store.invite("alice", "dave")), InviteOutcome::invited);
  // The invitee can unlink too: alice's invitation to dave is dropped, so it shows neither as
  // outgoing nor as incoming.
  EXPECT_TRUE(must(store.unlink("dave", "alice")));
  EXPECT_FALSE(must(store.relation("alice", "dave")).a_invited_b);
  EXPECT_TRUE(must(store.contact_list("dave")).incoming.empty());
  EXPECT_FALSE(must(store.unlink("dave", "alice")));
}

// Blocking twice and unblocking twice are both harmless. A block is seen mirrored from the other
// side, and it never removes the contact.
TYPED_TEST_P(StoreContract, BlocksGoOneWayAndKeepTheContact) {
  Store& store = this->store;
  this->add({"alice", "bob"});
  this->befriend("alice", "bob");
  must(store.block("alice", "bob"));
  must(store.block("alice", "bob"));
  Relation r = must(store.relation("alice", "bob"));
  EXPECT_TRUE(r.contacts && r.a_blocks_b);
  EXPECT_FALSE(r.b_blocks_a);
  r = must(store.relation("bob", "alice"));
  EXPECT_TRUE(r.contacts && r.b_blocks_a);
  EXPECT_FALSE(r.a_blocks_b);
  EXPECT_EQ(must(store.circle("alice")).blocked, std::vector<std::string>{"bob"});
  EXPECT_TRUE(must(store.circle("bob")).blocked.empty());

  must(store.unblock("alice", "bob"));
  must(store.unblock("alice", "bob"));
  r = must(store.relation("alice", "bob"));
  EXPECT_TRUE(r.contacts);
  EXPECT_FALSE(r.a_blocks_b || r.b_blocks_a);
}

// ---- key packages

// The relay reads how two accounts stand for every envelope, from memory where the store keeps
// it: what it reads must follow every change, in both directions.
TYPED_TEST_P(StoreContract, TheRelationFollowsEveryChangeEvenAtHand) {
  Store& store = this->store;
  this->add({"alice", "bob"});
  using Fields = std::array<bool, 5>;  // contacts, a blocks b, b blocks a, a invited b, b invited a
  // This local lambda hides the helper named fields inside this test, so every fields call here
  // returns the five flags.
  auto fields = [](const Relation& r) {
    return Fields{r.contacts, r.a_blocks_b, r.b_blocks_a, r.a_invited_b, r.b_invited_a};
  };
  // Swapping a and b swaps the two blocks and the two invitations and keeps contacts; e.g. "00010"
  // for (alice, bob) is "00001" for (bob, alice).
  auto mirrored = [](const Fields& f) { return Fields{f[0], f[2], f[1], f[4], f[3]}; };
  // relation_at_hand may answer empty, when the store has nothing in memory; then only relation()
  // is checked. When it answers, it must agree both before and after relation() reads the store.
  auto expect = [&](const std::string& when, const Fields& want) {
    for (auto [a, b, seen] : {std::tuple{"alice", "bob", want}, {"bob", "alice", mirrored(want)}}) {
      if (auto at_hand = store.relation_at_hand(a, b)) {
        EXPECT_EQ(fields(*at_hand), seen) << when << ", " << a << ", before reading";
      }
      EXPECT_EQ(fields(must(store.relation(a, b))), seen) << when << ", " << a;
      if (auto at_hand = store.relation_at_hand(a, b)) {
        EXPECT_EQ(fields(*at_hand), seen) << when << ", " << a << ", after reading";
      }
    }
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* alice_bob;
  };
  // Turns a string like "10100" into the flags contacts and b blocks a. The string needs at least
  // five characters.
  auto read_fields = [](const char* bits) {
    Fields f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = bits[i] == '1';
    return f;
  };
  // Each step's fields for (alice, bob), in Fields' order, as 0 and 1.
  const std::vector<Step> steps = {
      {"invited", [&] { must(store.invite("alice", "bob")); }, "00010"},
      {"accepted", [&] { must(store.accept("bob", "alice")); }, "10000"},
      {"blocked", [&] { must(store.block("bob", "alice")); }, "10100"},
      {"unblocked", [&] { must(store.unblock("bob", "alice")); }, "10000"},
      {"blocked back", [&] { must(store.block("alice", "bob")); }, "11000"},
      {"unlinked", [&] { must(store.unlink("bob", "alice")); }, "01000"},
      {"invited back", [&] { must(store.invite("bob", "alice")); }, "01001"},
      {"crossed", [&] { must(store.invite("alice", "bob")); }, "11000"},
      {"deleted", [&] { must(store.delete_user("bob")); }, "00000"},
  };
  // Each expect reads the relation: a store that keeps relations in memory has it before the
  // next change.
  expect("at first", {});
  // Steps build on one another. The block made at "blocked back" survives "unlinked" and
  // "crossed", so their strings keep the second bit. "crossed" connects alice and bob and clears
  // bob's invitation.
  for (const auto& step : steps) {
    step.change();
    expect(step.what, read_fields(step.alice_bob));
  }
}

// publish_key_packages takes the account, the packages, an optional last-resort package, whether
// to replace, and a maximum. Claims take the oldest ordinary package first.
TYPED_TEST_P(StoreContract, ClaimsTakeTheOldestPackageThenTheLastResortOne) {
  Store& store = this->store;
  this->add({"alice"});
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"k1", "k2"}, "last", false, 200)));
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"k3"}, std::nullopt, false, 200)));
  KeyPackageCount count = must(store.key_package_count("alice"));
  EXPECT_EQ(count.count, 3);
  EXPECT_TRUE(count.last_resort);

  const struct {
    const char* package;
    int64_t remaining;
  } claims[] = {{"k1", 2}, {"k2", 1}, {"k3", 0}, {"last", 0}, {"last", 0}};
  for (const auto& expected : claims) {
    auto claimed = must(store.claim_key_package("alice"));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->key_package, expected.package);
    EXPECT_EQ(claimed->remaining, expected.remaining) << expected.package;
  }
  count = must(store.key_package_count("alice"));
  EXPECT_EQ(count.count, 0);
  EXPECT_TRUE(count.last_resort);

  // A replacement without a last-resort package removes it.
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"k4"}, std::nullopt, true, 200)));
  EXPECT_FALSE(must(store.key_package_count("alice")).last_resort);
  EXPECT_EQ(must(store.claim_key_package("alice"))->key_package, "k4");
  EXPECT_FALSE(must(store.claim_key_package("alice")));
  // An unknown account answers an empty claim and a count of 0, not an error.
  EXPECT_FALSE(must(store.claim_key_package("nobody")));
  EXPECT_EQ(must(store.key_package_count("nobody")).count, 0);
}

// With a maximum of 5: adding 3 to 3 would make 6, and replacing with 6 would too, so both are
// refused whole. The last-resort package "other" is not taken either.
TYPED_TEST_P(StoreContract, PublishingPastTheMaximumChangesNothing) {
  Store& store = this->store;
  this->add({"alice"});
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"a", "b", "c"}, "last", false, 5)));
  EXPECT_FALSE(must(store.publish_key_packages("alice", {"d", "e", "f"}, "other", false, 5)));
  EXPECT_FALSE(must(store.publish_key_packages("alice", {"1", "2", "3", "4", "5", "6"},
                                                std::nullopt, true, 5)));
  // The refused calls left everything: a, b, c and then "last" are claimed as before.
  EXPECT_EQ(must(store.key_package_count("alice")).count, 3);
  EXPECT_TRUE(must(store.key_package_count("alice")).last_resort);
  for (const char* package : {"a", "b", "c", "last"}) {
    EXPECT_EQ(must(store.claim_key_package("alice"))->key_package, package);
  }

  // Up to the maximum is taken.
  ASSERT_TRUE(must(store.publish_key_packages("alice", {"1", "2", "3", "4", "5"}, std::nullopt,
                                               true, 5)));
  EXPECT_EQ(must(store.key_package_count("alice")).count, 5);
  EXPECT_FALSE(must(store.key_package_count("alice")).last_resort);
  EXPECT_FALSE(must(store.publish_key_packages("alice", {"6"}, std::nullopt, false, 5)));
}

// ---- waiting envelopes

TYPED_TEST_P(StoreContract, EnvelopesWaitInTheirOrderUpToTheMaximum) {
  // enqueue answers the new id, or empty when the addressee's queue already holds the maximum
  // given.
  Store& store = this->store;
  this->add({"alice", "bob", "carol"});
  // One payload holds a NUL byte, kept by the length given to std::string, and one holds a
  // non-ASCII character: both must come back byte for byte.
  const std::string payloads[] = {"un", std::string("deux\0bis", 8), "trois é", "quatre", "cinq"};
  std::vector<int64_t> ids;
  for (const std::string& payload : payloads) {
    auto id = must(store.enqueue("alice", ids.size() % 2 ? "carol" : "bob", payload, 5));
    ASSERT_TRUE(id);
    if (!ids.empty()) {
      EXPECT_GT(*id, ids.back());
    }
    ids.push_back(*id);
  }
  // alice's sixth envelope is refused at a maximum of 5. bob's queue counts apart: one fits under
  // a maximum of 1, the next does not.
  EXPECT_FALSE(must(store.enqueue("alice", "bob", "six", 5)));
  ASSERT_TRUE(must(store.enqueue("bob", "alice", "ailleurs", 1)));
  EXPECT_FALSE(must(store.enqueue("bob", "alice", "plein", 1)));

  const std::vector<Waiting> all = must(store.waiting("alice", 0, 100));
  ASSERT_EQ(ids_of(all), ids);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].payload, payloads[i]);
    EXPECT_EQ(all[i].from, i % 2 ? "carol" : "bob");
  }
  // waiting answers ids strictly after the one given, oldest first, at most the limit. After
  // ids[1] with a limit of 2, that is ids[2] and ids[3].
  EXPECT_EQ(ids_of(must(store.waiting("alice", ids[1], 2))),
            (std::vector<int64_t>{ids[2], ids[3]}));
  EXPECT_TRUE(must(store.waiting("alice", ids[4], 10)).empty());
  EXPECT_TRUE(must(store.waiting("carol", 0, 10)).empty());

  // Only the addressee's own are removed.
  must(store.remove_waiting("bob", {ids[1]}));
  must(store.remove_waiting("alice", {ids[0], ids[2]}));
  must(store.remove_waiting("alice", {}));
  EXPECT_EQ(ids_of(this->all_waiting("alice")), (std::vector<int64_t>{ids[1], ids[3], ids[4]}));
  // Three remain, so a sixth fits under the maximum of 5 again.
  auto more = must(store.enqueue("alice", "bob", "six", 5));
  ASSERT_TRUE(more);

  // Ids keep growing after every envelope was taken: a reader that has seen an id never
  // misses a later envelope.
  must(store.remove_waiting("alice", {ids[1], ids[3], ids[4], *more}));
  EXPECT_TRUE(this->all_waiting("alice").empty());
  auto next = must(store.enqueue("alice", "bob", "sept", 5));
  ASSERT_TRUE(next);
  // The new id is above the last one even though the queue was emptied in between.
  EXPECT_GT(*next, *more);
}

// ---- guessing brakes, where a store keeps them for the instances that share it

TYPED_TEST_P(StoreContract, RateWindowsCountUpToTheBoundUntilTheyEnd) {
  // count_rate_event opens a window at its first event, ending 1000 later: 10 + 1000 = 1010.
  // Events are counted while the count is below up_to. The fourth, at time 50, is refused and the
  // count stays 3. INT64_MAX lifts the bound, and the count becomes 4.
  Store& store = this->store;
  // A store that answers false here has nothing shared to test, so the test is skipped.
  if (!store.keeps_rate_windows()) GTEST_SKIP() << "each instance keeps them in memory";
  auto count = [&](const char* key, Millis now, int64_t up_to) {
    return must(store.count_rate_event("brake", key, now, 1000, up_to));
  };
  EXPECT_EQ(must(store.rate_window("brake", "k", 0)).count, 0);
  for (int i = 1; i <= 3; ++i) {
    const auto c = count("k", 10 * i, 3);
    EXPECT_TRUE(c.counted) << i;
    EXPECT_EQ(c.window.count, i);
    EXPECT_EQ(c.window.ends, 1010) << "the window opens at its first event";
  }
  const auto full = count("k", 50, 3);
  EXPECT_FALSE(full.counted);
  EXPECT_EQ(full.window.count, 3);
  EXPECT_EQ(full.window.ends, 1010);
  EXPECT_TRUE(count("k", 60, INT64_MAX).counted) << "no bound asked";
  EXPECT_EQ(must(store.rate_window("brake", "k", 60)).count, 4);
  EXPECT_EQ(must(store.rate_window("other", "k", 60)).count, 0) << "brakes count apart";
  EXPECT_EQ(must(store.rate_window("brake", "j", 60)).count, 0) << "keys count apart";
  // Once it has ended, the next event opens a new window.
  EXPECT_EQ(must(store.rate_window("brake", "k", 1010)).count, 0);
  const auto again = count("k", 1010, 3);
  EXPECT_TRUE(again.counted);
  EXPECT_EQ(again.window.count, 1);
  EXPECT_EQ(again.window.ends, 2010);
}

// Eight threads try 5 events each, 40 in all, in one window bounded at 10. Exactly 10 must count,
// with no update lost and none past the bound.
TYPED_TEST_P(StoreContract, ConcurrentRateEventsStopAtTheBound) {
  Store& store = this->store;
  if (!store.keeps_rate_windows()) GTEST_SKIP() << "each instance keeps them in memory";
  std::atomic<int> counted{0};
  at_once(8, [&](int) {
    for (int i = 0; i < 5; ++i) {
      if (must(store.count_rate_event("brake", "k", 0, 1000, 10)).counted) counted.fetch_add(1);
    }
  });
  EXPECT_EQ(counted.load(), 10);
  EXPECT_EQ(must(store.rate_window("brake", "k", 0)).count, 10);
}

// A fresh store must answer ping without an error.
TYPED_TEST_P(StoreContract, PingAnswers) { must(this->store.ping()); }

// ---- many threads at once

TYPED_TEST_P(StoreContract, ConcurrentClaimsNeverGiveAPackageTwice) {
  // 16 threads claim 4 packages each, 64 claims for 40 packages. Each of k0 to k39 must go out
  // exactly once, and the other 24 claims get "last".
  Store& store = this->store;
  this->add({"alice"});
  std::vector<std::string> packages;
  for (int i = 0; i < 40; ++i) packages.push_back("k" + std::to_string(i));
  ASSERT_TRUE(must(store.publish_key_packages("alice", packages, "last", false, 200)));

  constexpr int kThreads = 16;
  constexpr int kClaims = 4;
  std::vector<std::vector<std::string>> taken(kThreads);
  at_once(kThreads, [&](int t) {
    for (int i = 0; i < kClaims; ++i) {
      // An empty claim is recorded as an empty name through value_or(Claimed{}), so it shows up as
      // a missing package rather than a crash.
      taken[t].push_back(must(store.claim_key_package("alice")).value_or(Claimed{}).key_package);
    }
  });
  std::multiset<std::string> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  for (const std::string& package : packages) EXPECT_EQ(all.count(package), 1u) << package;
  EXPECT_EQ(all.count("last"), kThreads * kClaims - packages.size());
}

// 30 envelopes are queued first under a maximum of 60. Then 64 attempts race: exactly 30 must
// succeed, the queue must hold 60, and every id answered must be in it.
TYPED_TEST_P(StoreContract, ConcurrentEnqueuesStopAtTheMaximum) {
  Store& store = this->store;
  this->add({"alice", "bob"});
  constexpr std::size_t kMax = 60;
  for (int i = 0; i < 30; ++i) this->keep("alice", "bob", "avant");

  constexpr int kThreads = 16;
  constexpr int kEach = 4;
  std::vector<std::vector<int64_t>> kept(kThreads);
  at_once(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      if (auto id = must(store.enqueue("alice", "bob", "pendant", kMax))) kept[t].push_back(*id);
    }
  });
  std::set<int64_t> ids;
  for (const auto& mine : kept) ids.insert(mine.begin(), mine.end());
  EXPECT_EQ(ids.size(), kMax - 30);
  const std::vector<Waiting> waiting = this->all_waiting("alice");
  EXPECT_EQ(waiting.size(), kMax);
  for (int64_t id : ids) EXPECT_NE(std::find_if(waiting.begin(), waiting.end(),
                                                [&](const Waiting& w) { return w.id == id; }),
                                   waiting.end());
}

// Eight sign-ups of the name zoe race. Exactly one wins, and the stored profile must be that
// winner's, told apart by the thread number in its display name.
TYPED_TEST_P(StoreContract, ConcurrentSignUpsOfOneNameGiveItOnce) {
  Store& store = this->store;
  constexpr int kThreads = 8;
  std::atomic<int> won{-1};
  std::atomic<int> winners{0};
  at_once(kThreads, [&](int t) {
    User zoe = person("zoe");
    zoe.profile.display_name = "Zoé " + std::to_string(t);
    if (must(store.add_user(zoe))) {
      winners.fetch_add(1);
      won.store(t);
    }
  });
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(must(store.user("zoe"))->profile.display_name, "Zoé " + std::to_string(won.load()));
}

// gtest checks this list against the TYPED_TEST_P definitions above, so a test added to the suite
// must also be named here.
REGISTER_TYPED_TEST_SUITE_P(StoreContract, AccountsRoundTripAndTheirNamesAreNeverGivenAgain,
                            ProfileChangesOnlyTheFieldsGiven,
                            AnUploadedPictureIsServedWhileItIsTheOneShown,
                            RecoveryReplacesThePasswordEndsTwoFactorAndEverySession,
                            DeletingAnAccountTakesEverythingOfItAndNamesWhoWasLinked,
                            ATwoFactorSetUpWaitsUntilEnabled,
                            CodesAreTakenOnceAndPausedAfterTooManyWrongOnes,
                            SessionsOpenTheirAccountUntilTheyExpire,
                            InvitationsAreAcceptedOrCrossed,
                            TheContactListShowsWhatItsOwnerSees,
                            UnlinkingDropsTheLinkAndTheEnvelopesBetweenBothWays,
                            BlocksGoOneWayAndKeepTheContact,
                            TheRelationFollowsEveryChangeEvenAtHand,
                            ClaimsTakeTheOldestPackageThenTheLastResortOne,
                            PublishingPastTheMaximumChangesNothing,
                            EnvelopesWaitInTheirOrderUpToTheMaximum,
                            RateWindowsCountUpToTheBoundUntilTheyEnd,
                            ConcurrentRateEventsStopAtTheBound, PingAnswers,
                            ConcurrentClaimsNeverGiveAPackageTwice,
                            ConcurrentEnqueuesStopAtTheMaximum,
                            ConcurrentSignUpsOfOneNameGiveItOnce);

}  // namespace store_testing
