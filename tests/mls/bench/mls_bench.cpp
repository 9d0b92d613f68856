// The cost of protecting messages and of HPKE, each beside the floor of the primitives it
// cannot avoid, measured in the same run; prints the ratios after the table.
//
//   protect + unprotect of a 200-byte application message (signed, padded to 64, encoded as
//   an MLSMessage, decoded, decrypted, verified), signed with the private key's bytes and
//   with a key taken once
//     vs one Ed25519 signature + one verification + AES-128-GCM over the padded size + the
//     HKDF steps of one ratchet advance;
//   HPKE seal and open of a 32-byte secret vs two X25519 operations;
//   a key package vs its floor (group_bench.cpp, with the group operations' timings).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "mls/crypto.h"
#include "mls/framing.h"
#include "mls/hpke.h"
#include "mls/messages.h"
#include "mls/primitives.h"
#include "mls/secret_tree.h"
#include "mls/signature_key.h"
#include "skip_unless.h"

namespace {

using mls::Bytes;
namespace p = mls::primitives;

constexpr size_t kPayload = 200;
constexpr size_t kPadding = 64;

struct Group {
  Group() {
    mls::GroupContext ctx;
    ctx.group_id = Bytes(16, 0x67);
    ctx.epoch = 12;
    ctx.tree_hash = Bytes(32, 0x01);
    ctx.confirmed_transcript_hash = Bytes(32, 0x02);
    group_context = *mls::tls::encode(ctx);
    signer = *p::ed25519_generate();
  }
  Bytes group_context;
  p::KeyPair signer;
  mls::SecretBytes encryption_secret = mls::SecretBytes(32, 0x03);
  mls::SecretBytes sender_data_secret = mls::SecretBytes(32, 0x04);
};

using mls_bench::check;

// The sender signs as groups do, with its pair's key taken into OpenSSL once.
void BM_ProtectUnprotect(benchmark::State& state) {
  Group g;
  mls::SecretTree sender(g.encryption_secret, 2, {1000, 5000});
  mls::SecretTree receiver(g.encryption_secret, 2, {1000, 5000});
  const Bytes payload(kPayload, 0x61);
  const mls::SignatureKeyPair pair{g.signer.private_key, g.signer.public_key};
  for (auto _ : state) {
    mls::FramedContent content{Bytes(16, 0x67), 12, {mls::Sender::Member{1}}, {}, payload};
    auto key = pair.key();
    auto ac = mls::sign_content(mls::WireFormat::mls_private_message, std::move(content),
                                g.group_context, **key);
    auto msg = mls::protect_private(*ac, sender, g.sender_data_secret, kPadding);
    auto wire = mls::tls::encode(mls::MLSMessage{mls::ProtocolVersion::mls10, std::move(*msg)});

    auto decoded = mls::tls::decode<mls::MLSMessage>(*wire);
    auto in = mls::unprotect_private(std::get<mls::PrivateMessage>(decoded->body), receiver,
                                     g.sender_data_secret);
    bool ok = in && mls::verify_content(*in, g.group_context, g.signer.public_key);
    check(ok, state, "round trip failed");
    benchmark::DoNotOptimize(in);
  }
}

void BM_ProtectUnprotectFloor(benchmark::State& state) {
  Group g;
  // The sizes of the real message: the labelled content that is signed, and the padded
  // plaintext that is encrypted.
  mls::FramedContent content{Bytes(16, 0x67), 12, {mls::Sender::Member{1}}, {},
                             Bytes(kPayload, 0x61)};
  size_t tbs = 4 + mls::tls::encode(content)->size() + g.group_context.size();
  const Bytes signed_content(1 + 24 + mls::tls::varint_size(tbs) + tbs, 0x61);
  mls::SecretTree tree(g.encryption_secret, 2);
  auto ac = mls::sign_content(mls::WireFormat::mls_private_message, content, g.group_context,
                              g.signer.private_key);
  auto sample = mls::protect_private(*ac, tree, g.sender_data_secret, kPadding);
  const Bytes plaintext(sample->ciphertext.size() - p::kAeadTagSize, 0);

  const Bytes key(16, 1), nonce(12, 2), aad(40, 3);
  const mls::SecretBytes ratchet(32, 4);
  const Bytes info(2 + 1 + 14 + 1 + 4, 5);  // a KDFLabel of DeriveTreeSecret
  // One signature and nothing else: the key is taken before the loop, since taking a raw
  // private key derives its public half, a scalar multiplication of its own.
  auto signer = *p::Ed25519Key::from_private(g.signer.private_key);
  for (auto _ : state) {
    auto sig = signer.sign(signed_content);
    bool ok = sig && p::ed25519_verify(g.signer.public_key, signed_content, *sig);
    auto ct = p::aead_seal(key, nonce, aad, plaintext);
    auto k = p::hkdf_expand(ratchet, info, 16);
    auto n = p::hkdf_expand(ratchet, info, 12);
    auto s = p::hkdf_expand(ratchet, info, 32);
    check(ok && ct && k && n && s, state, "floor failed");
    benchmark::DoNotOptimize(ct);
  }
}

void BM_HpkeSeal(benchmark::State& state) {
  auto recipient = *mls::hpke::derive_key_pair(Bytes(32, 9));
  const mls::SecretBytes secret(32, 0x33);
  for (auto _ : state) {
    auto ct = mls::encrypt_with_label(recipient.public_key, "UpdatePathNode", Bytes(100, 1),
                                      secret);
    check(ct.has_value(), state, "seal failed");
    benchmark::DoNotOptimize(ct);
  }
}

void BM_HpkeOpen(benchmark::State& state) {
  auto recipient = *mls::hpke::derive_key_pair(Bytes(32, 9));
  const mls::SecretBytes secret(32, 0x33);
  auto ct = *mls::encrypt_with_label(recipient.public_key, "UpdatePathNode", Bytes(100, 1),
                                     secret);
  for (auto _ : state) {
    auto pt = mls::decrypt_with_label(recipient.private_key, "UpdatePathNode", Bytes(100, 1),
                                      ct.kem_output, ct.ciphertext);
    check(pt.has_value(), state, "open failed");
    benchmark::DoNotOptimize(pt);
  }
}

// Two exchanges and nothing else: the keys are taken into OpenSSL before the loop, since
// taking a raw private key is itself a scalar multiplication.
void BM_TwoX25519(benchmark::State& state) {
  auto a = *p::X25519Key::generate();
  auto b = *p::X25519Key::generate();
  for (auto _ : state) {
    auto s1 = a.shared(b.public_key());
    auto s2 = b.shared(a.public_key());
    check(s1 && s2, state, "X25519 failed");
    benchmark::DoNotOptimize(s2);
  }
}

BENCHMARK(BM_ProtectUnprotect);
BENCHMARK(BM_ProtectUnprotectFloor);
BENCHMARK(BM_HpkeSeal);
BENCHMARK(BM_HpkeOpen);
BENCHMARK(BM_TwoX25519);

// Prints the table as usual and keeps each benchmark's CPU time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* what, const char* measured, const char* floor, double target) {
    auto m = times_.find(measured);
    auto f = times_.find(floor);
    if (m == times_.end() || f == times_.end() || f->second <= 0) return;
    double ratio = m->second / f->second;
    std::printf("%-44s %6.3f  (target <= %.1f) %s\n", what, ratio, target,
                ratio <= target ? "ok" : "OVER");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_ratio("protect+unprotect / floor", "BM_ProtectUnprotect",
                       "BM_ProtectUnprotectFloor", 1.3);
  reporter.print_ratio("HPKE seal / two X25519", "BM_HpkeSeal", "BM_TwoX25519", 1.2);
  reporter.print_ratio("HPKE open / two X25519", "BM_HpkeOpen", "BM_TwoX25519", 1.2);
  reporter.print_ratio("key package / floor", "BM_KeyPackage", "BM_KeyPackageFloor", 1.5);
  benchmark::Shutdown();
  return 0;
}
