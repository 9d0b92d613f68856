/*
 * Builds the server's Config from the command line and an optional file of "name = value" lines,
 * then checks the result as a whole. The command line is read first and the names it set are kept,
 * so a file line for the same option is still validated but does not change the value. --config,
 * --check-config and --backup exist only on the command line; a file naming them gets "unknown
 * option". Errors from the command line, or from check when no file was read, carry true in
 * ConfigError; those tied to the file carry false and name it.
 */
#include "zopiru/server/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zopiru/server/origins.h"
#include "zopiru/server/secrets.h"

namespace zopiru::server {
namespace config_detail {

// The whole text must be one number of type T: "", "80x", "-1" for an unsigned type, or "70000"
// for uint16_t all give nullopt.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What --config, --check-config and --backup set: the program's mode, never in a file.
bool is_mode_option(std::string_view name) {
  return name == "config" || name == "check-config" || name == "backup";
}

std::optional<std::string> apply_mode_option(Config& config, std::string_view name,
                                             std::optional<std::string_view> value) {
  // --check-config is a flag: "--check-config=x" is refused, and read_command_line never hands it
  // the next argument.
  if (name == "check-config") {
    if (value) return "--check-config takes no value";
    config.check_config = true;
  } else if (!value || value->empty()) {
    return "invalid --" + std::string(name) + ": empty";
  } else if (name == "config") {
    config.config_file = std::string(*value);
  } else {
    config.backup = std::string(*value);
  }
  return std::nullopt;
}

// Only spaces and tabs are trimmed; an all-blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// An option's error as the file names it: "invalid listen: ..." rather than "--listen".
std::string in_file_terms(std::string error, std::string_view name) {
  const std::string option = "--" + std::string(name);
  // Only the first "--NAME" is shortened: "invalid --listen: x" becomes "invalid listen: x".
  if (const auto at = error.find(option); at != std::string::npos) error.erase(at, 2);
  return error;
}

base::Expected<std::string, std::string> file_text(const std::string& path) {
  // A folder would open, and read as an empty file.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return base::unexpected("cannot read " + path + ": a folder");
  }
  std::ifstream in(path, std::ios::binary);
  // errno here reports why the open failed, such as a missing file or a refused permission.
  if (!in) return base::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // bad() catches a read that failed after a successful open.
  if (in.bad()) return base::unexpected("cannot read " + path);
  return text;
}

// The command line read into a configuration, with the options it gave, before `check`.
struct CommandLine {
  Config config;
  std::vector<std::string> given;
};

base::Expected<CommandLine, std::string> read_command_line(const std::vector<std::string>& args,
                                                           Program program) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Every argument must be "--" plus at least one character; a bare value where none is expected
    // ends the reading.
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      return base::unexpected("unexpected argument: " + std::string(arg));
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // The split is at the first '=', so the value may itself contain '='.
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const bool mode = is_mode_option(name);
    if (!mode && !is_option(name, program)) {
      return base::unexpected("unknown option: --" + std::string(name));
    }
    // Flags and --check-config never take the next argument: "--threads 4" consumes "4", but after
    // "--behind-proxy" a following "4" is an unexpected argument.
    if (!value && !is_flag(name) && name != "check-config") {
      if (i + 1 >= args.size()) return base::unexpected("missing value of --" + std::string(name));
      value = args[++i];
    }
    // A flag reaches apply_option with "", which it requires; "--loose-rate-limits=yes" is refused
    // there.
    auto error = mode ? apply_mode_option(out.config, name, value)
                      : apply_option(out.config, program, name, value.value_or(""));
    if (error) return base::unexpected(*error);
    // Only options a file may also set are recorded, so read_config_text knows which of its lines
    // to check without applying.
    if (!mode) out.given.emplace_back(name);
  }
  return out;
}

}  // namespace config_detail

