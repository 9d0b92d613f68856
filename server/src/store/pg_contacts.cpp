// Contacts, invitations and blocks.
#include "pg_store_impl.h"

namespace zopiru::server::postgres_backend {

namespace {

// Five lookups of primary keys: the relay asks this for every envelope, in one round trip. A
// row for each that holds, numbered as Relation's fields. (As five EXISTS columns, PostgreSQL
// 15 ran the same lookups twenty times slower once prepared.)
constexpr char kRelationOfPair[] =
    "SELECT 0 FROM contacts WHERE name = $1 AND other = $2"
    " UNION ALL SELECT 1 FROM blocks WHERE name = $1 AND other = $2"
    " UNION ALL SELECT 2 FROM blocks WHERE name = $2 AND other = $1"
    " UNION ALL SELECT 3 FROM invitations WHERE inviter = $1 AND invitee = $2"
    " UNION ALL SELECT 4 FROM invitations WHERE inviter = $2 AND invitee = $1";
// Both accounts' rows, in the order of their names: two calls on one pair never wait for
// each other.
constexpr char kLockPair[] =
    "SELECT 1 FROM accounts WHERE name = $1 OR name = $2 ORDER BY name FOR NO KEY UPDATE";

// Names in the order of their bytes, as SQLite's store gives them, whatever the database's
// collation.
constexpr char kSelectCircle[] =
    "SELECT contact, other FROM (SELECT true AS contact, other FROM contacts WHERE name = $1"
    " UNION ALL SELECT false, other FROM blocks WHERE name = $1) linked"
    " ORDER BY other COLLATE \"C\"";
// Column 6, read by contact_list after the profile columns, is true when this contact has blocked
// the caller ($1); the inner join leaves out a contact row with no account row.
constexpr char kSelectContactProfiles[] =
    "SELECT " ZOPIRU_PG_PROFILE_COLUMNS ","
    " EXISTS (SELECT 1 FROM blocks b WHERE b.name = c.other AND b.other = $1)"
    " FROM contacts c JOIN accounts a ON a.name = c.other WHERE c.name = $1";
// Ordered by seq, which a sequence gives at insertion, so the inviters come in the order they
// invited.
constexpr char kSelectInviterProfiles[] =
    "SELECT " ZOPIRU_PG_PROFILE_COLUMNS
    " FROM invitations i JOIN accounts a ON a.name = i.inviter"
    " WHERE i.invitee = $1 ORDER BY i.seq";
constexpr char kSelectInvitees[] =
    "SELECT invitee FROM invitations WHERE inviter = $1 ORDER BY seq";
constexpr char kSelectBlockedOthers[] =
    "SELECT other FROM blocks WHERE name = $1 ORDER BY other COLLATE \"C\"";

constexpr char kInsertInvitationRow[] =
    "INSERT INTO invitations (inviter, invitee, seq)"
    " VALUES ($1, $2, nextval('invitation_counter'))";
constexpr char kDeleteInvitationsOfPair[] =
    "DELETE FROM invitations"
    " WHERE (inviter = $1 AND invitee = $2) OR (inviter = $2 AND invitee = $1)";
// Both directions in one statement; ON CONFLICT DO NOTHING keeps an existing row from failing the
// batch, which would undo the invitation deletion before it.
constexpr char kInsertContactRows[] =
    "INSERT INTO contacts (name, other) VALUES ($1, $2), ($2, $1) ON CONFLICT DO NOTHING";
// Whatever links the two goes, and with it the envelopes waiting between them; what linked
// them is read from the same snapshot as the deletions.
constexpr char kUnlinkPair[] =
    "WITH linked AS (SELECT EXISTS (SELECT 1 FROM contacts WHERE name = $1 AND other = $2)"
    " OR EXISTS (SELECT 1 FROM invitations"
    " WHERE (inviter = $1 AND invitee = $2) OR (inviter = $2 AND invitee = $1)) AS yes),"
    " contacts_gone AS (DELETE FROM contacts"
    " WHERE (name = $1 AND other = $2) OR (name = $2 AND other = $1)),"
    " invitations_gone AS (DELETE FROM invitations"
    " WHERE (inviter = $1 AND invitee = $2) OR (inviter = $2 AND invitee = $1)),"
    " envelopes_gone AS (DELETE FROM envelopes"
    " WHERE ((recipient = $1 AND sender = $2) OR (recipient = $2 AND sender = $1))"
    " AND (SELECT yes FROM linked))"
    " SELECT yes FROM linked";
// Only the blocker's row: a block leaves contacts and invitations as they are, and repeating it is
// a no-op.
constexpr char kInsertBlockRow[] =
    "INSERT INTO blocks (name, other) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr char kDeleteBlockRow[] = "DELETE FROM blocks WHERE name = $1 AND other = $2";

// Each row holds one index into flags: rows 0 and 3 mean the pair are contacts and a has invited
// b. An index outside 0 to 4 is returned as an error before it is used to index flags.
Result<Relation> read_relation(const Rows& rows) {
  Relation r;
  bool* const flags[] = {&r.contacts, &r.a_blocks_b, &r.b_blocks_a, &r.a_invited_b,
                         &r.b_invited_a};
  for (int row = 0; row < rows.size(); ++row) {
    ZOPIRU_TRY_ASSIGN(int64_t which, rows.integer(row, 0));
    if (which < 0 || which >= 5) return base::unexpected(Error{"no such relation", ""});
    *flags[which] = true;
  }
  return r;
}

// Begins a transaction, locks the two accounts and reads how they stand.
Result<Relation> lock_and_read_pair(Connection& c, std::string_view a, std::string_view b) {
  Batch batch;
  // BEGIN makes the transaction outlive this batch, so both account rows stay locked until the
  // caller's next batch commits; rows[2] is the relation, after the answers to BEGIN and the lock.
  batch.add(kBegin).add(kLockPair, a, b).add(kRelationOfPair, a, b);
  ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
  return read_relation(rows[2]);
}

// The two become contacts; the invitations between them are spent; the transaction ends.
Result<void> connect_and_commit(Connection& c, std::string_view a, std::string_view b) {
  Batch batch;
  // Runs inside the transaction lock_and_read_pair began, still under its locks; the COMMIT ends
  // it and releases them.
  batch.add(kDeleteInvitationsOfPair, a, b).add(kInsertContactRows, a, b).add(kCommit);
  ZOPIRU_TRY(c.run(batch));
  return {};
}

}  // namespace

StoreResult<Relation> PostgresStore::relation(std::string_view a, std::string_view b) {
  return read([&](Connection& c) -> Result<Relation> {
    // A single statement that takes no lock, so the flags may change right after they are read.
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kRelationOfPair, a, b));
    return read_relation(rows);
  });
}

