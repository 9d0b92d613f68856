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

using Config = base::CHandle<FcConfig, FcConfigDestroy>;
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
std::optional<std::string> sans_serif_family(FcConfig* config) {
  Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  if (!pattern || !FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return {};
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(config, pattern.get(), &result));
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
  std::error_code failed;
  std::filesystem::rename(partial, file, failed);
  if (failed) std::filesystem::remove(partial, ignored);
  return !failed;
}

// The system's configuration by its own name, never by FONTCONFIG_FILE: that may already name
// `file`, for a copy of the program that this one started, and the file must not include
// itself. A configuration of its own, as the process's default one is GTK's to make.
bool write_page_fonts_file(const std::filesystem::path& file) {
  const Config config(FcConfigCreate());
  if (!config) return false;
  const FcString system_config(
      FcConfigGetFilename(config.get(), reinterpret_cast<const FcChar8*>("fonts.conf")));
  if (!system_config ||
      !FcConfigParseAndLoad(config.get(), system_config.get(), FcTrue) ||
      !FcConfigBuildFonts(config.get())) {
    return false;
  }
  const auto family = sans_serif_family(config.get());
  return family &&
         write_whole(file, font_aliases_config(reinterpret_cast<const char*>(system_config.get()),
                                               kPageSansFamilies, *family));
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

PageFontAliases::PageFontAliases(std::filesystem::path file) : file_(std::move(file)) {
  if (const char* set = std::getenv("FONTCONFIG_FILE"); set && file_.native() != set) return;
  try {
    written_ = std::async(std::launch::async, write_page_fonts_file, file_);
  } catch (const std::system_error&) {
    // No thread to be had: the page looks its families up the long way.
  }
}

PageFontAliases::~PageFontAliases() = default;  // the future of std::async waits for its thread

void PageFontAliases::apply() {
  if (written_.valid() && written_.get()) setenv("FONTCONFIG_FILE", file_.c_str(), 1);
}

}  // namespace zopiru::shell
