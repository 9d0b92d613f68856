#include "history.h"

#include <limits>
#include <string>

#include "messaging.h"
#include "text.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e {
namespace {

// Ids from AUTOINCREMENT never come back after a delete, which is what lets a page tell kept
// entries from live ones (see the header). Fonts are kept once each: a conversation uses few,
// and a font written out per entry would weigh more than most texts.
//
// The first step is the schema of the first builds, which kept no version: their stores start
// from version 0 and take it as a no-op. Later steps alter rather than recreate, so that a store
// made now and one brought up to date have the very same tables.
static_assert(kPlaintextMaxBytes == 49'152, "the clean-up of step 1 names the bound");
constexpr const char* kHistorySteps[] = {
    "CREATE TABLE IF NOT EXISTS zopiru_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " peer TEXT NOT NULL, at INTEGER NOT NULL, mine INTEGER NOT NULL, kind TEXT NOT NULL,"
    " body TEXT NOT NULL, font INTEGER);"
    "CREATE INDEX IF NOT EXISTS zopiru_history_peer ON zopiru_history (peer);"
    "CREATE TABLE IF NOT EXISTS zopiru_history_fonts (id INTEGER PRIMARY KEY,"
    " font TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS zopiru_history_keep (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " keep INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS zopiru_history_version (id INTEGER PRIMARY KEY"
    " CHECK (id = 1), version INTEGER NOT NULL);",
    // A sent entry's failure to leave. Texts longer than any client sends were kept by earlier
    // builds as a contact sent them: a flood of them made every opening of that conversation
    // slow, and nothing genuine is lost with them.
    "ALTER TABLE zopiru_history ADD COLUMN undelivered TEXT;"
    "DELETE FROM zopiru_history WHERE length(CAST(body AS BLOB)) > 49152;"
    "DELETE FROM zopiru_history_fonts WHERE id NOT IN"
    " (SELECT font FROM zopiru_history WHERE font IS NOT NULL);",
};
constexpr base::sqlite::Migrations kHistorySchema{"zopiru_history_version", kHistorySteps};

// Only a payload's own fields and a font's are ever read: deeper values are dropped as they are
// parsed, so that whatever a contact or a file nests costs no more than its bytes, and nothing
// kept is deep enough for writing it out again to matter.
Json parse_flat(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
  return Json::parse(
      text, [](int depth, Json::parse_event_t, Json&) { return depth <= 2; }, false);
}

const std::string* string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

struct Entry {
  std::string_view kind;
  std::string_view body;    // the text, the wink's id, or nothing for a Wizz
  std::string font;         // compact JSON, empty for none
};

std::optional<Entry> entry_of(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const std::string* kind = string_field(payload, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "wizz") return Entry{"wizz", "", {}};  // a view with no bytes would bind NULL
  if (*kind == "wink") {
    const std::string* wink = string_field(payload, "wink");
    if (wink == nullptr || wink->empty() || wink->size() > kHistoryWinkMaxBytes) return std::nullopt;
    return Entry{"wink", *wink, {}};
  }
  if (*kind != "text") return std::nullopt;
  const std::string* text = string_field(payload, "text");
  if (text == nullptr) return std::nullopt;
  Entry entry{"text", *text, {}};
  auto font = payload.find("font");
  if (font != payload.end() && font->is_object()) {
    entry.font = font->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (entry.font.size() > kHistoryFontMaxBytes) entry.font.clear();
  }
  return entry;
}

base::sqlite::Result<bool> keeping(base::sqlite::Db& db) {
  ZOPIRU_TRY_ASSIGN(auto select, db.prepare("SELECT keep FROM zopiru_history_keep WHERE id = 1"));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  if (!found) return true;
  ZOPIRU_TRY_ASSIGN(int64_t keep, select.column_int64(0));
  return keep != 0;
}

// The font's row id, the row made when the font is new; 0 for no font.
base::sqlite::Result<int64_t> font_id(base::sqlite::Db& db, std::string_view font) {
  if (font.empty()) return int64_t{0};
  ZOPIRU_TRY_ASSIGN(auto select, db.prepare("SELECT id FROM zopiru_history_fonts WHERE font = ?1"));
  ZOPIRU_TRY(select.bind(1, font));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  if (found) return select.column_int64(0);
  ZOPIRU_TRY_ASSIGN(auto insert, db.prepare("INSERT INTO zopiru_history_fonts (font) VALUES (?1)"));
  ZOPIRU_TRY(insert.bind(1, font));
  ZOPIRU_TRY(insert.run());
  return db.last_insert_rowid();
}

base::sqlite::Result<int64_t> insert_entry(base::sqlite::Db& db, std::string_view peer,
                                           Direction direction, const Entry& entry,
                                           int64_t font) {
  ZOPIRU_TRY_ASSIGN(auto insert, db.prepare("INSERT INTO zopiru_history (peer, at, mine, kind,"
                                            " body, font) VALUES (?1, ?2, ?3, ?4, ?5,"
                                            " NULLIF(?6, 0))"));
  ZOPIRU_TRY(insert.bind(1, peer));
  ZOPIRU_TRY(insert.bind(2, base::now_nanos() / 1'000'000));
  ZOPIRU_TRY(insert.bind(3, int64_t{direction == Direction::sent ? 1 : 0}));
  ZOPIRU_TRY(insert.bind(4, entry.kind));
  ZOPIRU_TRY(insert.bind(5, entry.body));
  ZOPIRU_TRY(insert.bind(6, font));
  ZOPIRU_TRY(insert.run());
  return db.last_insert_rowid();
}

Json stored_font(std::string_view text) {
  Json font = parse_flat(text);
  return font.is_object() ? font : Json();
}

}  // namespace

base::sqlite::Result<void> create_history_tables(base::sqlite::Db& db) {
  return base::sqlite::migrate(db, kHistorySchema);
}

Result<std::optional<int64_t>> keep(base::sqlite::Db& db, std::string_view peer,
                                    Direction direction, std::string_view plaintext) {
  const Json payload = parse_flat(plaintext);
  const std::optional<Entry> entry = entry_of(payload);
  if (!entry) return std::nullopt;
  ZOPIRU_TRY_ASSIGN(bool on, keeping(db));
  if (!on) return std::nullopt;
  ZOPIRU_TRY_ASSIGN(int64_t font, font_id(db, entry->font));
  ZOPIRU_TRY_ASSIGN(int64_t id, insert_entry(db, peer, direction, *entry, font));
  return id;
}

Result<void> keep_key_change(base::sqlite::Db& db, std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(bool on, keeping(db));
  if (!on) return {};
  ZOPIRU_TRY(insert_entry(db, peer, Direction::received, Entry{"key", "", {}}, 0));
  return {};
}

Result<Json> history_list(E2eStore& store, std::string_view peer, std::optional<int64_t> before,
                          int64_t limit) {
  ZOPIRU_TRY_ASSIGN(auto select,
                    store.conn.prepare("SELECT h.id, h.at, h.mine, h.kind, h.body,"
                                       " COALESCE(f.font, 'null'), COALESCE(h.undelivered, '')"
                                       " FROM zopiru_history AS h"
                                       " LEFT JOIN zopiru_history_fonts AS f ON f.id = h.font"
                                       " WHERE h.peer = ?1 AND h.id < ?2"
                                       " ORDER BY h.id DESC LIMIT ?3"));
  ZOPIRU_TRY(select.bind(1, peer));
  ZOPIRU_TRY(select.bind(2, before.value_or(std::numeric_limits<int64_t>::max())));
  ZOPIRU_TRY(select.bind(3, limit));
  Json entries = Json::array();
  size_t bytes = 0;
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, select.step());
    if (!row) break;
    ZOPIRU_TRY_ASSIGN(int64_t id, select.column_int64(0));
    ZOPIRU_TRY_ASSIGN(int64_t at, select.column_int64(1));
    ZOPIRU_TRY_ASSIGN(int64_t mine, select.column_int64(2));
    ZOPIRU_TRY_ASSIGN(std::string_view kind, select.column_text(3));
    ZOPIRU_TRY_ASSIGN(std::string_view body, select.column_text(4));
    ZOPIRU_TRY_ASSIGN(std::string_view font, select.column_text(5));
    ZOPIRU_TRY_ASSIGN(std::string_view undelivered, select.column_text(6));
    bytes += body.size() + font.size() + undelivered.size();
    if (bytes > kHistoryPageMaxBytes && !entries.empty()) break;
    Json entry = Json::object();
    entry["at"] = at;
    entry["id"] = id;
    entry["kind"] = kind;
    entry["mine"] = mine != 0;
    if (kind == "text") {
      entry["font"] = stored_font(font);
      entry["text"] = body;
    } else if (kind == "wink") {
      entry["wink"] = body;
    }
    if (!undelivered.empty()) entry["undelivered"] = undelivered;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<void> history_clear(E2eStore& store, std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(auto clear, tx.db().prepare("DELETE FROM zopiru_history WHERE peer = ?1"));
  ZOPIRU_TRY(clear.bind(1, peer));
  ZOPIRU_TRY(clear.run());
  ZOPIRU_TRY(tx.db().exec("DELETE FROM zopiru_history_fonts WHERE id NOT IN"
                          " (SELECT font FROM zopiru_history WHERE font IS NOT NULL)"));
  ZOPIRU_TRY(tx.commit());
  return {};
}

Result<void> history_clear_all(E2eStore& store) {
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY(tx.db().exec("DELETE FROM zopiru_history; DELETE FROM zopiru_history_fonts"));
  ZOPIRU_TRY(tx.commit());
  return {};
}

Result<void> history_undelivered(E2eStore& store, std::string_view peer, int64_t id,
                                 std::string_view line) {
  if (line.empty() || line.size() > kHistoryUndeliveredMaxBytes) {
    return fail("texte vide ou trop long");
  }
  ZOPIRU_TRY_ASSIGN(auto mark, store.conn.prepare("UPDATE zopiru_history SET undelivered = ?3"
                                                  " WHERE id = ?1 AND peer = ?2 AND mine = 1"));
  ZOPIRU_TRY(mark.bind(1, id));
  ZOPIRU_TRY(mark.bind(2, peer));
  ZOPIRU_TRY(mark.bind(3, line));
  ZOPIRU_TRY(mark.run());
  return {};
}

Result<void> history_set_keep(E2eStore& store, bool keep) {
  ZOPIRU_TRY_ASSIGN(auto set, store.conn.prepare("INSERT OR REPLACE INTO zopiru_history_keep"
                                                 " (id, keep) VALUES (1, ?1)"));
  ZOPIRU_TRY(set.bind(1, int64_t{keep ? 1 : 0}));
  ZOPIRU_TRY(set.run());
  return {};
}

Result<HistoryState> history_state(E2eStore& store) {
  ZOPIRU_TRY_ASSIGN(bool keep, keeping(store.conn));
  ZOPIRU_TRY_ASSIGN(auto select, store.conn.prepare("SELECT seq FROM sqlite_sequence"
                                                    " WHERE name = 'zopiru_history'"));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  if (!found) return HistoryState{keep, 0};
  ZOPIRU_TRY_ASSIGN(int64_t last, select.column_int64(0));
  return HistoryState{keep, last};
}

}  // namespace zopiru::e2e
