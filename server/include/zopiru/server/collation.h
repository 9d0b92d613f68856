// The order in which the contact list comes: by the name shown (the pseudo, else the
// identifier) as a French reader sorts words — letters alike whatever their case or accents —
// then by identifier.
#pragma once

#include <string_view>

namespace zopiru::server {

// <0, 0 or >0. French, primary strength: "émile" and "Emile" compare equal.
int compare_french_base(std::string_view a, std::string_view b);
// The default order of texts (the root locale, every difference counted).
int compare_default(std::string_view a, std::string_view b);

// The contact list's order: `shown` is the pseudo, or the identifier when it has none.
bool contact_before(std::string_view shown_a, std::string_view name_a, std::string_view shown_b,
                    std::string_view name_b);

}  // namespace zopiru::server
