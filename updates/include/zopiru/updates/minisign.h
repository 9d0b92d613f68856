// Minisign signatures over Ed25519, the form in which updates are signed.
//
// A public-key file: an untrusted comment line, then the base64 of the algorithm tag "Ed", the
// 8-byte key id and the 32-byte public key. A signature file: an untrusted comment line; the
// base64 of the tag, the key id and the 64-byte signature; "trusted comment: " and a text; the
// base64 of the 64-byte global signature, made over the signature and the trusted comment so
// that the comment cannot be changed. Tag "ED" signs the BLAKE2b-512 digest of the file (what
// current signers make), tag "Ed" the file itself (the legacy kind); both are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::updates {

inline constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // tag "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file (or its base64 line alone).
base::Expected<MinisignPublicKey, std::string> read_public_key(std::string_view text);
// The text of a signature file.
base::Expected<MinisignSignature, std::string> read_signature(std::string_view text);

// Checks `data` against `signature` made with `key`: the key ids first, then the signature
// over the data and the global signature over the signature and the trusted comment.
base::Expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature, base::ByteView data);

// The version that `trusted_comment` says the file was signed for: the value of its first
// tab-separated field that begins with "version:", or nullopt.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Everything an update's installation checks before it writes a byte: `pubkey_base64` (base64
// of a public-key file) and `signature_base64` (base64 of a signature file) are read, the
// data verified, and, when `require_signed_version`, the signed version must be `version`
// (as versions when both read as such, else as texts; leading "v" characters ignored).
base::Expected<void, std::string> verify_update(std::string_view pubkey_base64,
                                               std::string_view signature_base64,
                                               base::ByteView data, std::string_view version,
                                               bool require_signed_version);

}  // namespace zopiru::updates
