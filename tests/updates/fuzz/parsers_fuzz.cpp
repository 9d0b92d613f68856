// The updater's readers of what a release server sends, given arbitrary bytes: the first byte
// chooses the reader, the rest is its input. Beyond not crashing, each keeps its word: a
// version reads back from its text as itself and orders consistently; a manifest offers only
// http and https addresses; an archive never gives more than deflate can make of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zopiru/base/base64.h"
#include "zopiru/updates/installer.h"
#include "zopiru/updates/manifest.h"
#include "zopiru/updates/minisign.h"
#include "zopiru/updates/version.h"

namespace {

using namespace zopiru::updates;

// A public-key file of the real minisign program, whose key signed the seeds' signature over
// kSigned.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 6DBE231E3864FA0\n"
    "RWSgT4bjMeLbBjXsxsLjWV4yesc+4d0MVlbvIbSY3azGS5E/ShjWNMHM\n";
constexpr std::string_view kSigned = "new version";

void version_pair(std::string_view input) {
  const size_t cut = std::min(input.find('\n'), input.size());
  const auto first = input.substr(0, cut);
  const auto a = parse_version(first);
  if (a) {
    const auto again = parse_version(a->text());
    if (!again || *again != *a || a->text() != first) abort();
  }
  if (cut == input.size()) return;
  const auto b = parse_version(input.substr(cut + 1));
  if (!a || !b) return;
  const auto ab = *a <=> *b, ba = *b <=> *a;
  if ((ab < 0) != (ba > 0) || (ab == 0) != (a->text() == b->text())) abort();
}

void manifest(std::string_view input) {
  const auto m = parse_manifest(input);
  if (!m) return;
  if (!parse_version(m->version.text())) abort();
  if (!m->platforms) {
    if (!check_download_url(m->everywhere.url)) abort();
    return;
  }
  for (const auto& [key, download] : *m->platforms) {
    if (!check_download_url(download.url)) abort();
  }
}

// The way an update carries a signature: base64 of the file, checked with the signed version.
void signature(std::string_view input) {
  using zopiru::base::to_base64, zopiru::base::view;
  (void)verify_update(to_base64(view(kPublicKey)), to_base64(view(input)), view(kSigned), "0.4.0",
                      true);
}

void public_key(std::string_view input) { (void)read_public_key(input); }

void package(std::string_view input) {
  for (const auto copy : {InstallerKind::None, InstallerKind::Deb}) {
    const auto unpacked = unpack_installer(std::string(input), copy);
    if (unpacked && unpacked->bytes.size() > input.size() * 1032) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: manifest(input); break;
    case 1: signature(input); break;
    case 2: public_key(input); break;
    case 3: version_pair(input); break;
    case 4: package(input); break;
  }
  return 0;
}
