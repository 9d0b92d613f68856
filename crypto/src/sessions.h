// Sessions with contacts: two-member MLS groups recorded in `zopiru_sessions` under the
// contact's user name. Several may exist with one contact (both sides may start one at once);
// `find_session` picks the same one on both ends.
//
// Each operation that changes something runs under the file's write lock (`WriteTransaction`) and
// is all or nothing: a failure leaves the groups, the rows and the contacts' keys as they were.
#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "mls/group.h"
#include "store.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

// The session to use with `peer`: those created by the side whose user name is the smaller
// (byte-wise) first, then the newest, then the larger group id. Both ends choose alike.
Result<std::optional<base::Bytes>> find_session(E2eStore& store, std::string_view peer);
Result<bool> has_session(E2eStore& store, std::string_view peer);

// The stored group: "groupe introuvable" when there is none, composite "lecture du groupe"
// when it cannot be read.
Result<mls::Group> load_group(E2eStore& store, base::ByteView group_id);

struct Started {
  bool key_changed;
  base::Bytes welcome;  // an MLSMessage
};

// Opens a session with `peer` from a key package they published: a new group with the
// contact added, its row, the contact's key recorded; answers the Welcome for the contact.
Result<Started> start(E2eStore& store, std::string_view peer, const base::Bytes& key_package);

// Forgets every session with `peer` (their groups' states and their rows).
Result<void> reset(E2eStore& store, std::string_view peer);
// Forgets one session, only when it is `peer`'s; any other group id is left alone.
Result<void> reset_group(E2eStore& store, std::string_view peer, const base::Bytes& group_id);

// The session row of a group joined from `peer`'s Welcome; a row already there is kept.
base::sqlite::Result<void> record_joined_session(E2eStore& store, base::ByteView group_id,
                                                  std::string_view peer);
// The contact whose session a group is, or nullopt when no row names it.
base::sqlite::Result<std::optional<std::string>> session_peer(E2eStore& store,
                                                              base::ByteView group_id);
// Drops a group's row and its state (whose deletion may fail without consequence: a state
// without a row is never used).
base::sqlite::Result<void> forget_session(E2eStore& store, base::ByteView group_id);

}  // namespace zopiru::e2e
