// Clients of the group tests: each an identity with a storage of its own, in memory unless a
// test gives one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mls/group.h"
#include "mls/memory_storage.h"
#include "mls/primitives.h"
#include "settings.h"

namespace group_testing {

using mls::Bytes;

// storage refers to the object owned_storage holds. Key packages, group state and joins all go
// through it, so one Client's operations share their secrets.
struct Client {
  explicit Client(std::string name,
                  std::unique_ptr<mls::Storage> store = std::make_unique<mls::MemoryStorage>())
      : name(std::move(name)), owned_storage(std::move(store)), storage(*owned_storage) {
    auto made = mls::primitives::ed25519_generate();
    EXPECT_TRUE(made);
    signer = {std::move(made->private_key), std::move(made->public_key)};
    // this->name is needed because the parameter of the same name has been moved from.
    credential = {mls::Credential::Basic{Bytes(this->name.begin(), this->name.end())}};
  }

  // The private parts of the package are written to this client's storage, where a later join
  // looks for them.
  mls::KeyPackage key_package(bool last_resort = false) {
    auto made = mls::create_key_package(storage, credential, signer,
                                        key_package_options(last_resort));
    EXPECT_TRUE(made);
    return made->key_package;
  }

  mls::Group create(mls::GroupConfig config = profile()) {
    auto made = mls::Group::create(storage, config, credential, signer);
    EXPECT_TRUE(made);
    return std::move(made).value();
  }

  // std::get throws if the message holds no Welcome; staging and joining errors come back in the
  // result.
  mls::Result<mls::Group> join(const mls::MLSMessage& welcome,
                               mls::GroupConfig config = profile()) {
    ZOPIRU_TRY_ASSIGN(auto staged, mls::Group::stage_welcome(
                                       storage, config, std::get<mls::Welcome>(welcome.body)));
    return std::move(staged).into_group(storage);
  }

  std::string name;
  std::unique_ptr<mls::Storage> owned_storage;
  mls::Storage& storage;
  mls::SignatureKeyPair signer;
  mls::Credential credential;
};

// Adds `joiners` to `group` (owned by `owner`) in one commit, merges it, and answers the
// commit and the Welcome.
inline mls::CommitOutput add(Client& owner, mls::Group& group,
                             std::vector<mls::KeyPackage> joiners) {
  auto out = group.add_members(owner.storage, owner.signer, joiners);
  EXPECT_TRUE(out) << out.error().to_string();
  // The owner's group moves to the new epoch at once, before any other member processes the
  // commit.
  EXPECT_TRUE(group.merge_pending_commit(owner.storage));
  return std::move(out).value();
}

inline mls::MLSMessage send(Client& from, mls::Group& group, std::string_view text) {
  auto m = group.create_message(from.storage, from.signer, mls::view(text));
  EXPECT_TRUE(m) << m.error().to_string();
  return std::move(m).value();
}

// The text of an application message; fails the test otherwise.
inline std::string read(Client& to, mls::Group& group, const mls::MLSMessage& m) {
  auto processed = group.process_message(to.storage, m);
  EXPECT_TRUE(processed) << processed.error().to_string();
  if (!processed) return {};
  const auto* data = std::get_if<mls::ApplicationData>(&processed->content);
  EXPECT_NE(data, nullptr);
  return data == nullptr ? std::string() : std::string(data->data.begin(), data->data.end());
}

// Processes and merges a commit.
inline void apply(Client& to, mls::Group& group, const mls::MLSMessage& commit) {
  auto processed = group.process_message(to.storage, commit);
  ASSERT_TRUE(processed) << processed.error().to_string();
  auto* staged = std::get_if<mls::StagedCommit>(&processed->content);
  ASSERT_NE(staged, nullptr);
  // The merge needs the staged commit the same group produced; it is moved in and cannot be merged
  // twice.
  ASSERT_TRUE(group.merge_staged_commit(to.storage, std::move(*staged)));
}

inline mls::ErrorKind error_of(const mls::Result<mls::ProcessedMessage>& r) {
  EXPECT_FALSE(r);
  // On success the EXPECT_FALSE has already failed the test; InvalidValue is then returned only so
  // there is a value to return.
  return r ? mls::ErrorKind::InvalidValue : r.error().kind;
}

}  // namespace group_testing
