// The server's configuration as one value: filled from the command line, then from the file it
// names for what it leaves out, then checked whole before anything listens.
//
//   zopiru-server --listen ADDRESS:PORT --database FILE [--origin ORIGIN]... [--threads N]
//                 [--scrypt-n N] [--loose-rate-limits] [--tls-cert FILE --tls-key FILE]
//                 [--behind-proxy] [--config FILE] [--check-config]
//   zopiru-server [--config FILE] --database FILE --backup COPY
//
// Plain HTTP goes no further than this machine: without TLS files, the address to listen on
// must be a loopback one, unless --behind-proxy says a TLS reverse proxy is in front.
//
// `zopiru-server-testing`, built from the same sources for tests only, also takes
// `--clock-file FILE`. Every option has a name without its dashes ("listen", "scrypt-n"), the
// name a configuration file's `name = value` line gives it: an option that `is_option` and
// `apply_option` know is in the file too. --config, --check-config and --backup say what the
// program does, not how it serves: they are the command line's only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zopiru/base/expected.h"

namespace zopiru::server {

enum class Program { server, testing };

struct Config {
  std::string host;               // the address to listen on, without brackets
  std::optional<uint16_t> port;   // 0: a free port
  std::string database;           // the store's file
  std::vector<std::string> origins;  // empty: the defaults
  unsigned threads = 0;           // the network's threads; 0: one per processor
  uint64_t scrypt_n = 16384;      // the cost of new hashes (r = 8, p = 1)
  bool loose_rate_limits = false; // every rate allowance times 100
  std::string tls_cert;           // HTTPS and WSS with these PEM files; plain HTTP without
  std::string tls_key;
  bool behind_proxy = false;      // a reverse proxy on this machine names the client
  std::string clock_file;         // the testing program's clock

  // What the program does, when not only serving.
  std::string config_file;    // --config: where the options the command line leaves out are
  bool check_config = false;  // --check-config: check the configuration, serve nothing
  std::string backup;         // --backup: copy the database there, serve nothing

  bool operator==(const Config&) const = default;
};

// Why a configuration cannot be used, in one line. `command_line` when the command line itself
// is malformed (the program then shows its usage line and ends with 2); a configuration file's
// error ("PATH:LINE: ...") or a configuration missing an option otherwise (it ends with 1).
struct ConfigError {
  std::string message;
  bool command_line = false;
};

// Whether `host` (an address as --listen gives it) is a loopback one: 127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6.
bool is_loopback_host(std::string_view host);

// The usage line of `program`.
std::string usage(Program program);

// Sets one option from its name and its text (empty for a flag); the error names the option.
std::optional<std::string> apply_option(Config& config, Program program, std::string_view name,
                                        std::string_view value);
// Whether `name` is an option of `program`; whether it is a flag (it takes no value).
bool is_option(std::string_view name, Program program);
bool is_flag(std::string_view name);
// Whether `name` may be given more than once (each adds a value).
bool is_repeatable(std::string_view name);

// What the configuration lacks or holds out of range as a whole, or nullopt: --listen and
// --database missing, one TLS file without the other, plain HTTP on an address other than
// loopback without --behind-proxy.
std::optional<std::string> check(const Config& config);

// A configuration file's text, read into `config`: one `name = value` per line, spaces around
// either dropped; blank lines and lines whose first character (past spaces) is `#` are skipped.
// A flag is `name = true` (`false` leaves it off); an option that is not repeatable appears
// once. Options named in `given` (the command line's, which win) are skipped, their lines
// checked all the same. The error names the file and the line: "PATH:LINE: problem".
std::optional<std::string> read_config_text(Config& config, Program program,
                                            std::string_view text, std::string_view path,
                                            const std::vector<std::string>& given);

// The program's configuration: the command line's arguments (without the program's name),
// "--name VALUE", "--name=VALUE" or "--flag"; then, under --config FILE, that file's lines for
// the options the command line does not give (all of an option's values come from one place:
// an --origin replaces the file's origins); then `check`. The first problem found is the error.
base::Expected<Config, ConfigError> load_config(const std::vector<std::string>& args,
                                                Program program);

// The same, the error's text only.
base::Expected<Config, std::string> parse_command_line(const std::vector<std::string>& args,
                                                       Program program);

}  // namespace zopiru::server
