/*
 * Parses minisign public key and signature files and checks update bytes against them with Ed25519
 * through OpenSSL. verify_update is the whole path. It decodes the base64 strings carried by
 * settings into file text. read_public_key and read_signature then turn that text into fixed-size
 * arrays. verify checks the signature over the data, or over its BLAKE2b-512 digest for prehashed
 * signatures, and then the global signature over that signature plus the trusted comment. Only
 * after both pass, and only when asked, is the version named in the trusted comment compared with
 * the announced one.
 */
#include "zopiru/updates/minisign.h"

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include "zopiru/base/base64.h"
#include "zopiru/base/openssl_handles.h"
#include "zopiru/base/utf8.h"
#include "zopiru/updates/version.h"

namespace zopiru::updates {

namespace {

// Only the prefix of the untrusted comment line is checked; its text is never used, because
// nothing signs it.
constexpr std::string_view kUntrusted = "untrusted comment:";
// The prefix includes its trailing space, so cutting kTrusted.size() characters leaves just the
// comment text.
constexpr std::string_view kTrusted = "trusted comment: ";

base::Unexpected<std::string> bad_encoding() { return base::unexpected(std::string(kBadEncoding)); }

// The lines of a file, without their line breaks ("\n" or "\r\n") and without the empty lines
// that may end it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    // find gives npos for a last line with no break, and min clamps it to the end so that line is
    // still taken. For example, "a\nb" yields "a" and "b".
    const size_t end = std::min(text.find('\n', start), text.size());
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // When end is the text size, start moves past it and the loop stops.
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A base64 line of exactly `size` bytes, tag included where there is one.
std::optional<base::Bytes> line_bytes(std::string_view line, size_t size) {
  // from_base64 failures and wrong sizes both become nullopt, so a callee never indexes a short
  // buffer.
  auto bytes = base::from_base64(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

template <size_t N>
void copy_to(std::array<uint8_t, N>& out, const base::Bytes& from, size_t at) {
  // The caller must ensure that at + N is no more than from.size(); the callers rely on line_bytes
  // having checked the exact size.
  std::copy(from.begin() + static_cast<long>(at), from.begin() + static_cast<long>(at + N), out.begin());
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& signature,
                    base::ByteView message) {
  // Ed25519 takes no separate digest, hence the null digest in DigestVerifyInit and the one-shot
  // EVP_DigestVerify. A handle that failed to allocate makes the result false.
  base::openssl::Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  base::openssl::MdCtx ctx(EVP_MD_CTX_new());
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Base64 of a file's text, as configurations and manifests carry key and signature files.
base::Expected<std::string, std::string> file_text(std::string_view base64, std::string_view what) {
  // `what` names the file in both messages, such as "public key" or "signature".
  auto bytes = base::from_base64(base64);
  if (!bytes) return base::unexpected("invalid base64 in the " + std::string(what));
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) {
    return base::unexpected("invalid UTF-8 in the decoded " + std::string(what) +
                           ": expected the contents of a minisign " + std::string(what) +
                           " file as a base64 string");
  }
  return text;
}

}  // namespace

base::Expected<MinisignPublicKey, std::string> read_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view line;
  // A key file is either the bare base64 line or an untrusted comment followed by it. Trailing
  // empty lines were already dropped, so "comment\nkey\n\n" counts as two lines, while three
  // non-empty lines are rejected.
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    line = lines[1];
  } else {
    return bad_encoding();
  }
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  const auto bytes = line_bytes(line, 2 + 8 + 32);
  if (!bytes) return bad_encoding();
  // Keys accept only the "Ed" tag; the prehashed "ED" tag is accepted only on signatures.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return base::unexpected(std::string(kUnsupportedAlgorithm));
  MinisignPublicKey key;
  copy_to(key.key_id, *bytes, 2);
  copy_to(key.key, *bytes, 10);
  return key;
}

base::Expected<MinisignSignature, std::string> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The layout is: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return bad_encoding();
  }
  // 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature. The global signature line
  // has no tag.
  const auto bytes = line_bytes(lines[1], 2 + 8 + 64);
  const auto global = line_bytes(lines[3], 64);
  if (!bytes || !global) return bad_encoding();
  MinisignSignature s;
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return base::unexpected(std::string(kUnsupportedAlgorithm));
  }
  // "ED" means the signature covers the BLAKE2b-512 digest of the data rather than the data
  // itself.
  s.prehashed = (*bytes)[1] == 'D';
  copy_to(s.key_id, *bytes, 2);
  copy_to(s.signature, *bytes, 10);
  s.trusted_comment = lines[2].substr(kTrusted.size());
  copy_to(s.global_signature, *global, 0);
  return s;
}

