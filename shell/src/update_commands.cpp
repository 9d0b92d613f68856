/*
 * Checks for and installs signed updates on behalf of the page. update_check_command runs check on
 * a blocking thread, stores what it found in the registered PendingUpdate and answers with the
 * offer or null. update_install_command takes the stored update and runs install, which downloads
 * and verifies it. For a portable copy it then replaces the executable and exits; otherwise it
 * writes and launches an installer package and ends the process. A check must come first, or the
 * install answers kNothingPending.
 */
#include "zopiru/shell/update_commands.h"

#include <cstdlib>
#include <memory>
#include <system_error>

#include "zopiru/shell/data_dir.h"
#include "zopiru/updates/check.h"
#include "zopiru/updates/download.h"
#include "zopiru/updates/installer.h"
#include "zopiru/updates/minisign.h"
#include "zopiru/updates/pending_update.h"
#include "zopiru/updates/portable.h"

namespace zopiru::shell {

namespace {

namespace fs = std::filesystem;
using CheckResult = base::Expected<std::optional<updates::AvailableUpdate>, std::string>;
using InstallResult = base::Expected<void, std::string>;

// Portable mode is decided as in install, by whether portable_data_dir finds a folder; an
// installer kind is set only outside portable mode.
CheckResult check(App& app, const updates::SignedUpdater& updater) {
  updates::Target target;
  target.portable = portable_data_dir(app.platform).has_value();
  if (!target.portable) target.installer = updater.installer;
  // Both ways of installing work beside the executable: a path without a folder cannot be
  // updated.
  const auto exe = app.platform.executable_path();
  if (!exe || !exe->has_parent_path()) {
    return base::unexpected(std::string("Failed to determine updater package extract path."));
  }
  ZOPIRU_TRY_ASSIGN(const auto current, updates::parse_version(app.context.version));
  return updates::check_for_update(updater.settings, current, target);
}

// The portable replacement on the platform's process services.
class PlatformReplace final : public updates::ReplaceSystem {
 public:
  explicit PlatformReplace(Platform& platform) : platform_(platform) {}
  base::Expected<fs::path, std::string> executable_path() override {
    return platform_.executable_path();
  }
  updates::SystemResult start(const fs::path& program) override {
    return platform_.start_process(program);
  }

 private:
  Platform& platform_;
};

InstallResult install(App& app, updates::AvailableUpdate update, updates::InstallerKind installer) {
  const bool portable = portable_data_dir(app.platform).has_value();
  const auto& settings = update.settings;
  auto bytes = updates::download_update(update.download_url, updates::user_agent(app.context.version));
  if (!bytes) return base::unexpected(std::move(bytes).error());
  // The download is checked against the configured public key before anything is written or
  // started.
  ZOPIRU_TRY(updates::verify_update(settings.pubkey, update.signature, base::view(*bytes),
                                 update.version, settings.require_signed_version));

  // The portable path exits with 0 as soon as the replacement is placed; a failure is reported
  // with kReplaceFailed in front.
  if (portable) {
    PlatformReplace system(app.platform);
    if (auto placed = updates::install_portable_update(base::view(*bytes), system); !placed) {
      return base::unexpected(std::string(kReplaceFailed) + placed.error());
    }
    app.platform.exit(0);
    return {};
  }

  ZOPIRU_TRY_ASSIGN(const auto package, updates::unpack_installer(std::move(*bytes), installer));
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return base::unexpected(ec.message());
  ZOPIRU_TRY_ASSIGN(const auto file, updates::write_installer(package, temp));
  // A Deb package is opened with the desktop's handler. Any other kind gets a launch command,
  // which receives SYSTEMROOT when that variable is set.
  if (package.kind == updates::PackageKind::Deb) {
    ZOPIRU_TRY(app.platform.open_with_desktop(file));
  } else {
    const char* root = std::getenv("SYSTEMROOT");
    const auto launch = updates::installer_launch(
        file, package.kind, settings.install_mode,
        root ? std::optional<std::string>(root) : std::nullopt);
    ZOPIRU_TRY(app.platform.launch_installer(launch.program, launch.parameters));
  }
  app.platform.end_process(0);
  // Only a platform that could not end the process gets here.
  app.platform.restart();
  return {};
}

}  // namespace

void update_check_command(App& app, CommandCall& call) {
  app.runtime.spawn([&app, respond = call.respond] {
    auto pending = app.state.get<updates::PendingUpdate>();
    const auto updater = app.state.get<updates::SignedUpdater>();
    // Without both registered pieces the check answers null, the same answer as when no update is
    // found.
    if (!pending || !updater) return respond.resolve(nullptr);
    app.runtime.spawn_blocking<CheckResult>(
        [&app, updater] { return check(app, *updater); },
        [pending = std::move(pending), respond](JobOutcome<CheckResult> out) {
          if (!out.value) return respond.reject(std::move(out.failure));
          if (!*out.value) return respond.reject(std::move(*out.value).error());
          auto found = std::move(**out.value);
          const Json answer = found ? updates::update_offer(*found) : Json(nullptr);
          // The result, even an empty one, replaces whatever was pending, so a check that finds
          // nothing clears an earlier offer. The page is answered only after the result is stored.
          if (auto stored = pending->replace(std::move(found)); !stored) {
            return respond.reject(std::move(stored).error());
          }
          respond.resolve(answer);
        });
  });
}

void update_install_command(App& app, CommandCall& call) {
  app.runtime.spawn([&app, respond = call.respond] {
    const auto pending = app.state.get<updates::PendingUpdate>();
    if (!pending) return respond.reject(std::string(kUpdatesUnavailable));
    const auto updater = app.state.get<updates::SignedUpdater>();
    // With no SignedUpdater registered, the installer kind falls back to
    // updates::installer_kind().
    const auto kind = updater ? updater->installer : updates::installer_kind();
    auto taken = pending->take();
    if (!taken) return respond.reject(std::move(taken).error());
    // An empty result from take means no check has stored an update.
    if (!*taken) return respond.reject(std::string(kNothingPending));
    app.runtime.spawn_blocking<InstallResult>(
        [&app, update = std::move(**taken), kind]() mutable {
          return install(app, std::move(update), kind);
        },
        [respond](JobOutcome<InstallResult> out) {
          if (!out.value) return respond.reject(std::move(out.failure));
          if (!*out.value) return respond.reject(std::move(*out.value).error());
          respond.resolve(nullptr);
        });
  });
}

}  // namespace zopiru::shell