StoreResult<Circle> PostgresStore::circle(std::string_view name) {
  return read([&](Connection& c) -> Result<Circle> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSelectCircle, name));
    Circle circle;
    // Column 0 sorts each row into its list: true for a contacts row, false for a blocks row; both
    // lists keep the query's byte order.
    for (int row = 0; row < rows.size(); ++row) {
      ZOPIRU_TRY_ASSIGN(bool contact, rows.boolean(row, 0));
      ZOPIRU_TRY_ASSIGN(std::string other, rows.text(row, 1));
      (contact ? circle.contacts : circle.blocked).push_back(std::move(other));
    }
    return circle;
  });
}

StoreResult<ContactList> PostgresStore::contact_list(std::string_view name) {
  return read([&](Connection& c) -> Result<ContactList> {
    // One snapshot for the four reads.
    Batch batch;
    // Answers are indexed by position: 0 is the BEGIN, 1 to 4 the four selects in order, 5 the
    // COMMIT.
    batch.add(kBeginReading)
        .add(kSelectContactProfiles, name)
        .add(kSelectInviterProfiles, name)
        .add(kSelectInvitees, name)
        .add(kSelectBlockedOthers, name)
        .add(kCommit);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
    ContactList list;
    const Rows& contacts = rows[1];
    for (int row = 0; row < contacts.size(); ++row) {
      ContactList::Contact contact;
      ZOPIRU_TRY_ASSIGN(contact.profile, read_profile(contacts, row, 0));
      ZOPIRU_TRY_ASSIGN(contact.blocks_me, contacts.boolean(row, 6));
      list.contacts.push_back(std::move(contact));
    }
    const Rows& incoming = rows[2];
    for (int row = 0; row < incoming.size(); ++row) {
      ZOPIRU_TRY_ASSIGN(Profile profile, read_profile(incoming, row, 0));
      list.incoming.push_back(std::move(profile));
    }
    ZOPIRU_TRY_ASSIGN(list.outgoing, first_texts(rows[3]));
    ZOPIRU_TRY_ASSIGN(list.blocked, first_texts(rows[4]));
    return list;
  });
}

