#include "notes.h"

#include <vector>

#include "text.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e {
namespace {

// Fonts are flat objects. The bound keeps serialising and copying them, both recursive, far
// from the end of the stack whatever a caller sends or a file holds.
constexpr size_t kFontMaxDepth = 64;

bool nested_within(const Json& value, size_t max_depth) {
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > max_depth) return false;
    for (const Json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

Json read_font(std::string_view text) {
  Json font = parse_json(text);
  if (font.is_discarded() || !nested_within(font, kFontMaxDepth)) return Json::object();
  return font;
}

base::sqlite::Result<int64_t> count_notes(base::sqlite::Db& db) {
  ZOPIRU_TRY_ASSIGN(auto count, db.prepare("SELECT COUNT(*) FROM zopiru_notes"));
  ZOPIRU_TRY(count.step_row());
  return count.column_int64(0);
}

}  // namespace

Result<NoteAdded> notes_add(E2eStore& store, std::string_view text, const Json& font) {
  if (text.size() > kNoteMaxBytes || is_blank(text)) return fail("note vide ou trop longue");

  // The count and the insert under one lock: another process adding at the same time can
  // neither push the pad past its limit nor make this insert fail on a lock it cannot wait for.
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(int64_t notes, count_notes(tx.db()));
  if (notes >= kNotesMax) return fail("trop de notes : fais un peu de ménage");

  const int64_t at = base::now_seconds();
  if (!nested_within(font, kFontMaxDepth)) return fail("police de note trop imbriquée");
  const std::string font_text = font.dump(-1, ' ', false, Json::error_handler_t::replace);

  ZOPIRU_TRY_ASSIGN(auto insert, tx.db().prepare("INSERT INTO zopiru_notes (at, text, font)"
                                              " VALUES (?1, ?2, ?3)"));
  ZOPIRU_TRY(insert.bind(1, at));
  ZOPIRU_TRY(insert.bind(2, text));
  ZOPIRU_TRY(insert.bind(3, std::string_view(font_text)));
  ZOPIRU_TRY(insert.run());
  const int64_t id = tx.db().last_insert_rowid();
  ZOPIRU_TRY(tx.commit());
  return NoteAdded{id, at};
}

Result<Json> notes_list(E2eStore& store) {
  ZOPIRU_TRY_ASSIGN(auto select,
                 store.conn.prepare("SELECT id, at, text, font FROM zopiru_notes ORDER BY id"));
  Json notes = Json::array();
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, select.step());
    if (!row) break;
    ZOPIRU_TRY_ASSIGN(int64_t id, select.column_int64(0));
    ZOPIRU_TRY_ASSIGN(int64_t at, select.column_int64(1));
    ZOPIRU_TRY_ASSIGN(std::string_view text, select.column_text(2));
    ZOPIRU_TRY_ASSIGN(std::string_view font, select.column_text(3));
    Json note = Json::object();
    note["at"] = at;
    note["font"] = read_font(font);
    note["id"] = id;
    note["text"] = text;
    notes.push_back(std::move(note));
  }
  return notes;
}

Result<void> notes_clear(E2eStore& store) {
  ZOPIRU_TRY_ASSIGN(auto clear, store.conn.prepare("DELETE FROM zopiru_notes"));
  ZOPIRU_TRY(clear.run());
  return {};
}

}  // namespace zopiru::e2e
