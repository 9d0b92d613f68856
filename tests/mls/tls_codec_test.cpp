// The codec's size headers, its refusals of malformed input, and the structures whose layout
// depends on an enclosing value.
#include "mls/tls_codec.h"

#include <gtest/gtest.h>

#include "mls/messages.h"
#include "hex.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
namespace tls = mls::tls;

using mls_testing::hex;

TEST(TlsCodec, SizeHeadersUseTheirMinimalForm) {
  struct Case {
    uint64_t n;
    const char* header;
  } cases[] = {
      {0, "00"},          {63, "3f"},           {64, "4040"},
      {16383, "7fff"},    {16384, "80004000"},  {(1u << 30) - 1, "bfffffff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    tls::Writer w(out);
    w.varint(c.n);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(mls::to_hex(out), c.header) << c.n;
    tls::Allowance allowance(out.size());
    tls::Reader r(out, allowance);
    auto back = r.varint();
    ASSERT_TRUE(back) << c.n;
    EXPECT_EQ(*back, c.n);
  }
  Bytes out;
  tls::Writer w(out);
  w.varint(uint64_t{1} << 30);
  EXPECT_FALSE(w.ok());
}

TEST(TlsCodec, RefusesMalformedInputByKind) {
  struct Case {
    const char* what;
    const char* input;
    ErrorKind kind;
  } cases[] = {
      {"37 in two bytes", "4025", ErrorKind::InvalidVarint},
      {"63 in four bytes", "8000003f", ErrorKind::InvalidVarint},
      {"reserved prefix", "c0000000000000", ErrorKind::InvalidVarint},
      {"vector cut short", "0501020304", ErrorKind::EndOfStream},
      // A header that claims 2^30 - 1 bytes of an input that holds none.
      {"huge claimed size", "bfffffff", ErrorKind::EndOfStream},
      {"header cut short", "40", ErrorKind::EndOfStream},
      {"byte after the value", "020102ff", ErrorKind::TrailingData},
      {"empty input", "", ErrorKind::EndOfStream},
  };
  for (const auto& c : cases) {
    auto decoded = tls::decode<Bytes>(hex(c.input));
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what << ": " << decoded.error().to_string();
  }
}

TEST(TlsCodec, OptionalsAndSelectorsAcceptOnlyDefinedValues) {
  struct Case {
    const char* what;
    const char* input;
    bool ok;
  } cases[] = {
      {"absent optional", "00", true},
      {"present optional", "0102abcd", true},
      {"presence octet 2", "0202abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::decode<std::optional<Bytes>>(hex(c.input)).has_value(), c.ok) << c.what;
  }
  // Proposal type 0x0a0a selects nothing this layer knows: the bytes after it are unreadable.
  auto proposal = tls::decode<mls::Proposal>(hex("0a0a00"));
  ASSERT_FALSE(proposal);
  EXPECT_EQ(proposal.error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(tls::decode<mls::Proposal>(hex("000300000002"))->proposal_type(),
            mls::ProposalType::remove);
}

TEST(TlsCodec, UnknownRegistryValuesRoundTrip) {
  // GREASE in every list of capabilities and an unknown extension, as peers send them.
  mls::Capabilities caps{{mls::ProtocolVersion::mls10, mls::ProtocolVersion{0x0a0a}},
                         {mls::CipherSuite{0x1a1a}},
                         {mls::ExtensionType{0x2a2a}},
                         {mls::ProposalType{0x3a3a}},
                         {mls::CredentialType::basic, mls::CredentialType{0x4a4a}}};
  std::vector<mls::Extension> extensions{{mls::ExtensionType{0x5a5a}, {1, 2, 3}}};
  auto caps_wire = tls::encode(caps);
  auto ext_wire = tls::encode(extensions);
  ASSERT_TRUE(caps_wire && ext_wire);
  EXPECT_EQ(*tls::decode<mls::Capabilities>(*caps_wire), caps);
  EXPECT_EQ(*tls::decode<std::vector<mls::Extension>>(*ext_wire), extensions);
}

// `count` copies of `element` as one vector.
Bytes repeated(const Bytes& element, size_t count) {
  Bytes out;
  tls::Writer w(out);
  size_t mark = w.begin_vector();
  for (size_t i = 0; i < count; ++i) w.raw(element);
  w.end_vector(mark);
  return out;
}

template <class T>
mls::Result<void> decodes_as(const Bytes& in) {
  ZOPIRU_TRY(tls::decode<T>(in));
  return {};
}

TEST(TlsCodec, ListsTheProtocolBoundsHoldNoMoreThanTheirBound) {
  struct Case {
    const char* what;
    Bytes element;  // the smallest the list may hold
    size_t bound;
    mls::Result<void> (*decode)(const Bytes&);
  } cases[] = {
      {"ratchet tree nodes", {0}, mls::kMaxTreeNodes, decodes_as<mls::RatchetTreeNodes>},
      {"proposals of a commit", {2, 0}, mls::kMaxProposalsPerCommit,
       decodes_as<std::vector<mls::ProposalOrRef>>},
      {"entries of a Welcome", {0, 0, 0}, mls::kMaxWelcomeEntries,
       decodes_as<std::vector<mls::EncryptedGroupSecrets>>},
      {"nodes of an UpdatePath", {0, 0}, mls::kMaxPathNodes,
       decodes_as<std::vector<mls::UpdatePathNode>>},
  };
  for (const Case& c : cases) {
    auto full = c.decode(repeated(c.element, c.bound));
    EXPECT_TRUE(full) << c.what << ": " << full.error().to_string();
    auto over = c.decode(repeated(c.element, c.bound + 1));
    ASSERT_FALSE(over) << c.what;
    EXPECT_EQ(over.error().kind, ErrorKind::InvalidValue) << c.what;
    EXPECT_NE(over.error().details.find("more than"), std::string::npos) << over.error().details;
  }
}

TEST(TlsCodec, WhatDecodingAllocatesIsBoundedByTheInput) {
  // Empty extensions: 3 bytes on the wire, 32 in memory, in a list no count bounds. A few
  // thousand cost little beside the fixed allowance; a million would cost far more than six
  // times their 3 MB.
  const Bytes empty_extension{0xff, 0x00, 0};
  EXPECT_TRUE(decodes_as<std::vector<mls::Extension>>(repeated(empty_extension, 4000)));
  auto costly = decodes_as<std::vector<mls::Extension>>(repeated(empty_extension, 1'000'000));
  ASSERT_FALSE(costly);
  EXPECT_EQ(costly.error().kind, ErrorKind::InvalidValue);
  EXPECT_NE(costly.error().details.find("memory"), std::string::npos) << costly.error().details;
}

TEST(TlsCodec, TagsFollowSenderAndContentType) {
  mls::FramedContent content{{0x01}, 7, {mls::Sender::Member{3}}, {}, mls::Commit{}};
  mls::PublicMessage msg{content, {{0xaa}, Bytes{0xbb}}, Bytes{0xcc}};
  auto wire = tls::encode(msg);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*tls::decode<mls::PublicMessage>(*wire), msg);

  // A commit without its confirmation tag, a member's message without a membership tag and an
  // external sender's message with one cannot be encoded.
  mls::PublicMessage no_confirmation = msg;
  no_confirmation.auth.confirmation_tag.reset();
  mls::PublicMessage no_membership = msg;
  no_membership.membership_tag.reset();
  mls::PublicMessage external = msg;
  external.content.sender.value = mls::Sender::External{0};
  for (const auto* bad : {&no_confirmation, &no_membership, &external}) {
    EXPECT_FALSE(tls::encode(*bad));
  }

  // The confirmation tag is read only for commits: an application message ends after its
  // signature and membership tag.
  mls::PublicMessage app{{{0x01}, 7, {mls::Sender::Member{3}}, {}, Bytes{0x42}},
                         {{0xaa}, std::nullopt},
                         Bytes{0xcc}};
  auto app_wire = tls::encode(app);
  ASSERT_TRUE(app_wire);
  EXPECT_EQ(*tls::decode<mls::PublicMessage>(*app_wire), app);
}

}  // namespace
