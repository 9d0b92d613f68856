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

bool keeps_the_two_of_us(const mls::StagedCommit& commit, std::string_view own,
                         std::string_view peer) {
  const bool only_updates = std::ranges::all_of(commit.proposals(), [](const mls::Proposal& p) {
    return std::holds_alternative<mls::Update>(p.value);
  });
  if (!only_updates) return false;
  auto contact = the_contact(commit.members(), own, peer);
  return contact && *contact != nullptr;
}

}  // namespace zopiru::e2e
