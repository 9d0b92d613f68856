// The engine on a line protocol, for tools and tests that drive the real engine from another
// process: one JSON object {"cmd": NAME, "args": VALUE} per input line, one answer per line,
// {"ok": VALUE} or {"error": TEXT}. A line that is not such an object answers an error and the
// next line is read; absent "args" stand for null.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "zopiru/e2e.h"

namespace zopiru::e2e {

// The answer to one request line, without its line break.
std::string answer_line(E2eState& state, std::string_view line);

// Answers every line of `in` on `out`, flushing each answer, until `in` ends.
void serve_lines(E2eState& state, std::istream& in, std::ostream& out);

}  // namespace zopiru::e2e
