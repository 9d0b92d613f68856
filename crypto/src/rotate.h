// Replacing the account's identity key on demand. Every session was set up under the old key,
// so rotation forgets them all first.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "store.h"

namespace zopiru::e2e {

// Resets every contact with a session, then makes, stores and records a new key pair and
// drops the old one, all in one transaction; the store then signs with the new pair.
// Answers the contacts whose sessions were reset, in the order the database gave them.
Result<std::vector<std::string>> rotate(E2eStore& store);

}  // namespace zopiru::e2e
