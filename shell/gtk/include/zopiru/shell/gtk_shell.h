// The platform on WebKitGTK 4.1 and GTK 3: one GtkWindow with one WebKitWebView per label, the
// application origin served from the asset table, and the page bridge `__SHELL_BRIDGE__`.
//
// Construct it on the main thread after gtk_init; every method except the ones a Responder
// uses internally runs on the main thread. This header keeps GTK out of its includers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/config/context.h"
#include "zopiru/shell/commands.h"
#include "zopiru/shell/platform.h"
#include "zopiru/shell/sandbox_check.h"

namespace zopiru::shell {

class GtkShell final : public Platform {
 public:
  // `sandbox` tells whether the web processes can be sandboxed; made early, its check overlaps
  // the rest of the start.
  explicit GtkShell(const config::AppContext& context, SandboxCheck sandbox = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Every page call goes here, on the main thread.
  void set_command_handler(std::function<void(CommandCall)> handler);
  // Every window event goes here; for a close request the answer decides.
  void set_window_event_handler(
      std::function<CloseDecision(const std::string& label, WindowEvent)> handler);
  // Told when a window's page has finished loading.
  void set_page_loaded_handler(std::function<void(const std::string& label)> handler);

  // Runs the event loop, calling `setup` once when it starts. Answers the exit code given to
  // exit(), or the setup step's error (the loop is then left at once).
  base::Expected<int, std::string> run(std::function<Status()> setup);

  // What a window looks like now, for tests and measurements.
  struct WindowState {
    std::string title;
    int width = 0, height = 0;  // inner size, logical pixels
    bool urgent = false;
    bool focused = false;
    bool maximized = false;
  };
  std::optional<WindowState> window_state(std::string_view label) const;
  // Asks the window to close, as its close button does.
  Status request_close(std::string_view label);

  // Platform
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  base::Expected<bool, std::string> is_focused(std::string_view label) const override;
  base::Expected<bool, std::string> is_maximized(std::string_view label) const override;
  Status request_attention(std::string_view label) override;
  Status set_size(std::string_view label, double width, double height) override;
  Status focus(std::string_view label) override;
  Status set_title(std::string_view label, std::string_view title) override;
  Status destroy(std::string_view label) override;
  Status evaluate_script(std::string_view label, std::string_view script) override;
  Status build_window(WindowOptions options) override;
  void exit(int code) override;
  void end_process(int code) override;
  void restart() override;
  base::Expected<std::filesystem::path, std::string> app_local_data_dir() const override;
  base::Expected<std::filesystem::path, std::string> executable_path() const override;
  Status start_process(const std::filesystem::path& program) override;
  Status launch_installer(const std::filesystem::path& program,
                          const std::string& parameters) override;
  Status open_with_desktop(const std::filesystem::path& file) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zopiru::shell
