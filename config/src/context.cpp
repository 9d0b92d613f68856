/*
 * Assembles the built-in application context: the main and tuto window entries, updater settings
 * taken from update_build, the caller's asset table, the generated icon images and one command
 * grant. The window and grant lookups scan their vectors linearly and return the first match.
 */
#include "zopiru/config/context.h"

#include "embedded_icon.h"
#include "zopiru/config/update_build.h"

namespace zopiru::config {

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const PermissionGrant* AppContext::grant(std::string_view command, std::string_view label) const {
  for (const auto& g : grants) {
    if (g.command == command && g.window == label) return &g;
  }
  return nullptr;
}

AppContext build_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = "Zopiru";
  // ZOPIRU_VERSION must be defined when compiling. The package entry below copies this value.
  c.version = ZOPIRU_VERSION;
  c.identifier = kIdentifier;

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Zopiru";
  main.width = 1150;
  main.height = 760;
  main.min_width = 360;
  main.min_height = 500;
  main.centered = true;
  c.windows.push_back(main);

  // Leaves width, height and centering at their defaults, so unlike main it opens uncentered.
  WindowConfig tuto;
  tuto.label = "tuto";
  tuto.page = "tuto.html";
  tuto.title = "Tuto Zopiru";
  tuto.min_width = 420;
  tuto.min_height = 360;
  c.windows.push_back(tuto);

  c.build_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};
  // The updater section is read by name as the plugin "updater".
  const UpdateBuild update = update_build();
  c.plugins = {
      {"updater",
       {
           {"endpoints", {update.endpoint}},
           {"pubkey", update.pubkey},
           {"requireSignedVersion", true},
           {"windows", {{"installMode", "passive"}}},
       }},
  };

  // Copies only the span, so the table's entries must outlive the context.
  c.assets = assets;
  const auto icon = embedded_icon();
  c.icon.assign(icon.begin(), icon.end());

  // Built after c.version is set, so both versions match.
  c.package = {"Zopiru", "Zopiru : la messagerie de 2006, refaite pour aujourd'hui", "",
               "zopiru", c.version};

  // The pages need one built-in command, the version query, and only in the main window.
  c.grants.push_back({"app_version", "main"});
  return c;
}

}  // namespace zopiru::config
