// `receive` on a prepared store: alice has sessions with bob and carl. The first byte picks
// the envelope type, the contact and either a genuine message to damage (a message of each
// session, a Welcome, a commit) or raw bytes; the rest damages it (offset and xor, three bytes
// each) or is the raw data. Every call answers one of the five result kinds or an error text.
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mls/group.h"
#include "profile.h"
#include "sessions.h"
#include "store.h"
#include "temp_dir.h"
#include "zopiru/base/base64.h"
#include "zopiru/e2e.h"

namespace {

namespace fs = std::filesystem;
using zopiru::e2e::E2eState;
using zopiru::e2e::Json;
namespace base = zopiru::base;

Json must(E2eState& state, std::string_view cmd, const Json& args) {
  auto r = zopiru::e2e::handle(state, cmd, args);
  if (!r) abort();
  return *r;
}

std::string encrypt(E2eState& from, const std::string& to, const std::string& text) {
  return must(from, "encrypt", {{"peer", to}, {"plaintext", text}})["data"];
}

struct Prepared {
  fs::path dir;
  E2eState alice{dir / "a"}, bob{dir / "b"}, carl{dir / "c"};
  std::vector<base::Bytes> templates;

  explicit Prepared(fs::path d) : dir(std::move(d)) {
    must(alice, "open", {{"username", "alice"}});
    must(bob, "open", {{"username", "bob"}});
    must(carl, "open", {{"username", "carl"}});
    for (E2eState* contact : {&bob, &carl}) {
      Json kp = must(alice, "key_packages", {{"count", 1}});
      Json started = must(*contact, "start", {{"peer", "alice"}, {"key_package", kp["key_packages"][0]}});
      must(alice, "receive", {{"peer", contact->store->username}, {"t", "w"}, {"data", started["welcome"]}});
    }
    add(encrypt(bob, "alice", "bonjour"));
    Json kp = must(alice, "key_packages", {{"count", 1}});
    add(must(bob, "start", {{"peer", "alice"}, {"key_package", kp["key_packages"][0]}})["welcome"]);
    add(commit());
    add(encrypt(carl, "alice", "salut"));
  }

  void add(const std::string& base64) { templates.push_back(*base::from_base64(base64)); }

  std::string commit() {
    zopiru::e2e::E2eStore& store = *bob.store;
    auto id = zopiru::e2e::find_session(store, "alice");
    auto group = mls::Group::load(store.storage, **id);
    mls::CommitOptions options;
    options.force_path = true;
    auto out = group->commit(store.storage, store.signer, options);
    if (!out || !group->merge_pending_commit(store.storage)) abort();
    return base::to_base64(*mls::tls::encode(out->commit));
  }
};

Prepared& prepared() {
  static zopiru::testing::TempDir folder;
  static Prepared* p = new Prepared(folder.path());
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Prepared& p = prepared();
  static const std::array<const char*, 4> kTypes = {"m", "w", "x", ""};
  const std::string t = kTypes[data[0] & 3];
  const std::string peer = (data[0] & 4) ? "carl" : "bob";
  const size_t pick = (data[0] >> 3) & 7;

  base::Bytes bytes;
  if (pick < p.templates.size()) {
    bytes = p.templates[pick];
    for (size_t i = 1; i + 2 < size && !bytes.empty(); i += 3) {
      bytes[(size_t{data[i]} << 8 | data[i + 1]) % bytes.size()] ^= data[i + 2];
    }
  } else {
    bytes.assign(data + 1, data + size);
  }

  auto answer = zopiru::e2e::handle(
      p.alice, "receive", {{"peer", peer}, {"t", t}, {"data", base::to_base64(bytes)}});
  if (answer) {
    const Json& kind = (*answer)["kind"];
    static const std::array<const char*, 5> kKinds = {"joined", "message", "unknown_session",
                                                      "unreadable", "ignored"};
    bool known = false;
    for (const char* k : kKinds) known = known || kind == k;
    if (!known) abort();
  } else if (answer.error().empty()) {
    abort();
  }
  return 0;
}
