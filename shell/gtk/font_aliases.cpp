#include "zopiru/shell/font_aliases.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "zopiru/base/c_handle.h"

namespace zopiru::shell {

const std::vector<std::string_view> kPageSansFamilies = {"Tahoma", "Segoe UI", "Verdana",
                                                         "Trebuchet MS"};

namespace {

using Pattern = base::CHandle<FcPattern, FcPatternDestroy>;
using FcString = base::CHandle<FcChar8, FcStrFree>;

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The family that a request for sans-serif ends on, as the web process resolves it.
std::optional<std::string> sans_serif_family() {
  Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  if (!pattern || !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return {};
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  FcChar8* family = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) return {};
  return std::string(reinterpret_cast<const char*>(family));
}

// Whole or not at all, so that a web process of a program starting beside this one never reads
// half a configuration.
bool write_whole(const std::filesystem::path& file, const std::string& text) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto partial = file;
  partial += ".part" + std::to_string(::getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) {
      std::filesystem::remove(partial, ignored);
      return false;
    }
  }
  std::filesystem::rename(partial, file, ignored);
  if (ignored) std::filesystem::remove(partial, ignored);
  return std::filesystem::exists(file);
}

}  // namespace

std::string font_aliases_config(const std::filesystem::path& system_config,
                                const std::vector<std::string_view>& families,
                                std::string_view target) {
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include>" + xml_escaped(system_config.native()) + "</include>\n";
  for (const auto family : families) {
    text += "  <alias binding=\"same\"><family>" + xml_escaped(family) +
            "</family><accept><family>" + xml_escaped(target) + "</family></accept></alias>\n";
  }
  return text + "</fontconfig>\n";
}

std::filesystem::path page_fonts_file() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "zopiru-fonts.conf";
}

void alias_page_fonts(const std::filesystem::path& file) {
  if (const char* set = std::getenv("FONTCONFIG_FILE")) {
    // Ours, inherited by a copy of the program that this one started: made again below from
    // the system's own configuration, which it must not include in its turn.
    if (file.native() != set) return;
    unsetenv("FONTCONFIG_FILE");
  }
  if (!FcInit()) return;
  const FcString system_config(FcConfigFilename(nullptr));
  const auto family = sans_serif_family();
  if (!system_config || !family) return;
  const auto text = font_aliases_config(reinterpret_cast<const char*>(system_config.get()),
                                        kPageSansFamilies, *family);
  if (write_whole(file, text)) setenv("FONTCONFIG_FILE", file.c_str(), 1);
}

}  // namespace zopiru::shell
