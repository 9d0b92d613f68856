// Whether a download can take the running program's place: a signed file of the right version
// may still be another kind of file (the release's package, an archive) or a build for another
// processor, which would leave a portable copy that no longer starts.
#pragma once

#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::updates {

inline constexpr std::string_view kNotAProgramHere =
    "the download is not a program for this system and processor";

// Succeeds when `bytes` begin with the header of an ELF program (an executable, position
// independent or not) of the same class, byte order and machine as `reference`, the header of
// a program known to run here. Fails with kNotAProgramHere followed by the reason in brackets.
base::Expected<void, std::string> check_program_like(base::ByteView bytes,
                                                     base::ByteView reference);

// The same, with the running program's own header as the reference.
base::Expected<void, std::string> check_runs_here(base::ByteView bytes);

}  // namespace zopiru::updates
