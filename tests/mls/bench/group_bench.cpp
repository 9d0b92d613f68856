// The group layer's costs, in the same run as mls_bench.cpp's (whose main prints the ratios):
//
//   building one key package (storage excluded) vs its floor: two X25519 key generations
//   and two Ed25519 signatures over contents of the same sizes;
//   create + add one member + Welcome, joining from that Welcome, and an application message
//   round trip (sent by one member, read by the other), each with both members' storage in
//   database files on disk, as the application keeps them.
#include <benchmark/benchmark.h>

#include <string>

#include "mls/group.h"
#include "mls/primitives.h"
#include "settings.h"
#include "temp_dir.h"
#include "zopiru/mls_sqlite/storage.h"
#include "skip_unless.h"

namespace {

using mls::Bytes;
using group_testing::profile;
using zopiru::mls_sqlite::SqliteStorage;
namespace p = mls::primitives;
namespace sqlite = zopiru::base::sqlite;

using mls_bench::check;

// A database file in a scratch folder, removed with it.
class ScratchDb {
 public:
  SqliteStorage open(const std::string& name) const {
    auto db = sqlite::Db::open((dir_.path() / name).string(), sqlite::OpenMode::create);
    (void)db->exec("PRAGMA journal_mode = DELETE");
    return *SqliteStorage::open(std::move(db).value());
  }

 private:
  zopiru::testing::TempDir dir_;
};

struct Identity {
  explicit Identity(std::string_view name) {
    auto made = *p::ed25519_generate();
    signer = {std::move(made.private_key), std::move(made.public_key)};
    credential = {mls::Credential::Basic{Bytes(name.begin(), name.end())}};
  }
  mls::SignatureKeyPair signer;
  mls::Credential credential;
};

mls::KeyPackageOptions package_options() { return group_testing::key_package_options(false); }

void BM_KeyPackage(benchmark::State& state) {
  Identity alice("alice");
  for (auto _ : state) {
    auto kp = mls::build_key_package(alice.credential, alice.signer, package_options());
    check(kp.has_value(), state, "build failed");
    benchmark::DoNotOptimize(kp);
  }
}

void BM_KeyPackageFloor(benchmark::State& state) {
  Identity alice("alice");
  auto sample = *mls::build_key_package(alice.credential, alice.signer, package_options());
  // SignWithLabel signs SignContent: the label and the to-be-signed bytes behind size headers.
  const Bytes leaf(*mls::leaf_node_tbs(sample.key_package.leaf_node, {}, 0));
  const Bytes package(*mls::key_package_tbs(sample.key_package));
  const Bytes leaf_content(1 + 19 + 2 + leaf.size(), 0x61);
  const Bytes package_content(1 + 21 + 2 + package.size(), 0x62);
  // Two signatures and nothing else: the key is taken before the loop, as the signer's pair
  // keeps it taken.
  const auto signer = *p::Ed25519Key::from_private(alice.signer.private_key);
  for (auto _ : state) {
    auto k1 = p::x25519_generate();
    auto k2 = p::x25519_generate();
    auto s1 = signer.sign(leaf_content);
    auto s2 = signer.sign(package_content);
    check(k1 && k2 && s1 && s2, state, "floor failed");
    benchmark::DoNotOptimize(s2);
  }
}

// Two members, each with a database file, and the invitation of the second by the first.
struct TwoMembers {
  ScratchDb files;  // made first, removed last
  SqliteStorage alice_store = files.open("alice.sqlite");
  SqliteStorage bob_store = files.open("bob.sqlite");
  Identity alice{"alice"}, bob{"bob"};

  mls::KeyPackage bobs_key_package() {
    return mls::create_key_package(bob_store, bob.credential, bob.signer, package_options())
        ->key_package;
  }

  // Alice's new group with bob added, and its Welcome.
  std::pair<mls::Result<mls::Group>, mls::Result<mls::CommitOutput>> invite(
      const mls::KeyPackage& kp) {
    auto group = mls::Group::create(alice_store, profile(), alice.credential, alice.signer);
    if (!group) return {std::move(group), mls::fail(mls::ErrorKind::InvalidValue)};
    auto out = group->add_members(alice_store, alice.signer, std::vector{kp});
    if (out && !group->merge_pending_commit(alice_store)) out = mls::fail(mls::ErrorKind::StorageError);
    return {std::move(group), std::move(out)};
  }

  mls::Result<mls::Group> join(const mls::MLSMessage& welcome) {
    ZOPIRU_TRY_ASSIGN(auto staged, mls::Group::stage_welcome(bob_store, profile(),
                                                             std::get<mls::Welcome>(welcome.body)));
    return std::move(staged).into_group(bob_store);
  }
};

void BM_CreateAddWelcome(benchmark::State& state) {
  TwoMembers m;
  for (auto _ : state) {
    state.PauseTiming();
    mls::KeyPackage kp = m.bobs_key_package();
    state.ResumeTiming();
    auto [group, out] = m.invite(kp);
    check(out && out->welcome && mls::tls::encode(*out->welcome), state, "create + add failed");
  }
}

void BM_JoinFromWelcome(benchmark::State& state) {
  TwoMembers m;
  for (auto _ : state) {
    state.PauseTiming();
    auto [group, out] = m.invite(m.bobs_key_package());
    Bytes wire = *mls::tls::encode(*out->welcome);
    state.ResumeTiming();
    auto message = mls::tls::decode<mls::MLSMessage>(wire);
    check(message && m.join(*message), state, "join failed");
  }
}

void BM_MessageRoundTrip(benchmark::State& state) {
  TwoMembers m;
  auto [a, out] = m.invite(m.bobs_key_package());
  auto b = m.join(*out->welcome);
  const Bytes text(200, 'a');
  for (auto _ : state) {
    auto sent = a->create_message(m.alice_store, m.alice.signer, text);
    auto wire = mls::tls::encode(*sent);
    auto received = mls::tls::decode<mls::MLSMessage>(*wire);
    auto read = b->process_message(m.bob_store, *received);
    check(read && std::holds_alternative<mls::ApplicationData>(read->content), state,
          "round trip failed");
  }
}

BENCHMARK(BM_KeyPackage);
BENCHMARK(BM_KeyPackageFloor);
BENCHMARK(BM_CreateAddWelcome)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinFromWelcome)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
