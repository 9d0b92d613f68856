#include "two_of_us.h"

#include <algorithm>
#include <string>

#include "peers.h"

namespace zopiru::e2e {

Result<const mls::MemberInfo*> the_contact(const std::vector<mls::MemberInfo>& members,
                                           std::string_view own, std::string_view peer) {
  const mls::MemberInfo* contact = nullptr;
  bool fits = members.size() == 2;
  for (const mls::MemberInfo& member : members) {
    ZOPIRU_TRY_ASSIGN(std::string name, credential_username(member.credential));
    if (name == own) continue;
    fits = fits && contact == nullptr && name == peer;
    contact = &member;
  }
  return fits ? contact : nullptr;
}

bool keeps_the_two_of_us(const mls::StagedCommit& commit,
                         const std::vector<mls::MemberInfo>& before, std::string_view own,
                         std::string_view peer) {
  const bool only_updates = std::ranges::all_of(commit.proposals(), [](const mls::Proposal& p) {
    return std::holds_alternative<mls::Update>(p.value);
  });
  if (!only_updates) return false;
  const std::vector<mls::MemberInfo> after = commit.members();
  auto contact = the_contact(after, own, peer);
  if (!contact || *contact == nullptr) return false;
  // MLS lets a renewed leaf carry a new signature key; here the session would go on under a key
  // that nothing recorded, and texts signed with it would pass as the contact's.
  return std::ranges::all_of(after, [&](const mls::MemberInfo& member) {
    const auto was = std::ranges::find(before, member.leaf_index, &mls::MemberInfo::leaf_index);
    return was != before.end() && was->signature_key == member.signature_key;
  });
}

}  // namespace zopiru::e2e
