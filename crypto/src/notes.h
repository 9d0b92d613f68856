// The notes pad: short private texts a user keeps for themself, in `zopiru_notes` of their
// own database. At most 10,000 notes of at most 49,152 bytes each.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "store.h"

namespace zopiru::e2e {

inline constexpr size_t kNoteMaxBytes = 49152;
inline constexpr int64_t kNotesMax = 10000;

struct NoteAdded {
  int64_t id;
  int64_t at;  // Unix seconds
};

// Stores the text untrimmed with the font's compact JSON text. Fails with "note vide ou trop
// longue" (over the limit, or only white space), "trop de notes : fais un peu de ménage" (the
// pad is full), "police de note trop imbriquée" (a font nested deeper than any real one), or
// a database error; a failure writes nothing.
Result<NoteAdded> notes_add(E2eStore& store, std::string_view text, const Json& font);

// Every note in id order, as objects {at, font, id, text}; a stored font that is not a JSON
// text reads as {}. Any unreadable row fails the whole list.
Result<Json> notes_list(E2eStore& store);

Result<void> notes_clear(E2eStore& store);

}  // namespace zopiru::e2e
