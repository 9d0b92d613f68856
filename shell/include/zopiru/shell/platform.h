// The desktop shell as the handlers see it: windows known by their labels, each carrying one
// web view, and the few process-wide services the handlers need. The WebKitGTK backend
// (shell/gtk/) implements it for real; tests use a fake.
//
// Window operations are called on the main thread; the process and folder services (from
// `exit` on) may be called from any thread. Window operations answer an error text when the
// window does not exist or the platform refuses; callers decide whether that matters.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zopiru/base/expected.h"

namespace zopiru::shell {

using Status = base::Expected<void, std::string>;

class Platform;

// What a page asked for when it opened a window, as the backend carries it: the link to the
// requesting page (which a window built for the request keeps, so that the page can script
// it) and the geometry the page asked for, which the backend applies when it shows the window.
struct WindowFeatures {
  const void* opener = nullptr;  // owned by the backend; opaque to the handlers
};

// A new-window request of a page (`window.open`, or a link that opens a new window).
struct NewWindowRequest {
  std::string url;  // absolute; an empty `window.open` URL arrives as "about:blank"
  WindowFeatures features;
  // The address of the document shown in the requesting window (its top frame).
  std::string from;
};

struct NewWindowDecision {
  enum class Kind {
    Refuse,   // the page's window.open answers null
    Create,   // the page gets the window just built under `label`
    Default,  // the web view handles the request itself
  };
  Kind kind = Kind::Refuse;
  std::string label;

  static NewWindowDecision refuse() { return {Kind::Refuse, {}}; }
  static NewWindowDecision create(std::string label) { return {Kind::Create, std::move(label)}; }
};

using NewWindowHandler = std::function<NewWindowDecision(const NewWindowRequest&)>;
// Whether a window may go to `url`, in its top frame or in a frame inside it: its first page, a
// link, a script, a form, a reload, a return through the history. A refused navigation does not
// happen: the window keeps what it shows.
using NavigationHandler = std::function<bool(std::string_view url)>;
using TitleHandler =
    std::function<void(Platform&, const std::string& label, const std::string& title)>;

// Everything needed to build one window and its web view.
struct WindowOptions {
  std::string label;
  // An application page ("index.html", served from the asset table) or an outside address
  // ("about:blank").
  std::string url;
  bool app_page = true;
  std::string title;
  std::optional<double> width, height;  // initial inner size
  double min_width = 0, min_height = 0;
  bool centered = false;
  // Set when the window answers a page's request: the new web view is tied to the opener.
  std::optional<WindowFeatures> features;
  // The folder of the web view's persistent data (local storage...); only the first window
  // of the program decides it, and absent leaves it to the shell.
  std::optional<std::filesystem::path> data_dir;
  NewWindowHandler on_new_window;  // absent: every request of this window's page is refused
  NavigationHandler on_navigation;  // absent: nothing loads, not even `url`
  TitleHandler on_title;            // absent: the title stays as set
};

enum class WindowEvent { CloseRequested, Destroyed, FocusChanged };

enum class CloseDecision { Proceed, Cancel };

class Platform {
 public:
  virtual ~Platform() = default;

  // Labels of the windows that carry a web view, in no particular order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;

  virtual base::Expected<bool, std::string> is_focused(std::string_view label) const = 0;
  virtual base::Expected<bool, std::string> is_maximized(std::string_view label) const = 0;
  // The non-critical kind: the window is marked as wanting attention, nothing more.
  virtual Status request_attention(std::string_view label) = 0;
  // Sets the inner size in logical pixels; the window's minimum size still holds.
  virtual Status set_size(std::string_view label, double width, double height) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status set_title(std::string_view label, std::string_view title) = 0;
  // Destroys the window at once, without a close request.
  virtual Status destroy(std::string_view label) = 0;
  // Starts evaluating `script` in the window's page; the result is not awaited.
  virtual Status evaluate_script(std::string_view label, std::string_view script) = 0;
  // Builds and shows the window; a window made for a request is shown once the web view is
  // ready for it.
  virtual Status build_window(WindowOptions options) = 0;

  // Ends the program with `code` (orderly: the event loop stops, the process exits). In a test
  // backend it only records the code.
  virtual void exit(int code) = 0;
  // Ends the process at once with `code`, without the orderly exit. In a test backend it only
  // records the code and returns.
  virtual void end_process(int code) = 0;
  // Starts the program again: a new process of the running executable, then the orderly exit.
  virtual void restart() = 0;

  // The application's local data folder: the user's data home joined with the identifier.
  virtual base::Expected<std::filesystem::path, std::string> app_local_data_dir() const = 0;
  // The running executable's full path.
  virtual base::Expected<std::filesystem::path, std::string> executable_path() const = 0;
  // Starts `program` as a new process with no argument, the same environment, working folder
  // and standard streams; does not wait for it.
  virtual Status start_process(const std::filesystem::path& program) = 0;
  // Asks the system shell to open an installer: `program` run with `parameters` (one command
  // line). Fails with the shell's reason, such as no application being associated with it.
  virtual Status launch_installer(const std::filesystem::path& program,
                                  const std::string& parameters) = 0;
  // Hands `file` to the desktop's application for its type, as a package to the desktop's
  // installer for packages, and waits for the desktop's answer, which comes once the
  // application has started.
  // Fails with "no application is associated with the installer" when nothing can open it.
  virtual Status open_with_desktop(const std::filesystem::path& file) = 0;
};

}  // namespace zopiru::shell
