// A failed step ends the benchmark with its reason instead of timing what did not run.
#pragma once

#include <benchmark/benchmark.h>

namespace mls_bench {

inline void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

}  // namespace mls_bench
