#include "zopiru/server/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "zopiru/server/origins.h"
#include "zopiru/server/secrets.h"

namespace zopiru::server {
namespace config_detail {

template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace config_detail

std::string usage(Program program) {
  std::string line =
      "usage: zopiru-server --listen ADDRESS:PORT --database FILE [--origin ORIGIN]... "
      "[--threads N] [--scrypt-n N] [--loose-rate-limits] [--tls-cert FILE --tls-key FILE] "
      "[--behind-proxy]";
  if (program == Program::testing) {
    line.replace(line.find("zopiru-server"), 13, "zopiru-server-testing");
    line += " [--clock-file FILE]";
  }
  return line;
}

bool is_flag(std::string_view name) {
  return name == "loose-rate-limits" || name == "behind-proxy";
}

bool is_option(std::string_view name, Program program) {
  static constexpr std::string_view kNames[] = {
      "listen",            "database", "origin",  "threads",     "scrypt-n",
      "loose-rate-limits", "tls-cert", "tls-key", "behind-proxy"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) ||
         (program == Program::testing && name == "clock-file");
}

std::optional<std::string> apply_option(Config& config, Program program, std::string_view name,
                                        std::string_view value) {
  const std::string option = "--" + std::string(name);
  if (name == "listen") {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return "invalid " + option + ": " + std::string(value);
    auto host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const auto port = config_detail::whole_number<uint16_t>(value.substr(colon + 1));
    if (host.empty() || !port) return "invalid " + option + ": " + std::string(value);
    config.host = std::string(host);
    config.port = *port;
  } else if (name == "database") {
    if (value.empty()) return "invalid " + option + ": empty";
    config.database = std::string(value);
  } else if (name == "origin") {
    if (!is_origin_pattern(value)) return "invalid " + option + ": " + std::string(value);
    config.origins.emplace_back(value);
  } else if (name == "threads") {
    const auto threads = config_detail::whole_number<unsigned>(value);
    if (!threads || *threads < 1 || *threads > 256) {
      return "invalid " + option + ": " + std::string(value) + " (1 to 256)";
    }
    config.threads = *threads;
  } else if (name == "scrypt-n") {
    const auto n = config_detail::whole_number<uint64_t>(value);
    if (!n || !usable_cost(ScryptCost{*n, 8, 1})) {
      return "invalid " + option + ": " + std::string(value) + " (a power of two, 2 to 1048576)";
    }
    config.scrypt_n = *n;
  } else if (name == "loose-rate-limits") {
    if (!value.empty()) return option + " takes no value";
    config.loose_rate_limits = true;
  } else if (name == "tls-cert" || name == "tls-key") {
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
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, kLoopback, 16) == 0 ||
         (std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127);
}

std::optional<std::string> check(const Config& config) {
  if (!config.port) return std::string("missing --listen");
  if (config.database.empty()) return std::string("missing --database");
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return std::string(config.tls_cert.empty() ? "--tls-key needs --tls-cert"
                                               : "--tls-cert needs --tls-key");
  }
  // Passwords and tokens in clear on the network: only to this machine, or to a proxy on it
  // that speaks TLS to the clients.
  if (config.tls_cert.empty() && !config.behind_proxy && !is_loopback_host(config.host)) {
    return "refusing plain HTTP on " + config.host +
           ", not a loopback address: give --tls-cert and --tls-key, or --behind-proxy with a "
           "TLS reverse proxy in front";
  }
  return std::nullopt;
}

base::Expected<Config, std::string> parse_command_line(const std::vector<std::string>& args,
                                                       Program program) {
  Config config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      return base::unexpected("unexpected argument: " + std::string(arg));
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (!is_option(name, program)) return base::unexpected("unknown option: --" + std::string(name));
    if (!value && !is_flag(name)) {
      if (i + 1 >= args.size()) return base::unexpected("missing value of --" + std::string(name));
      value = args[++i];
    }
    if (auto error = apply_option(config, program, name, value.value_or(""))) {
      return base::unexpected(*error);
    }
  }
  if (auto error = check(config)) return base::unexpected(*error);
  return config;
}

}  // namespace zopiru::server
