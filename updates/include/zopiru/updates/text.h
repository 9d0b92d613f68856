// Small text checks shared by the updater's readers.
#pragma once

#include <string_view>

namespace zopiru::updates {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace zopiru::updates
