// The server's configuration as one value: filled from the command line (later, a file under
// it), then checked whole before anything listens.
//
//   zopiru-server --listen ADDRESS:PORT --database FILE [--origin ORIGIN]... [--threads N]
//                 [--scrypt-n N] [--loose-rate-limits] [--tls-cert FILE --tls-key FILE]
//                 [--behind-proxy]
//
// Plain HTTP goes no further than this machine: without TLS files, the address to listen on
// must be a loopback one, unless --behind-proxy says a TLS reverse proxy is in front.
//
// `zopiru-server-testing`, built from the same sources for tests only, also takes
// `--clock-file FILE`. Every option has a name without its dashes ("listen", "scrypt-n"), the
// name a configuration file's `key = value` line would give.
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

// What the configuration lacks or holds out of range as a whole, or nullopt: --listen and
// --database missing, one TLS file without the other, plain HTTP on an address other than
// loopback without --behind-proxy.
std::optional<std::string> check(const Config& config);

// The command line's arguments (without the program's name): "--name VALUE", "--name=VALUE" or
// "--flag", then `check`. The error is one line naming the first problem.
base::Expected<Config, std::string> parse_command_line(const std::vector<std::string>& args,
                                                       Program program);

}  // namespace zopiru::server
