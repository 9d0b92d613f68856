// Messages with contacts: encrypting a text for the session chosen with a contact, and reading
// what a contact sent, an MLS message (type "m") or a Welcome that opens a session ("w").
//
// `receive` answers the ordinary troubles of a conversation with a result (a group it does
// not know, a message it can no longer read, a Welcome it cannot use), so that the page can
// ask the contact to resynchronise; it fails only on input that breaks the conversation's
// rules or on a fault of the store. A commit of the contact after which the session would not
// be the same two of them (another member, or a member under another signature key) is
// unreadable and changes nothing; a Welcome of a group joined before is one it cannot use. A
// text longer than `encrypt` takes is refused ("message trop long") once its secret is spent,
// and never kept: no client sends one, and kept it would weigh on every later showing of the
// conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "error.h"
#include "store.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

// The longest text `encrypt` takes, in bytes.
inline constexpr size_t kPlaintextMaxBytes = 49'152;

// The largest input `receive` decodes, in bytes. What a contact legitimately sends is far
// smaller: the relay carries envelopes of at most 64 KiB, the longest text makes a message of
// about 49 KiB, and a Welcome for two members is a few KiB. Anything bigger is refused before
// decoding so that what decoding costs stays bounded by this, whoever sent the bytes; the
// headroom leaves room for a relay that one day carries more.
inline constexpr size_t kMessageMaxBytes = size_t{1} << 20;

struct Sealed {
  base::Bytes data;            // an MLSMessage holding a PrivateMessage of the text
  std::optional<int64_t> kept;  // the history entry made of it, if any
};
// The text sealed for the session `find_session` picks.
Result<Sealed> encrypt(E2eStore& store, std::string_view peer, std::string_view plaintext);

struct Joined {
  bool key_changed;
};
struct Decrypted {
  base::Bytes plaintext;
};
struct UnknownSession {
  std::optional<base::Bytes> group;  // none for a Welcome that cannot be used
};
struct Unreadable {};
struct Ignored {};
using Received = std::variant<Joined, Decrypted, UnknownSession, Unreadable, Ignored>;

Result<Received> receive(E2eStore& store, std::string_view peer, std::string_view t,
                         const base::Bytes& data);

}  // namespace zopiru::e2e
