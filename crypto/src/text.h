// Checks on the texts that callers send and files hold: white space, JSON.
#pragma once

#include <string_view>

#include "zopiru/e2e.h"

namespace zopiru::e2e {

// True when the text holds only Unicode white space (or nothing): what trimming both ends
// would leave empty. Bytes that are not well-formed UTF-8 count as content.
bool is_blank(std::string_view text);

// Exactly one JSON value, which only JSON white space may follow; a discarded value otherwise.
Json parse_json(std::string_view text);

}  // namespace zopiru::e2e
