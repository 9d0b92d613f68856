// The operations on sessions with contacts: key packages, sessions, messages, contacts' keys
// and identity rotation. `dispatch` checks their arguments and shapes their results; the
// operations themselves live in sessions.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "store.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

struct KeyPackages {
  std::vector<base::Bytes> key_packages;       // in the order made
  std::optional<base::Bytes> last_resort;      // when one was asked for
};

struct Started {
  bool key_changed;
  base::Bytes welcome;
};

// What `receive` made of an incoming message.
struct Joined {
  bool key_changed;
};
struct Decrypted {
  base::Bytes plaintext;
};
struct UnknownSession {
  std::optional<base::Bytes> group;
};
struct Unreadable {};
struct Ignored {};
using Received = std::variant<Joined, Decrypted, UnknownSession, Unreadable, Ignored>;

Result<KeyPackages> key_packages(E2eStore& store, uint64_t count, bool last_resort);
Result<bool> has_session(E2eStore& store, std::string_view peer);
Result<Started> start(E2eStore& store, std::string_view peer, const base::Bytes& key_package);
Result<base::Bytes> encrypt(E2eStore& store, std::string_view peer, std::string_view plaintext);
Result<Received> receive(E2eStore& store, std::string_view peer, std::string_view t,
                         const base::Bytes& data);
Result<void> reset(E2eStore& store, std::string_view peer);
Result<void> reset_group(E2eStore& store, std::string_view peer, const base::Bytes& group_id);
// The user names whose sessions were reset; the store holds the new key pair afterwards.
Result<std::vector<std::string>> rotate(E2eStore& store);
// The contact's fingerprint, or nullopt when no key is recorded for them.
Result<std::optional<std::string>> peer_fingerprint(E2eStore& store, std::string_view peer);

}  // namespace zopiru::e2e