std::string usage(Program program) {
  std::string line =
      "usage: zopiru-server --listen ADDRESS:PORT --database FILE [--origin ORIGIN]... "
      "[--threads N] [--scrypt-n N] [--loose-rate-limits] [--tls-cert FILE --tls-key FILE] "
      "[--behind-proxy]";
  if (program == Program::testing) {
    // 13 is the length of "zopiru-server", the name being replaced.
    line.replace(line.find("zopiru-server"), 13, "zopiru-server-testing");
    line += " [--clock-file FILE]";
  }
  const std::string name = program == Program::testing ? "zopiru-server-testing" : "zopiru-server";
  line += " [--config FILE] [--check-config]\n       " + name +
          " [--config FILE] --database FILE --backup COPY";
  return line;
}

bool is_flag(std::string_view name) {
  return name == "loose-rate-limits" || name == "behind-proxy";
}

bool is_repeatable(std::string_view name) {
  return name == "origin";
}

bool is_option(std::string_view name, Program program) {
  static constexpr std::string_view kNames[] = {
      "listen",            "database", "origin",  "threads",     "scrypt-n",
      "loose-rate-limits", "tls-cert", "tls-key", "behind-proxy"};
  // clock-file is an option only of the testing program; elsewhere it is unknown.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) ||
         (program == Program::testing && name == "clock-file");
}

std::optional<std::string> apply_option(Config& config, Program program, std::string_view name,
                                        std::string_view value) {
  const std::string option = "--" + std::string(name);
  if (name == "listen") {
    // The port follows the last colon, so "[::1]:8080" gives host "::1" and port 8080; brackets
    // are removed only as a pair.
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return "invalid " + option + ": " + std::string(value);
    auto host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const auto port = config_detail::whole_number<uint16_t>(value.substr(colon + 1));
    // An empty host or a port that is not a 16-bit whole number fails, as ":80" or "host:80x" do.
    if (host.empty() || !port) return "invalid " + option + ": " + std::string(value);
    config.host = std::string(host);
    config.port = *port;
  } else if (name == "database") {
    if (value.empty()) return "invalid " + option + ": empty";
    config.database = std::string(value);
  } else if (name == "origin") {
    if (!is_origin_pattern(value)) return "invalid " + option + ": " + std::string(value);
    // origin may repeat; each valid pattern is appended.
    config.origins.emplace_back(value);
  } else if (name == "threads") {
    const auto threads = config_detail::whole_number<unsigned>(value);
    if (!threads || *threads < 1 || *threads > 256) {
      return "invalid " + option + ": " + std::string(value) + " (1 to 256)";
    }
    config.threads = *threads;
  } else if (name == "scrypt-n") {
    const auto n = config_detail::whole_number<uint64_t>(value);
    // The value is tried as scrypt N with r = 8 and p = 1 before it is kept.
    if (!n || !usable_cost(ScryptCost{*n, 8, 1})) {
      return "invalid " + option + ": " + std::string(value) + " (a power of two, 2 to 1048576)";
    }
    config.scrypt_n = *n;
  } else if (name == "loose-rate-limits") {
    if (!value.empty()) return option + " takes no value";
    config.loose_rate_limits = true;
  } else if (name == "tls-cert" || name == "tls-key") {
    // One branch serves both options; the value picks which field is set.
    if (value.empty()) return "invalid " + option + ": empty";
    (name == "tls-cert" ? config.tls_cert : config.tls_key) = std::string(value);
  } else if (name == "behind-proxy") {
    if (!value.empty()) return option + " takes no value";
    config.behind_proxy = true;
  } else if (name == "clock-file" && program == Program::testing) {
    if (value.empty()) return "invalid " + option + ": empty";
    config.clock_file = std::string(value);
  } else {
    return "unknown option: " + option;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // Any IPv4 address whose first byte is 127 counts.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  // A host name such as "localhost" is no address to inet_pton, so it returns false and plain HTTP
  // on it is refused.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kLoopback, 16) == 0 ||
         (std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127);
}

// Returns the first failure, in order: listen, database, the TLS pair, then plain HTTP off
// loopback; a backup skips the listen and plain-HTTP rules.
std::optional<std::string> check(const Config& config) {
  // A backup needs the database only.
  if (!config.port && config.backup.empty()) return std::string("missing --listen");
  if (config.database.empty()) return std::string("missing --database");
  // The certificate and the key come together or not at all.
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return std::string(config.tls_cert.empty() ? "--tls-key needs --tls-cert"
                                               : "--tls-cert needs --tls-key");
  }
  // Passwords and tokens in clear on the network: only to this machine, or to a proxy on it
  // that speaks TLS to the clients.
  if (config.backup.empty() && config.tls_cert.empty() && !config.behind_proxy &&
      !is_loopback_host(config.host)) {
    return "refusing plain HTTP on " + config.host +
           ", not a loopback address: give --tls-cert and --tls-key, or --behind-proxy with a "
           "TLS reverse proxy in front";
  }
  return std::nullopt;
}

