// A session is the two of them and nobody else: this account and the contact, one leaf each,
// each under the key it had when the session began. A contact's client decides what its
// Welcomes and commits hold, so both are held to that before anything of them is kept.
#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "mls/group.h"

namespace zopiru::e2e {

// The member who is `peer` when `members` are exactly two, one of them named `own` and the
// other `peer`; nullptr for any other group. Fails when a member's name cannot be read
// (`credential_username`'s errors).
Result<const mls::MemberInfo*> the_contact(const std::vector<mls::MemberInfo>& members,
                                           std::string_view own, std::string_view peer);

// Whether `commit`, from `peer`, leaves the group of `before` (its members now) the same two of
// them: it may renew leaves (its sender's path, updates) and nothing else. Any other proposal (a
// member added or removed, an external join, a re-init, a pre-shared key, new group settings), a
// member of another name, or a renewed leaf with another signature key is refused. The keys stay
// those the session was set up with, which are the ones the fingerprints show: a genuine client
// takes a new key only by rotating, and that starts new sessions.
bool keeps_the_two_of_us(const mls::StagedCommit& commit,
                         const std::vector<mls::MemberInfo>& before, std::string_view own,
                         std::string_view peer);

}  // namespace zopiru::e2e
