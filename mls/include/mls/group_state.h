// What a member keeps of a group between calls: the plain data behind `Group`, in the form
// the storage writes and reads. Nothing here checks anything; `Group` keeps it consistent.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "mls/error.h"
#include "mls/group_config.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

// Who sat at a leaf in a past epoch: what verifying and reporting a late message needs.
struct PastMember {
  uint32_t leaf = 0;
  Credential credential;
  Bytes signature_key;
};

// The decryption state of a past epoch, kept for application messages delivered late.
struct PastEpoch {
  uint64_t epoch = 0;
  Bytes group_context;  // encoded: signatures of members cover it
  SecretBytes sender_data_secret;
  SecretTree secret_tree;
  std::vector<PastMember> members;
};

// A proposal received in the current epoch, for a later commit that names it by reference.
struct CachedProposal {
  Bytes ref;  // ProposalRef of the AuthenticatedContent that carried it
  Proposal proposal;
  Sender sender;
};

struct GroupState {
  GroupConfig config;
  GroupContext context;
  RatchetTree tree;
  TreeKemPrivate tree_private;  // the own leaf's index and the private keys held
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;  // of the commit (or creation) that began the epoch

  // The current epoch's secrets that outlive its key schedule.
  SecretBytes init_secret;  // handed to the next epoch
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  SecretBytes epoch_authenticator;
  SecretBytes resumption_psk;
  SecretTree secret_tree;

  std::deque<PastEpoch> past_epochs;  // newest first
  // Resumption PSKs of past epochs, newest first.
  std::deque<std::pair<uint64_t, SecretBytes>> resumption_psks;
  std::vector<CachedProposal> proposals;

  // The next state of a commit this member made and has not merged yet. Never changed once
  // made, so copies of a state share it.
  std::shared_ptr<const GroupState> pending_commit;
};

}  // namespace mls
