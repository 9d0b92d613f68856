// The application context: everything the shell knows about the application, built into the
// program as one constant record. It is made once at start (`build_context`), then only read,
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zopiru/config/assets.h"

namespace zopiru::config {

struct PackageInfo {
  std::string name;
  std::string description;
  std::string authors;
  std::string short_name;
  std::string version;  // the updater reads it as its own Version (updates/version.h)
};

// A window showing one of the program's own pages. Sizes are logical (device-independent)
// pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // an application page, relative to the application's origin
  std::string title;
  std::optional<double> width, height;  // absent: the size the opening page asks for
  double min_width = 0;
  double min_height = 0;
  bool centered = false;
  bool created_at_start = false;  // false: the setup step makes it
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool zoom_hotkeys = false;
  bool engine_accelerator_keys = true;
  bool drops_reach_page = false;  // the shell swallows drag and drop
};

// A built-in shell command that the pages of `window` may call. Like every command, it is
// answered only to the application's own pages, never to a remote page.
struct PermissionGrant {
  std::string command;
  std::string window;  // the label of the window it is granted to
};

// One image of the window icon, as a PNG file.
struct IconImage {
  unsigned size = 0;  // width and height in pixels
  std::span<const uint8_t> png;
};

// The program's identifier: names its folders in the user's data and cache homes.
inline constexpr std::string_view kIdentifier = "org.zopiru.client";

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // kIdentifier
  PackageInfo package;
  // `main`, which the setup step makes, and `tuto`, made when the main page opens its page.
  // Chat windows show no page of ours: the shell makes them from the main page's request.
  std::vector<WindowConfig> windows;
  std::vector<std::string> build_icons;  // used by packaging only
  nlohmann::json plugins;                // section name → settings; holds `updater`
  AssetTable assets;
  std::vector<PermissionGrant> grants;
  std::vector<IconImage> icon;  // empty: windows open without the program's icon

  // The window entry labelled `label` (exact), or nullptr.
  const WindowConfig* window(std::string_view label) const;
  // The grant of built-in command `command` to window `label`, or nullptr.
  const PermissionGrant* grant(std::string_view command, std::string_view label) const;
};

// The name under which the built-in configuration is known in start-up failure messages.
inline constexpr std::string_view kConfigName = "config";

// Builds the context around `assets` (which must outlive it). Never fails: only the icon can
// be missing, and then `icon` is empty.
AppContext build_context(const AssetTable& assets);

}  // namespace zopiru::config
