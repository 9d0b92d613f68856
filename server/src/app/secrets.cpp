/*
 * Hashes and checks passwords and recovery phrases with scrypt, and makes and digests session
 * tokens. composed first normalizes a secret to Unicode NFC, so the same text typed with
 * precomposed or combining characters yields the same key. derive then turns it, with a fresh
 * 16-byte salt, into a 32-byte key. hash_secret writes cost, salt and key into one "$"-separated
 * record, which verify_secret parses back and recomputes. verify_nothing spends that same work on
 * a decoy record and always returns false, and token_digest gives the SHA-256 hex that sessions
 * are looked up by.
 */
#include "zopiru/server/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <span>
#include <charconv>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "zopiru/base/base64.h"
#include "zopiru/base/hex.h"
#include "zopiru/base/random.h"

namespace zopiru::server {
namespace secrets_detail {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

using WideSecret = std::vector<UChar, base::ZeroizingAllocator<UChar>>;

std::optional<WideSecret> to_utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // This call only measures the length; ICU reports a buffer overflow here, which is expected and
  // not taken as a failure.
  u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  WideSecret wide(static_cast<std::size_t>(units) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &units, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  wide.resize(static_cast<std::size_t>(units));
  return wide;
}

// An empty text, a sign, trailing characters or a value beyond uint64 all give nullopt: "16384"
// gives 16384, while "16384x" gives nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool derive(std::string_view secret, base::ByteView salt, const ScryptCost& cost,
            std::span<uint8_t> key) {
  auto normal = composed(secret);
  if (!normal) return false;
  // What scrypt takes (128·r·(N + p + 2) bytes) and a margin for OpenSSL's own.
  const uint64_t memory = 128 * cost.r * (cost.n + cost.p + 2) + (1u << 20);
  return EVP_PBE_scrypt(normal->data(), normal->size(), salt.data(), salt.size(), cost.n, cost.r,
                        cost.p, memory, key.data(), key.size()) == 1;
}

}  // namespace secrets_detail

bool usable_cost(const ScryptCost& cost) {
  // n & (n - 1) is zero only for powers of two, so 16384 passes and 16000 fails. The upper bounds
  // cap the memory and time a record read back from storage can demand.
  const bool power_of_two = cost.n >= 2 && (cost.n & (cost.n - 1)) == 0;
  return power_of_two && cost.n <= (1u << 20) && cost.r >= 1 && cost.r <= 32 && cost.p >= 1 &&
         cost.p <= 16;
}

std::optional<base::SecretString> composed(std::string_view secret) {
  auto wide = secrets_detail::to_utf16(secret);
  if (!wide) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  // Composition never lengthens a text by more than a few times; ask again with the size it
  // names should it do so.
  secrets_detail::WideSecret normal(wide->size() * 3 + 16);
  int32_t length = unorm2_normalize(nfc, wide->data(), static_cast<int32_t>(wide->size()),
                                    normal.data(), static_cast<int32_t>(normal.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // After an overflow, length holds the size actually needed, and one unit is added for the
    // terminator.
    normal.assign(static_cast<std::size_t>(length) + 1, 0);
    status = U_ZERO_ERROR;
    length = unorm2_normalize(nfc, wide->data(), static_cast<int32_t>(wide->size()),
                              normal.data(), static_cast<int32_t>(normal.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Each UTF-16 unit makes at most three UTF-8 bytes; the string is cut to the count actually
  // written.
  base::SecretString out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, normal.data(), length,
              &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

base::Expected<std::string, std::string> hash_secret(std::string_view secret,
                                                     const ScryptCost& cost) {
  // The cost is checked before any random bytes are drawn or any key is derived.
  if (!usable_cost(cost)) return base::unexpected(std::string("scrypt cost out of range"));
  std::array<uint8_t, secrets_detail::kSaltBytes> salt{};
  ZOPIRU_TRY(base::random_fill(salt));
  base::SecretBytes key(secrets_detail::kKeyBytes);
  if (!secrets_detail::derive(secret, salt, cost, key)) {
    return base::unexpected(std::string("scrypt failed"));
  }
  // The record has the form "scrypt$N$r$p$salt$key", with salt and key in base64.
  return "scrypt$" + std::to_string(cost.n) + "$" + std::to_string(cost.r) + "$" +
         std::to_string(cost.p) + "$" + base::to_base64(salt) + "$" + base::to_base64(key);
}

bool verify_secret(std::string_view secret, std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splitting stops after at most seven pieces, so a record with extra "$" fields fails the count
  // of six below.
  while (parts.size() <= 6) {
    const std::size_t end = stored.find('$', start);
    if (end == std::string_view::npos) {
      parts.push_back(stored.substr(start));
      break;
    }
    parts.push_back(stored.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  auto n = secrets_detail::decimal(parts[1]);
  auto r = secrets_detail::decimal(parts[2]);
  auto p = secrets_detail::decimal(parts[3]);
  auto salt = base::from_base64(parts[4]);
  auto expected = base::from_base64(parts[5]);
  // The stored key must be 32 bytes, so the comparison below reads equal lengths; a salt of any
  // decodable length is accepted.
  if (!n || !r || !p || !salt || !expected || expected->size() != secrets_detail::kKeyBytes) {
    return false;
  }
  const ScryptCost cost{*n, *r, *p};
  // Costs read from a record meet the same bounds as new ones before scrypt runs.
  if (!usable_cost(cost)) return false;
  base::SecretBytes key(secrets_detail::kKeyBytes);
  if (!secrets_detail::derive(secret, *salt, cost, key)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(key.data(), expected->data(), key.size()) == 0;
}

bool verify_nothing(std::string_view secret, const ScryptCost& cost) {
  static std::mutex guard;
  // One decoy per cost triple, made on first use while the lock is held and reused after that.
  static std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> decoys;
  std::string decoy;
  {
    std::lock_guard lock(guard);
    auto& made = decoys[{cost.n, cost.r, cost.p}];
    if (made.empty()) {
      std::array<uint8_t, 16> random{};
      if (base::random_fill(random)) {
        // The decoy hashes a random hex string, so the secret is checked against a record no
        // account owns.
        if (auto hash = hash_secret(base::to_hex(random), cost)) made = *hash;
      }
    }
    decoy = made;
  }
  // Without a decoy (the random source failed), the same work on a fixed record.
  if (decoy.empty()) {
    decoy = "scrypt$" + std::to_string(cost.n) + "$" + std::to_string(cost.r) + "$" +
            std::to_string(cost.p) + "$AAAAAAAAAAAAAAAAAAAAAA==$" +
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  }
  (void)verify_secret(secret, decoy);
  // The answer is false whatever verify_secret found.
  return false;
}

base::Expected<std::string, std::string> new_token() {
  base::SecretBytes bytes(32);
  ZOPIRU_TRY(base::random_fill(bytes));
  std::string text = base::to_base64(bytes);
  // These swaps make the token base64url: 32 bytes give 44 characters, and dropping the one "="
  // leaves 43.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string token_digest(std::string_view token) {
  std::array<uint8_t, 32> digest{};
  unsigned int size = 0;
  // Sessions are looked up by this hex digest, not by the token itself.
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return base::to_hex(digest);
}

bool same_text(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; equal ones are compared in time that does not depend on where
  // they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zopiru::server
