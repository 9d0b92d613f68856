// The contacts' identity keys, kept on trust on first use: the first key seen for a contact
// is recorded; another one later replaces it and is reported, never refused. And the user
// name that a member's credential carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "mls/messages.h"
#include "store.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

// Records `key` as `peer`'s key; true when another key was recorded for them before. A new
// key is stamped with the time it was first seen; the same key again writes nothing.
Result<bool> record_peer_key(E2eStore& store, std::string_view peer, base::ByteView key);

// The fingerprint of the key recorded for `peer`, or nullopt when none is.
Result<std::optional<std::string>> peer_fingerprint(E2eStore& store, std::string_view peer);

// The user name of a basic credential: composite "identité" for any other kind of
// credential, "identité illisible" when the name is not UTF-8.
Result<std::string> credential_username(const mls::Credential& credential);

}  // namespace zopiru::e2e