StoreResult<InviteOutcome> PostgresStore::invite(std::string_view from, std::string_view to) {
  return write([&](Connection& c) -> Result<InviteOutcome> {
    ZOPIRU_TRY_ASSIGN(Relation r, lock_and_read_pair(c, from, to));
    // Inviting someone who already invited you connects the two and spends both invitations.
    // Crossing invitations sent at once end as one invited and one connected: the second waits on
    // the pair lock, then reads the first's committed invitation.
    if (r.b_invited_a && !r.contacts) {
      ZOPIRU_TRY(connect_and_commit(c, from, to));
      return InviteOutcome::connected;
    }
    // Contacts take precedence over a pending invitation; the COMMIT changes nothing but ends the
    // transaction and releases the locks.
    if (r.contacts || r.a_invited_b) {
      ZOPIRU_TRY(c.run(kCommit));
      return r.contacts ? InviteOutcome::already_contacts : InviteOutcome::already_invited;
    }
    Batch batch;
    // Still under the pair's locks, so no other invite or accept on these two can slip in between
    // the read and this insert.
    batch.add(kInsertInvitationRow, from, to).add(kCommit);
    ZOPIRU_TRY(c.run(batch));
    return InviteOutcome::invited;
  });
}

StoreResult<AcceptOutcome> PostgresStore::accept(std::string_view name, std::string_view inviter) {
  return write([&](Connection& c) -> Result<AcceptOutcome> {
    ZOPIRU_TRY_ASSIGN(Relation r, lock_and_read_pair(c, name, inviter));
    // Refused when already contacts or when the inviter never invited name; contacts is reported
    // when both hold.
    if (r.contacts || !r.b_invited_a) {
      ZOPIRU_TRY(c.run(kCommit));
      return r.contacts ? AcceptOutcome::already_contacts : AcceptOutcome::no_invitation;
    }
    ZOPIRU_TRY(connect_and_commit(c, name, inviter));
    return AcceptOutcome::connected;
  });
}

StoreResult<bool> PostgresStore::unlink(std::string_view a, std::string_view b) {
  return write([&](Connection& c) -> Result<bool> {
    Batch batch;
    // No BEGIN: the batch is its own transaction, committed at its end; locking the pair first
    // makes unlink wait for an invite or accept in progress on the same two.
    batch.add(kLockPair, a, b).add(kUnlinkPair, a, b);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
    // The linked CTE always yields one row; true when a contact or invitation tied them, and only
    // then were their waiting envelopes deleted.
    return rows[1].boolean(0, 0);
  });
}

StoreResult<void> PostgresStore::block(std::string_view name, std::string_view other) {
  return write([&](Connection& c) -> Result<void> {
    // One statement in its own transaction, taking no pair lock.
    ZOPIRU_TRY(c.run(kInsertBlockRow, name, other));
    return {};
  });
}

StoreResult<void> PostgresStore::unblock(std::string_view name, std::string_view other) {
  return write([&](Connection& c) -> Result<void> {
    ZOPIRU_TRY(c.run(kDeleteBlockRow, name, other));
    return {};
  });
}

}  // namespace zopiru::server::postgres_backend
