// Contacts, invitations and blocks.
#include "sqlite_store_impl.h"

namespace zopiru::server::sqlite_backend {

namespace {

// Five lookups of primary keys: the relay asks this for every envelope.
constexpr char kSelectRelation[] =
    "SELECT EXISTS (SELECT 1 FROM contacts WHERE name = ?1 AND other = ?2),"
    " EXISTS (SELECT 1 FROM blocks WHERE name = ?1 AND other = ?2),"
    " EXISTS (SELECT 1 FROM blocks WHERE name = ?2 AND other = ?1),"
    " EXISTS (SELECT 1 FROM invitations WHERE inviter = ?1 AND invitee = ?2),"
    " EXISTS (SELECT 1 FROM invitations WHERE inviter = ?2 AND invitee = ?1)";
// Adds ?2 to the named counter and returns the new value from the same statement; if no counter
// has that name, nothing changes and no row comes back.
constexpr char kAdvanceCounter[] =
    "UPDATE counters SET value = value + ?2 WHERE name = ?1 RETURNING value";

constexpr char kSelectContactNames[] = "SELECT other FROM contacts WHERE name = ?1 ORDER BY other";
constexpr char kSelectBlockedNames[] = "SELECT other FROM blocks WHERE name = ?1 ORDER BY other";
// The seventh column is true when the contact has blocked ?1, which is the reverse of the
// direction read by kSelectBlockedNames; the rows come in no set order.
constexpr char kSelectContacts[] =
    "SELECT a.name, a.display_name, a.personal_message, a.avatar_kind, a.avatar_id,"
    " a.avatar_type, EXISTS (SELECT 1 FROM blocks b WHERE b.name = c.other AND b.other = ?1)"
    " FROM contacts c JOIN accounts a ON a.name = c.other WHERE c.name = ?1";
// Incoming invitations are listed in the order they were made, using the seq taken from the
// "invitation" counter.
constexpr char kSelectIncoming[] =
    "SELECT a.name, a.display_name, a.personal_message, a.avatar_kind, a.avatar_id,"
    " a.avatar_type FROM invitations i JOIN accounts a ON a.name = i.inviter"
    " WHERE i.invitee = ?1 ORDER BY i.seq";
constexpr char kSelectOutgoing[] =
    "SELECT invitee FROM invitations WHERE inviter = ?1 ORDER BY seq";

constexpr char kInsertInvitation[] =
    "INSERT INTO invitations (inviter, invitee, seq) VALUES (?1, ?2, ?3)";
// Matches both directions, so one call spends the pair's invitations whoever sent them.
constexpr char kDeleteInvitationsBetween[] =
    "DELETE FROM invitations"
    " WHERE (inviter = ?1 AND invitee = ?2) OR (inviter = ?2 AND invitee = ?1)";
// Writes the pair both ways, so each side sees the other as a contact; rows that already exist are
// skipped.
constexpr char kInsertContacts[] =
    "INSERT INTO contacts (name, other) VALUES (?1, ?2), (?2, ?1) ON CONFLICT DO NOTHING";
constexpr char kDeleteContactsBetween[] =
    "DELETE FROM contacts WHERE (name = ?1 AND other = ?2) OR (name = ?2 AND other = ?1)";
// Envelopes still queued in either direction are dropped along with the link.
constexpr char kDeleteEnvelopesBetween[] =
    "DELETE FROM envelopes"
    " WHERE (recipient = ?1 AND sender = ?2) OR (recipient = ?2 AND sender = ?1)";
// A block runs one way, from name to other; blocking twice is not an error.
constexpr char kInsertBlock[] =
    "INSERT INTO blocks (name, other) VALUES (?1, ?2) ON CONFLICT DO NOTHING";
constexpr char kDeleteBlock[] = "DELETE FROM blocks WHERE name = ?1 AND other = ?2";

// Steps until the statement runs out of rows, so a name with no rows yields an empty vector, not
// an error.
sql::Result<std::vector<std::string>> read_names(Connection& c, const char* query,
                                            std::string_view name) {
  std::vector<std::string> out;
  ZOPIRU_TRY_ASSIGN(Use rows, c.use(query, name));
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, rows->step());
    if (!row) return out;
    ZOPIRU_TRY_ASSIGN(std::string other, rows.text(0));
    out.push_back(std::move(other));
  }
}

// The two become contacts; the invitations between them are spent.
sql::Result<void> make_contacts(Connection& c, std::string_view a, std::string_view b) {
  // Both statements run on the caller's writer connection inside its write, so the pair does not
  // become contacts without its invitations also being removed.
  ZOPIRU_TRY(c.run(kDeleteInvitationsBetween, a, b));
  return c.run(kInsertContacts, a, b);
}

}  // namespace

// The five EXISTS columns, in kSelectRelation's order, fill Relation's members in their
// declaration order: contacts, the two blocks, then the two invitations.
sql::Result<Relation> read_relation(Connection& c, std::string_view a, std::string_view b) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectRelation, a, b));
  ZOPIRU_TRY(row->step_row());
  bool flags[5];
  for (int i = 0; i < 5; ++i) {
    ZOPIRU_TRY_ASSIGN(int64_t flag, row.integer(i));
    flags[i] = flag != 0;
  }
  return Relation{flags[0], flags[1], flags[2], flags[3], flags[4]};
}

sql::Result<int64_t> advance_counter(Connection& c, std::string_view name, int64_t count) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(kAdvanceCounter, name, count));
  ZOPIRU_TRY(row->step_row());
  return row.integer(0);
}

