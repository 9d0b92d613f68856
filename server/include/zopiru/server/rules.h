// What the server accepts from its users: identifiers, passwords, recovery phrases, profile
// texts, statuses, key packages and pictures. Each check answers the French text shown to the
// user, or nullopt when the value passes.
//
// Texts arrive as UTF-8 (JSON strings, already well formed). Where the page and the test
// server count a length in UTF-16 units (a password, a message id) or in characters (a pseudo),
// the same unit is counted here, so that a value passes or fails alike on either server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"

namespace zopiru::server {

// ---- lengths and blanks as the page counts them

// Characters (code points).
std::size_t code_points(std::string_view text);
// UTF-16 units: a character beyond U+FFFF counts twice.
std::size_t utf16_units(std::string_view text);
// Whether `c` is white space as the page's scripts see it (ASCII blanks, no-break spaces, the
// typographic spaces, line and paragraph separators, the byte-order mark).
bool is_blank(char32_t c);
// Without the blanks at both ends.
std::string_view trim_blanks(std::string_view text);
// Lower case, as the scripts' toLowerCase (the default case mapping, no locale).
std::string lower_case(std::string_view text);

// ---- identifiers, passwords, phrases, profile texts

// Blanks around and capitals are not part of a typed identifier.
std::string normalize_username(std::string_view typed);
// 3 to 20 of a-z, 0-9, _ and ., without two dots in a row.
bool is_username(std::string_view name);
std::optional<std::string> username_problem(std::string_view name);
// Names that look official are kept from users.
bool is_reserved(std::string_view name);

// Null when the value is not a text.
std::optional<std::string> password_problem(const std::string* password);

// Lower case, words separated by single spaces: the phrase is checked as its words.
std::string normalize_phrase(std::string_view typed);
std::optional<std::string> phrase_problem(std::string_view phrase);

// A pseudo or a personal message, `label` naming it in the answer. Null when not a text.
std::optional<std::string> text_problem(const std::string* value, std::string_view label);

// A preset picture's id: 1 to 32 of a-z, 0-9 and -.
bool is_descriptor_id(std::string_view id);

// ---- the rest of what users send

// The page counts any status it does not know as offline; the server does the same.
std::string normalize_status(const std::string* value);

// A key package: canonical base64, not empty, at most limits::kKeyPackageBytes once decoded.
bool is_key_package(std::string_view text);

// The picture's type read from its first bytes (PNG, JPEG, GIF, WebP), never taken from the
// request; nullopt for anything else.
std::optional<std::string> image_type(base::ByteView bytes);

}  // namespace zopiru::server