base::Expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature, base::ByteView data) {
  // A signature from a different key id is reported as such, before any cryptography runs.
  if (key.key_id != signature.key_id) return base::unexpected(std::string(kOtherKey));
  std::array<uint8_t, 64> digest{};
  base::ByteView message = data;
  if (signature.prehashed) {
    unsigned int size = 0;
    // BLAKE2b-512 must yield exactly 64 bytes to fill the digest that is then verified.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
        size != digest.size()) {
      return base::unexpected(std::string(kVerificationFailed));
    }
    message = digest;
  }
  if (!ed25519_verify(key.key, signature.signature, message)) {
    return base::unexpected(std::string(kVerificationFailed));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. Any change
  // to the comment, including its version field, therefore fails here.
  base::Bytes global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global)) {
    return base::unexpected(std::string(kVerificationFailed));
  }
  return {};
}

// The trusted comment is read as tab-separated fields, and the first field starting with
// "version:" wins. For example, "timestamp:1\tversion:v1.2.0\tfile:x" gives "v1.2.0". An empty
// comment or a comment without that field gives nullopt.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  size_t start = 0;
  for (;;) {
    const size_t tab = std::min(trusted_comment.find('\t', start), trusted_comment.size());
    const auto field = trusted_comment.substr(start, tab - start);
    if (field.starts_with(kField)) return field.substr(kField.size());
    if (tab == trusted_comment.size()) return std::nullopt;
    start = tab + 1;
  }
}

base::Expected<void, std::string> verify_update(std::string_view pubkey_base64,
                                               std::string_view signature_base64,
                                               base::ByteView data, std::string_view version,
                                               bool require_signed_version) {
  // Each step returns its error as soon as it fails, so the signature is never read if the key is
  // bad.
  ZOPIRU_TRY_ASSIGN(const auto key_text, file_text(pubkey_base64, "public key"));
  ZOPIRU_TRY_ASSIGN(const auto key, read_public_key(key_text));
  ZOPIRU_TRY_ASSIGN(const auto signature_text, file_text(signature_base64, "signature"));
  ZOPIRU_TRY_ASSIGN(const auto signature, read_signature(signature_text));
  ZOPIRU_TRY(verify(key, signature, data));
  // The version check runs only after verify passed, so the trusted comment it reads is one the
  // key signed.
  if (!require_signed_version) return {};

  const auto field = signed_version(signature.trusted_comment);
  if (!field) return base::unexpected(std::string(kUnsignedVersion));
  // strip_v removes every leading 'v', so "v1.2.0" and "1.2.0" match.
  const auto signed_text = strip_v(*field);
  const auto offered_text = strip_v(version);
  const auto signed_as = parse_version(signed_text);
  const auto offered_as = parse_version(offered_text);
  // When both sides parse, Version ordering decides, and it includes build metadata, so "1.2.0+a"
  // and "1.2.0+b" differ. If either side fails to parse, the stripped texts must be identical.
  const bool same = signed_as && offered_as ? *signed_as == *offered_as : signed_text == offered_text;
  if (!same) {
    return base::unexpected("The update was signed for version " + std::string(signed_text) +
                           " but the update endpoint announced version " +
                           std::string(offered_text) +
                           ". The endpoint response may have been tampered with to force "
                           "installing a different release.");
  }
  return {};
}

}  // namespace zopiru::updates
