// A platform without a display: windows are records, and every operation is logged so that a
// test can check what a handler did. Any operation can be made to fail for one label.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zopiru/shell/platform.h"

namespace zopiru::shell::testing {

// Width and height start at 800 × 600 unless build_window is given sizes.
struct FakeWindow {
  WindowOptions options;
  std::string title;
  double width = 800, height = 600;
  bool focused = false;
  bool maximized = false;
  bool urgent = false;
};

class FakePlatform final : public Platform {
 public:
  // std::less<> lets lookups by string_view, as in has_window and check, work without building a
  // std::string.
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<std::string> log;  // "attention tuto", "destroy chat-0", "eval main <script>"...
  // For example, "focus chat-0" makes focus on chat-0 fail. "build <label>" refuses building that
  // window.
  std::set<std::string> failing;  // "<operation> <label>" that answer an error
  // Set only by exit. end_process and restart just log.
  std::optional<int> exit_code;
  std::filesystem::path data_home = "/home/user/.local/share";
  bool data_home_fails = false;
  std::filesystem::path exe = "/opt/zopiru/Zopiru";
  bool exe_fails = false;
  std::optional<std::string> installer_refusal;  // launch_installer's and open_with_desktop's answer when set
  // Called by build_window before the window exists, to look at the state at that moment.
  std::function<void(const WindowOptions&)> on_build;

  // Creates or reuses the record without logging, without on_build and without the failing set.
  // Windows prepared here leave no trace in the log.
  FakeWindow& add(const std::string& label, bool focused = false) {
    auto& w = windows[label];
    w.options.label = label;
    w.focused = focused;
    return w;
  }

  // Labels come out in sorted order, since windows is a std::map.
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  bool has_window(std::string_view label) const override { return windows.contains(label); }

  // check has already proved that the label exists, so find(...)->second is valid.
  base::Expected<bool, std::string> is_focused(std::string_view label) const override {
    if (auto s = check("is_focused", label); !s) return base::unexpected(s.error());
    return windows.find(label)->second.focused;
  }
  base::Expected<bool, std::string> is_maximized(std::string_view label) const override {
    if (auto s = check("is_maximized", label); !s) return base::unexpected(s.error());
    return windows.find(label)->second.maximized;
  }
  Status request_attention(std::string_view label) override {
    return act("attention", label, [](FakeWindow& w) { w.urgent = true; });
  }
  Status set_size(std::string_view label, double width, double height) override {
    // For example, asking for a width of 100 with a min_width of 400 leaves 400.
    return act("size", label, [&](FakeWindow& w) {
      // Like a real window, the minimum size still holds.
      w.width = std::max(width, w.options.min_width);
      w.height = std::max(height, w.options.min_height);
    });
  }
  Status focus(std::string_view label) override {
    return act("focus", label, [](FakeWindow& w) { w.focused = true; });
  }
  Status set_title(std::string_view label, std::string_view title) override {
    return act("title", label, [&](FakeWindow& w) { w.title = title; });
  }
  Status destroy(std::string_view label) override {
    auto s = act("destroy", label, [](FakeWindow&) {});
    // The window is erased only after act succeeded, which means it exists.
    if (s) windows.erase(windows.find(label));
    return s;
  }
  Status evaluate_script(std::string_view label, std::string_view script) override {
    // eval bypasses act: it logs the script text after the label and changes no window record.
    auto s = check("eval", label);
    if (s) log.push_back("eval " + std::string(label) + " " + std::string(script));
    return s;
  }
  Status build_window(WindowOptions options) override {
    // on_build sees every attempt, including refused and duplicate ones, because it runs before
    // both checks.
    if (on_build) on_build(options);
    const std::string key = "build " + options.label;
    // A listed refusal wins over the duplicate check.
    if (failing.contains(key)) return base::unexpected("refused: " + key);
    if (windows.contains(options.label)) return base::unexpected("exists: " + options.label);
    log.push_back(key);
    auto& w = windows[options.label];
    w.title = options.title;
    // Sizes left unset keep the 800 × 600 defaults, or those of a window already added.
    if (options.width) w.width = *options.width;
    if (options.height) w.height = *options.height;
    // The options are moved in last, after title and sizes have been read from them.
    w.options = std::move(options);
    return {};
  }
  void exit(int code) override {
    log.push_back("exit " + std::to_string(code));
    exit_code = code;
  }
  // end_process leaves exit_code empty, so a test can tell exit from end.
  void end_process(int code) override { log.push_back("end " + std::to_string(code)); }
  void restart() override { log.push_back("restart"); }
  base::Expected<std::filesystem::path, std::string> app_local_data_dir() const override {
    if (data_home_fails) return base::unexpected(std::string("no data home"));
    return data_home / "org.zopiru.client";
  }
  base::Expected<std::filesystem::path, std::string> executable_path() const override {
    if (exe_fails) return base::unexpected(std::string("no executable path"));
    return exe;
  }
  Status start_process(const std::filesystem::path& program) override {
    log.push_back("start " + program.native());
    return {};
  }
  Status launch_installer(const std::filesystem::path& program,
                          const std::string& parameters) override {
    // One refusal text serves launch_installer and open_with_desktop. A refused call logs nothing.
    if (installer_refusal) return base::unexpected(*installer_refusal);
    log.push_back("installer " + program.native() + " " + parameters);
    return {};
  }
  Status open_with_desktop(const std::filesystem::path& file) override {
    if (installer_refusal) return base::unexpected(*installer_refusal);
    log.push_back("open " + file.native());
    return {};
  }

 private:
  Status check(std::string_view op, std::string_view label) const {
    const std::string key = std::string(op) + " " + std::string(label);
    // A missing window fails exactly like a listed failure, with the same "failed: <op> <label>"
    // text.
    if (failing.contains(key) || !windows.contains(label)) return base::unexpected("failed: " + key);
    return {};
  }
  template <class F>
  Status act(std::string_view op, std::string_view label, F&& f) {
    auto s = check(op, label);
    if (!s) return s;
    // The operation is logged only after the check passes, and before the window changes.
    log.push_back(std::string(op) + " " + std::string(label));
    f(windows.find(label)->second);
    return s;
  }
};

}  // namespace zopiru::shell::testing