std::optional<std::string> read_config_text(Config& config, Program program,
                                            std::string_view text, std::string_view path,
                                            const std::vector<std::string>& given) {
  using namespace config_detail;
  // Lines are counted from 1, blank and comment lines included, so errors match an editor's
  // numbering.
  std::vector<std::pair<std::string, std::size_t>> seen;  // each option once: its first line
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A CRLF line end is read like LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    // A '#' comments only a whole line: in "threads = 4 # note" the value is "4 # note", which
    // fails.
    if (line.empty() || line.front() == '#') continue;
    const std::string at = std::string(path) + ":" + std::to_string(number) + ": ";
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return at + "expected name = value";
    const auto name = trimmed(line.substr(0, equals));
    auto value = trimmed(line.substr(equals + 1));
    if (name.empty()) return at + "expected name = value";
    if (!is_option(name, program)) return at + "unknown option: " + std::string(name);
    // Every option but origin may appear once; a second one names the line of the first.
    if (!is_repeatable(name)) {
      const auto before = std::find_if(seen.begin(), seen.end(),
                                       [&](const auto& s) { return s.first == name; });
      if (before != seen.end()) {
        return at + std::string(name) + " given twice (line " + std::to_string(before->second) +
               ")";
      }
      seen.emplace_back(name, number);
    }
    if (is_flag(name)) {
      // A flag line says true or false; false is skipped rather than clearing anything, and true
      // becomes the empty value apply_option expects.
      if (value != "true" && value != "false") return at + std::string(name) + ": true or false";
      if (value == "false") continue;
      value = {};
    }
    // An option of the command line's is still checked: --check-config says all of the file.
    Config scratch;
    const bool skipped = std::find(given.begin(), given.end(), name) != given.end();
    // When the command line set the same option, the file's value lands in scratch, which is
    // thrown away.
    if (auto error = apply_option(skipped ? scratch : config, program, name, value)) {
      return at + in_file_terms(*error, name);
    }
  }
  return std::nullopt;
}

base::Expected<Config, ConfigError> load_config(const std::vector<std::string>& args,
                                                Program program) {
  auto command_line = config_detail::read_command_line(args, program);
  if (!command_line) return base::unexpected(ConfigError{command_line.error(), true});
  Config config = std::move(command_line->config);
  // The file is read after the command line, which is why given is passed along.
  if (!config.config_file.empty()) {
    auto text = config_detail::file_text(config.config_file);
    if (!text) return base::unexpected(ConfigError{text.error(), false});
    if (auto error = read_config_text(config, program, *text, config.config_file,
                                      command_line->given)) {
      return base::unexpected(ConfigError{*error, false});
    }
  }
  // check sees the merged result; its message is prefixed with the file's path when a file was
  // read.
  if (auto error = check(config)) {
    if (config.config_file.empty()) return base::unexpected(ConfigError{*error, true});
    return base::unexpected(ConfigError{config.config_file + ": " + *error, false});
  }
  return config;
}

base::Expected<Config, std::string> parse_command_line(const std::vector<std::string>& args,
                                                       Program program) {
  auto config = load_config(args, program);
  // ConfigError's flag is dropped; only the message is kept.
  if (!config) return base::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace zopiru::server