StoreResult<Relation> SqliteStore::relation(std::string_view a, std::string_view b) {
  // A cached answer skips the database read entirely.
  if (auto known = relations_.find(a, b)) return *known;
  // Taken before the read, so keep learns which generation of the cache the value was read under,
  // not a later one.
  const uint64_t generation = relations_.generation();
  auto read_now = read([&](Connection& c) { return read_relation(c, a, b); });
  if (read_now) relations_.keep(a, b, *read_now, generation);
  return read_now;
}

// Looks only in the cache, never in the database: nullopt means the pair is not cached, not that
// the two are unrelated.
std::optional<Relation> SqliteStore::relation_at_hand(std::string_view a, std::string_view b) {
  return relations_.find(a, b);
}

StoreResult<Circle> SqliteStore::circle(std::string_view name) {
  // Both lists are read through the one connection that read_together passes to the lambda.
  return read_together([&](Connection& c) -> sql::Result<Circle> {
    Circle circle;
    ZOPIRU_TRY_ASSIGN(circle.contacts, read_names(c, kSelectContactNames, name));
    ZOPIRU_TRY_ASSIGN(circle.blocked, read_names(c, kSelectBlockedNames, name));
    return circle;
  });
}

StoreResult<ContactList> SqliteStore::contact_list(std::string_view name) {
  return read_together([&](Connection& c) -> sql::Result<ContactList> {
    ContactList list;
    {
      ZOPIRU_TRY_ASSIGN(Use rows, c.use(kSelectContacts, name));
      for (;;) {
        ZOPIRU_TRY_ASSIGN(bool row, rows->step());
        if (!row) break;
        ContactList::Contact contact;
        // read_profile takes columns 0 to 5; column 6 is the blocks-me flag.
        ZOPIRU_TRY_ASSIGN(contact.profile, read_profile(rows, 0));
        ZOPIRU_TRY_ASSIGN(int64_t blocks_me, rows.integer(6));
        contact.blocks_me = blocks_me != 0;
        list.contacts.push_back(std::move(contact));
      }
    }
    {
      ZOPIRU_TRY_ASSIGN(Use rows, c.use(kSelectIncoming, name));
      for (;;) {
        ZOPIRU_TRY_ASSIGN(bool row, rows->step());
        if (!row) break;
        ZOPIRU_TRY_ASSIGN(Profile profile, read_profile(rows, 0));
        list.incoming.push_back(std::move(profile));
      }
    }
    ZOPIRU_TRY_ASSIGN(list.outgoing, read_names(c, kSelectOutgoing, name));
    ZOPIRU_TRY_ASSIGN(list.blocked, read_names(c, kSelectBlockedNames, name));
    return list;
  });
}

StoreResult<InviteOutcome> SqliteStore::invite(std::string_view from, std::string_view to) {
  auto changed = write([&](Connection& c) -> sql::Result<InviteOutcome> {
    // The checks run in this order: existing contacts end the call; an invitation from `to` turns
    // this one into an acceptance; a repeat invitation is reported; only then is a new one stored.
    // Blocks are not consulted here.
    ZOPIRU_TRY_ASSIGN(Relation r, read_relation(c, from, to));
    if (r.contacts) return InviteOutcome::already_contacts;
    if (r.b_invited_a) {
      ZOPIRU_TRY(make_contacts(c, from, to));
      return InviteOutcome::connected;
    }
    if (r.a_invited_b) return InviteOutcome::already_invited;
    ZOPIRU_TRY_ASSIGN(int64_t seq, advance_counter(c, "invitation", 1));
    ZOPIRU_TRY(c.run(kInsertInvitation, from, to, seq));
    return InviteOutcome::invited;
  });
  // The pair's cached relation is dropped whether or not the write succeeded, so the next relation
  // call reads it afresh.
  relations_.forget(from, to);
  return changed;
}

StoreResult<AcceptOutcome> SqliteStore::accept(std::string_view name, std::string_view inviter) {
  auto changed = write([&](Connection& c) -> sql::Result<AcceptOutcome> {
    ZOPIRU_TRY_ASSIGN(Relation r, read_relation(c, name, inviter));
    if (r.contacts) return AcceptOutcome::already_contacts;
    // With a = name and b = inviter, b_invited_a is true only if the inviter actually invited
    // name.
    if (!r.b_invited_a) return AcceptOutcome::no_invitation;
    ZOPIRU_TRY(make_contacts(c, name, inviter));
    return AcceptOutcome::connected;
  });
  relations_.forget(name, inviter);
  return changed;
}

StoreResult<bool> SqliteStore::unlink(std::string_view a, std::string_view b) {
  auto changed = write([&](Connection& c) -> sql::Result<bool> {
    ZOPIRU_TRY_ASSIGN(Relation r, read_relation(c, a, b));
    // Nothing to undo returns false. Blocks are left untouched in every case.
    if (!r.contacts && !r.a_invited_b && !r.b_invited_a) return false;
    ZOPIRU_TRY(c.run(kDeleteContactsBetween, a, b));
    ZOPIRU_TRY(c.run(kDeleteInvitationsBetween, a, b));
    ZOPIRU_TRY(c.run(kDeleteEnvelopesBetween, a, b));
    return true;
  });
  relations_.forget(a, b);
  return changed;
}

StoreResult<void> SqliteStore::block(std::string_view name, std::string_view other) {
  auto changed = write([&](Connection& c) { return c.run(kInsertBlock, name, other); });
  relations_.forget(name, other);
  return changed;
}

StoreResult<void> SqliteStore::unblock(std::string_view name, std::string_view other) {
  // Removing a block that does not exist still succeeds.
  auto changed = write([&](Connection& c) { return c.run(kDeleteBlock, name, other); });
  relations_.forget(name, other);
  return changed;
}

}  // namespace zopiru::server::sqlite_backend
