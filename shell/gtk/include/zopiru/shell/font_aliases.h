// The pages ask first for families of another desktop (Tahoma, "Segoe UI", Verdana, "Trebuchet
// MS") and then for the generic sans-serif. Where those families are missing, the web process
// asks fontconfig for each in turn, at each size the first screen uses, before it settles on the
// generic: some ten milliseconds of the page's way to its first paint. Declaring each of them an
// acceptable name of the family that sans-serif resolves to here ends every lookup at the first
// name, with the very font that the page would have reached anyway; a system that has one of
// them still draws it.
//
// The declaration is a fontconfig file of our own that includes the system's configuration;
// FONTCONFIG_FILE names it to the web processes, which inherit the environment (the sandbox must
// bind the file: see web_sandbox.cpp).
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace zopiru::shell {

// The families that the pages name before a generic sans-serif.
extern const std::vector<std::string_view> kPageSansFamilies;

// The text of a fontconfig file that loads `system_config` and then declares each of `families`
// an acceptable name of `target`.
std::string font_aliases_config(const std::filesystem::path& system_config,
                                const std::vector<std::string_view>& families,
                                std::string_view target);

// Makes that file as `file` for this system's configuration and sans-serif, then names it in
// FONTCONFIG_FILE for the processes started from then on. The file is made on a thread of its
// own, beside the rest of the start; nothing happens when FONTCONFIG_FILE names another file
// (the user's choice stays), when fontconfig resolves nothing or when the file cannot be
// written.
class PageFontAliases {
 public:
  // Reads the environment: make it before any thread that changes it.
  explicit PageFontAliases(std::filesystem::path file);
  // Waits for a file still being made.
  ~PageFontAliases();
  PageFontAliases(PageFontAliases&&) noexcept = default;
  PageFontAliases& operator=(PageFontAliases&&) noexcept = default;

  // Waits for the file and, once it is written, sets FONTCONFIG_FILE. Changes the environment:
  // call it while no other thread reads it.
  void apply();

 private:
  std::filesystem::path file_;
  std::future<bool> written_;
};

// Where the program keeps that file: the user's runtime folder, which is private to the user
// and emptied at the end of the session.
std::filesystem::path page_fonts_file();

}  // namespace zopiru::shell
