// zopiru-updates: the updater outside the window, one call per run, one JSON line out:
// {"ok": value} with exit status 0, or {"error": text} with exit status 1.
//
//   zopiru-updates check --endpoint URL --current VERSION [--portable | --installer nsis|msi|deb]
//   zopiru-updates verify --pubkey BASE64 --version VERSION --signature BASE64 FILE
//   zopiru-updates replace --exe PATH [--no-start] FILE
//
// `check` without --portable or --installer reads the installer mark of this executable, as an
// installed copy of the program does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zopiru/base/system.h"
#include "zopiru/updates/check.h"
#include "zopiru/updates/minisign.h"
#include "zopiru/updates/portable.h"
#include "zopiru/updates/targets.h"

namespace {

using Json = nlohmann::json;
using namespace zopiru::updates;
namespace base = zopiru::base;
namespace fs = std::filesystem;
using Answer = base::Expected<Json, std::string>;

// Printed on stderr with exit status 2 whenever arguments are rejected, which keeps usage mistakes
// apart from failed commands (status 1).
constexpr const char* kUsage =
    "usage : zopiru-updates check --endpoint URL --current VERSION [--portable | --installer nsis|msi|deb]\n"
    "        zopiru-updates verify --pubkey BASE64 --version VERSION --signature BASE64 FICHIER\n"
    "        zopiru-updates replace --exe CHEMIN [--no-start] FICHIER\n";

// Options with a value, flags, and at most one file, as each command allows them.
struct Args {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::optional<std::string> file;
};

// An option listed in with_value takes the next argument as its value, whatever it looks like;
// flags may repeat. When wanted, the first argument not starting with "--" is the file. For
// example, "--pubkey K --version 1.0.0 --signature S f.bin" yields three values and the file
// "f.bin".
std::optional<Args> read_args(const std::vector<std::string>& argv,
                              const std::vector<std::string>& with_value,
                              const std::vector<std::string>& flags, bool wants_file) {
  Args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    const auto& arg = argv[i];
    if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end()) {
      // An option given twice, or as the last argument with no value after it, rejects the whole
      // command line.
      if (i + 1 == argv.size() || a.values.contains(arg)) return std::nullopt;
      a.values[arg] = argv[++i];
    } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      a.flags[arg] = true;
    } else if (wants_file && !a.file && !arg.starts_with("--")) {
      a.file = arg;
    } else {
      return std::nullopt;
    }
  }
  // A command that needs a file fails without one.
  if (wants_file && !a.file) return std::nullopt;
  return a;
}

// A file's bytes, mapped rather than copied: the file is the download as it would be held.
class MappedFile {
 public:
  static base::Expected<MappedFile, std::string> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return base::unexpected("lecture impossible : " + path + " : " + why);
    }
    MappedFile f;
    // An empty file is not mapped, since mmap refuses length 0; bytes() is then a null pointer
    // with size 0.
    f.size_ = static_cast<size_t>(st.st_size);
    if (f.size_ > 0) {
      // The mapping outlives the descriptor, so fd is closed on every path once mapping is done.
      void* p = mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return base::unexpected("lecture impossible : " + path + " : " + why);
      }
      f.data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
    return f;
  }
  // The source is emptied so that its destructor does not unmap what the new object now holds;
  // returning from open depends on this.
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  base::ByteView bytes() const { return {data_, size_}; }

 private:
  MappedFile() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// --portable and --installer exclude each other, and an unknown installer word is a usage error.
// With neither option, the installer mark compiled into this executable decides.
std::optional<Answer> check(const std::vector<std::string>& argv) {
  const auto a = read_args(argv, {"--endpoint", "--current", "--installer"}, {"--portable"}, false);
  if (!a || !a->values.contains("--endpoint") || !a->values.contains("--current")) return std::nullopt;
  Target target;
  target.portable = a->flags.contains("--portable");
  if (const auto kind = a->values.find("--installer"); kind != a->values.end()) {
    static const std::map<std::string, InstallerKind> kKinds = {
        {"nsis", InstallerKind::Nsis}, {"msi", InstallerKind::Msi}, {"deb", InstallerKind::Deb}};
    const auto known = kKinds.find(kind->second);
    if (target.portable || known == kKinds.end()) return std::nullopt;
    target.installer = known->second;
  } else if (!target.portable) {
    target.installer = installer_kind();
  }
  // A bad --current is a command error (status 1), not a usage error.
  auto current = parse_version(a->values.at("--current"));
  if (!current) return base::unexpected(std::move(current).error());
  UpdaterSettings settings;
  // Only the one endpoint is set; every other setting keeps its default.
  settings.endpoints = {a->values.at("--endpoint")};
  auto found = check_for_update(settings, *current, target);
  if (!found) return base::unexpected(std::move(found).error());
  // No newer release prints {"ok": null}.
  if (!*found) return Json(nullptr);
  const auto& u = **found;
  Json offer = update_offer(u);
  offer["url"] = u.download_url;
  offer["signature"] = u.signature;
  return offer;
}

std::optional<Answer> verify(const std::vector<std::string>& argv) {
  const auto a = read_args(argv, {"--pubkey", "--version", "--signature"}, {}, true);
  // All three options are required. read_args has already refused duplicates, so a count of three
  // means each is present.
  if (!a || a->values.size() != 3) return std::nullopt;
  auto data = MappedFile::open(*a->file);
  if (!data) return base::unexpected(std::move(data).error());
  const auto ok = verify_update(a->values.at("--pubkey"), a->values.at("--signature"),
                                data->bytes(), a->values.at("--version"), true);
  if (!ok) return base::unexpected(ok.error());
  return Json(true);
}

// The replacement with `exe` standing for the running executable.
class ToolReplace final : public ReplaceSystem {
 public:
  // Stands in for the running program: executable_path returns --exe, and start does nothing under
  // --no-start.
  ToolReplace(fs::path exe, bool start) : exe_(std::move(exe)), start_(start) {}
  base::Expected<fs::path, std::string> executable_path() override { return exe_; }
  SystemResult start(const fs::path& program) override {
    if (!start_) return {};
    return base::start_detached(program);
  }

 private:
  fs::path exe_;
  bool start_;
};

std::optional<Answer> replace(const std::vector<std::string>& argv) {
  const auto a = read_args(argv, {"--exe"}, {"--no-start"}, true);
  if (!a || !a->values.contains("--exe")) return std::nullopt;
  auto data = MappedFile::open(*a->file);
  if (!data) return base::unexpected(std::move(data).error());
  // Made absolute from the current directory, so the ".new" and ".old" siblings and the restarted
  // program all use a full path.
  ToolReplace system(fs::absolute(a->values.at("--exe")), !a->flags.contains("--no-start"));
  if (auto placed = install_portable_update(data->bytes(), system); !placed) {
    return base::unexpected("remplacement de l'exe : " + placed.error());
  }
  return Json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name and the command. With argc of 1, min gives 1 and the range is empty, so
  // no argument is read past the end.
  const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  std::optional<Answer> answer;
  if (command == "check") answer = check(args);
  else if (command == "verify") answer = verify(args);
  else if (command == "replace") answer = replace(args);
  // An unknown command, or arguments a command rejected, prints usage and exits with status 2.
  if (!answer) {
    std::cerr << kUsage;
    return 2;
  }
  const Json line = *answer ? Json{{"ok", **answer}} : Json{{"error", answer->error()}};
  // dump(-1) keeps the answer on one line. The replace handler turns invalid UTF-8 in messages or
  // paths into U+FFFD instead of throwing, and endl flushes the line.
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  return *answer ? 0 : 1;
}
