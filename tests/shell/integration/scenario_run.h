// What the windowed runs of the real program share: a failure ends the run at once with code 1;
// each run has a fresh home of its own, the environment of a windowed test and a deadline; and
// exit code 0 counts only once the scenario has said that it ended (`scenario_done`).
#pragma once

#include <glib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace zopiru::shell::testing {

[[noreturn]] inline void fail(const std::string& why) {
  std::cerr << "FAIL: " << why << std::endl;
  std::_Exit(1);
}

inline std::filesystem::path scenario_home;
inline bool scenario_done = false;

// Call first in main: makes the home (removed at the end) and points the program at it.
inline void prepare_scenario_run(const std::string& name) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("zopiru-" + name + "-XXXXXX")).native();
  if (!mkdtemp(dir.data())) fail("no temporary folder");
  scenario_home = dir;
  std::atexit([] {
    if (!scenario_done) fail("the program ended before the scenario did");
    std::error_code ignored;
    std::filesystem::remove_all(scenario_home, ignored);
  });
  setenv("HOME", dir.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { fail("the scenario did not finish"); },
                        nullptr);
}

}  // namespace zopiru::shell::testing
