// The command line: every option in both forms, its checks, and the testing program's own;
// the configuration file: every option under its name, its errors by line, the command line
// winning over it.
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zopiru/server/config.h"

namespace zopiru::server {
namespace {

using Args = std::vector<std::string>;

// One call gives every server option, mixing the `--name value` and `--name=value` forms; a
// repeated `--origin` accumulates in order.
TEST(Config, ReadsEveryOption) {
  auto config = parse_command_line(
      {"--listen", "[::1]:8443", "--database=/tmp/z.db", "--origin", "https://app.test",
       "--origin", "http://127.0.0.1:*", "--threads", "3", "--scrypt-n", "1024",
       "--loose-rate-limits", "--tls-cert", "/etc/z/fullchain.pem", "--tls-key=/etc/z/key.pem",
       "--behind-proxy"},
      Program::server);
  ASSERT_TRUE(config) << config.error();
  // A bracketed IPv6 host is stored without its brackets.
  EXPECT_EQ(config->host, "::1");
  EXPECT_EQ(config->port, 8443);
  EXPECT_EQ(config->database, "/tmp/z.db");
  EXPECT_EQ(config->origins, (Args{"https://app.test", "http://127.0.0.1:*"}));
  EXPECT_EQ(config->threads, 3u);
  EXPECT_EQ(config->scrypt_n, 1024u);
  EXPECT_TRUE(config->loose_rate_limits);
  EXPECT_EQ(config->tls_cert, "/etc/z/fullchain.pem");
  EXPECT_EQ(config->tls_key, "/etc/z/key.pem");
  EXPECT_TRUE(config->behind_proxy);

  // `--listen` and `--database` alone are enough; the checks below show the defaults of everything
  // else.
  auto defaults = parse_command_line({"--listen", "127.0.0.1:0", "--database", "z.db"},
                                     Program::server);
  ASSERT_TRUE(defaults);
  // Port 0 is kept as given.
  EXPECT_EQ(defaults->port, 0);
  EXPECT_EQ(defaults->scrypt_n, 16384u);
  EXPECT_FALSE(defaults->loose_rate_limits);
  EXPECT_TRUE(defaults->origins.empty());
  EXPECT_TRUE(defaults->tls_cert.empty());
  EXPECT_FALSE(defaults->behind_proxy);
}

// Each case is a list of extra arguments with the exact error text they must produce.
TEST(Config, RefusesWhatItCannotUse) {
  const Args base = {"--listen", "127.0.0.1:0", "--database", "z.db"};
  // `--clock-file` is unknown here because the program is the server; `--tls-cert=` with an empty
  // value is refused as empty before the pairing with `--tls-key` is checked.
  const std::pair<Args, std::string> cases[] = {
      {{"--database", "z.db"}, "missing --listen"},
      {{"--listen", "127.0.0.1:0"}, "missing --database"},
      {{"--listen", "127.0.0.1"}, "invalid --listen: 127.0.0.1"},
      {{"--listen", "127.0.0.1:70000"}, "invalid --listen: 127.0.0.1:70000"},
      {{"--listen", ":80"}, "invalid --listen: :80"},
      {{"--threads", "0"}, "invalid --threads: 0 (1 to 256)"},
      {{"--scrypt-n", "1000"}, "invalid --scrypt-n: 1000 (a power of two, 2 to 1048576)"},
      {{"--origin", "example.com"}, "invalid --origin: example.com"},
      {{"--colour"}, "unknown option: --colour"},
      {{"--clock-file", "now"}, "unknown option: --clock-file"},
      {{"--loose-rate-limits=yes"}, "--loose-rate-limits takes no value"},
      {{"--database"}, "missing value of --database"},
      {{"--tls-cert", "c.pem"}, "--tls-cert needs --tls-key"},
      {{"--tls-key", "k.pem"}, "--tls-key needs --tls-cert"},
      {{"--tls-cert=", "--tls-key", "k.pem"}, "invalid --tls-cert: empty"},
      {{"--behind-proxy=yes"}, "--behind-proxy takes no value"},
      {{"listen"}, "unexpected argument: listen"},
      {{"--config"}, "missing value of --config"},
      {{"--config="}, "invalid --config: empty"},
      {{"--check-config=yes"}, "--check-config takes no value"},
  };
  for (const auto& [extra, error] : cases) {
    Args args = extra;
    // The base gives both `--listen` and `--database`, so it is left out of the cases expecting
    // one of them to be missing. Every other case gets the base first, so its only fault is its
    // own arguments: {"--threads", "0"} becomes the base plus those two, and the error names
    // `--threads` alone.
    if (error.rfind("missing --", 0) != 0) args.insert(args.begin(), base.begin(), base.end());
    auto config = parse_command_line(args, Program::server);
    ASSERT_FALSE(config) << error;
    EXPECT_EQ(config.error(), error);
  }
}

// Passwords and tokens cross plain HTTP only to this machine, or to a TLS proxy on it.
TEST(Config, PlainHttpListensOnLoopbackOnlyUnlessATlsProxyIsInFront) {
  const std::string loopback[] = {"127.0.0.1", "127.8.9.10", "[::1]", "[::ffff:127.0.0.1]"};
  const std::string others[] = {"0.0.0.0",       "[::]",        "192.0.2.1",
                                "128.0.0.1",     "[::2]",       "[::ffff:192.0.2.1]",
                                "[2001:db8::1]", "localhost"};
  const Args tls = {"--tls-cert", "c.pem", "--tls-key", "k.pem"};
  const Args proxy = {"--behind-proxy"};
  // Each host is tried on port 8443 with a database, plus whatever TLS or proxy options the caller
  // gives.
  auto parse = [](const std::string& host, const Args& extra) {
    Args args = {"--listen", host + ":8443", "--database", "z.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    return parse_command_line(args, Program::server);
  };
  for (const std::string& host : loopback) {
    EXPECT_TRUE(parse(host, {})) << host;
  }
  for (const std::string& host : others) {
    auto plain = parse(host, {});
    ASSERT_FALSE(plain) << host;
    // The expected message names the host without brackets, so "[::2]" becomes "::2".
    std::string bare = host;
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    EXPECT_EQ(plain.error(), "refusing plain HTTP on " + bare +
                                 ", not a loopback address: give --tls-cert and --tls-key, or "
                                 "--behind-proxy with a TLS reverse proxy in front");
    // Either a certificate and key pair or `--behind-proxy` lifts the refusal for the same
    // non-loopback host.
    EXPECT_TRUE(parse(host, tls)) << host;
    EXPECT_TRUE(parse(host, proxy)) << host;
  }
}

// Only the testing program takes `--clock-file`, and only its usage text lists it; the server's
// usage starts with its own program name.
TEST(Config, TestingProgramTakesAClockFile) {
  auto config = parse_command_line(
      {"--listen", "127.0.0.1:0", "--database", "z.db", "--clock-file", "/tmp/clock"},
      Program::testing);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->clock_file, "/tmp/clock");
  EXPECT_NE(usage(Program::testing).find("--clock-file FILE"), std::string::npos);
  EXPECT_EQ(usage(Program::server).find("--clock-file"), std::string::npos);
  EXPECT_EQ(usage(Program::server).rfind("usage: zopiru-server --listen ADDRESS:PORT", 0), 0u);
}

// A file's text read into a configuration, skipping the options `given` names.
std::pair<Config, std::optional<std::string>> read_file(const std::string& text,
                                                        const Args& given = {},
                                                        Program program = Program::server) {
  // The configuration is returned as far as it was filled, together with the first error, if any.
  Config config;
  auto error = read_config_text(config, program, text, "server.conf", given);
  return {config, error};
}

// For each option, a file line `name = value` must give the same Config as applying that name and
// value directly. Program::testing is used so that `clock-file` is accepted.
TEST(ConfigFile, EveryOptionReadsAsOnTheCommandLine) {
  const std::pair<std::string, std::string> options[] = {
      {"listen", "[::1]:8443"},   {"database", "/var/lib/z.db"}, {"origin", "https://app.test"},
      {"threads", "3"},           {"scrypt-n", "1024"},          {"clock-file", "/tmp/clock"},
  };
  for (const auto& [name, value] : options) {
    const auto [from_file, error] = read_file(name + " = " + value + "\n", {}, Program::testing);
    ASSERT_FALSE(error) << *error;
    Config from_line;
    // `apply_option` answers nothing on success, so a value here is an error.
    ASSERT_FALSE(apply_option(from_line, Program::testing, name, value)) << name;
    EXPECT_EQ(from_file, from_line) << name;
    // This check keeps the comparison from passing trivially: each option must actually change the
    // Config.
    EXPECT_NE(from_file, Config{}) << name;
  }
  // In a file the flag takes `true` or `false`, whereas on the command line it takes no value.
  const auto [flag, error] = read_file("loose-rate-limits = true");
  ASSERT_FALSE(error) << *error;
  EXPECT_TRUE(flag.loose_rate_limits);
  EXPECT_FALSE(read_file("loose-rate-limits = false").first.loose_rate_limits);
}

// The file has lines that are blank or only whitespace, comments after leading spaces, a CRLF
// ending, and spaces around `=` and at line ends; the space inside the database path is kept, and
// the origins accumulate.
TEST(ConfigFile, SkipsBlanksAndCommentsAndTrimsSpaces) {
  const auto [config, error] = read_file(
      "# the service's\n"
      "\n"
      "   \t\n"
      "  listen=127.0.0.1:8443\r\n"
      "\tdatabase =  /var/lib/zopiru server/db.sqlite  \n"
      "  # origin = https://commented.test\n"
      "origin = zopiru://localhost\n"
      "origin = http://127.0.0.1:*");
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8443);
  EXPECT_EQ(config.database, "/var/lib/zopiru server/db.sqlite");
  EXPECT_EQ(config.origins, (Args{"zopiru://localhost", "http://127.0.0.1:*"}));
}

TEST(ConfigFile, NamesTheLineOfTheFirstError) {
  const std::pair<std::string, std::string> cases[] = {
      {"listen = 127.0.0.1:0\n\ncolour = blue\nthreads = 0",
       "server.conf:3: unknown option: colour"},
      {"# a comment\nlisten 127.0.0.1:0", "server.conf:2: expected name = value"},
      {"= 127.0.0.1:0", "server.conf:1: expected name = value"},
      {"listen = 127.0.0.1", "server.conf:1: invalid listen: 127.0.0.1"},
      {"threads = 0", "server.conf:1: invalid threads: 0 (1 to 256)"},
      {"origin = example.com", "server.conf:1: invalid origin: example.com"},
      {"database =", "server.conf:1: invalid database: empty"},
      {"loose-rate-limits = yes", "server.conf:1: loose-rate-limits: true or false"},
      {"loose-rate-limits", "server.conf:1: expected name = value"},
      {"listen = 127.0.0.1:1\n#\nlisten = 127.0.0.1:2",
       "server.conf:3: listen given twice (line 1)"},
      {"--listen = 127.0.0.1:0", "server.conf:1: unknown option: --listen"},
      // What the program does is the command line's to say.
      {"config = other.conf", "server.conf:1: unknown option: config"},
      {"backup = copy.sqlite", "server.conf:1: unknown option: backup"},
      {"check-config = true", "server.conf:1: unknown option: check-config"},
      {"clock-file = /tmp/clock", "server.conf:1: unknown option: clock-file"},
  };
  // Each case is read as the server program, which is why `clock-file` is unknown in its case.
  for (const auto& [text, expected] : cases) {
    const auto [config, error] = read_file(text);
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(*error, expected);
  }
}

// The command line overrides the file option by option. Its single origin replaces the file's two
// rather than adding to them, while `database` and `threads`, absent from the command line, come
// from the file.
TEST(ConfigFile, TheCommandLineWins) {
  zopiru::testing::TempDir dir;
  const auto file = dir.file("server.conf",
                             "listen = 0.0.0.0:8443\n"
                             "database = /var/lib/z.db\n"
                             "origin = https://one.test\n"
                             "origin = https://two.test\n"
                             "threads = 2\n");
  auto config = load_config({"--config", file.string(), "--listen", "127.0.0.1:0", "--origin",
                             "https://three.test"},
                            Program::server);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(config->port, 0);
  EXPECT_EQ(config->origins, Args{"https://three.test"}) << "the file's origins replaced";
  EXPECT_EQ(config->database, "/var/lib/z.db");
  EXPECT_EQ(config->threads, 2u);
  EXPECT_EQ(config->config_file, file.string());
  EXPECT_FALSE(config->check_config);

  // A line the command line overrides is checked all the same.
  const auto [overridden, error] = read_file("listen = nowhere", {"listen"});
  // A file line for an option the command line gives is skipped, yet still validated; it sets
  // nothing, so no port is kept.
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "server.conf:1: invalid listen: nowhere");
  EXPECT_FALSE(overridden.port);
}

// The error says whether the command line or the configuration is at fault. A bad value, a
// required option still missing after the file was read, or a file that cannot be read (absent or
// a folder) is the configuration's fault, even alongside `--check-config`. An unknown command-line
// option, or a missing option with no file given, is the command line's.
TEST(ConfigFile, SaysWhetherTheCommandLineOrTheConfigurationIsAtFault) {
  zopiru::testing::TempDir dir;
  const auto good = dir.file("good.conf", "listen = 127.0.0.1:0\ndatabase = z.db\n").string();
  const auto bad = dir.file("bad.conf", "listen = 127.0.0.1:0\n\nthreads = many\n").string();
  const auto partial = dir.file("partial.conf", "database = z.db\n").string();
  const auto missing = (dir.path() / "missing.conf").string();
  struct Case {
    Args args;
    std::string error;
    bool command_line;
  };
  const Case cases[] = {
      {{"--config", bad, "--check-config"}, bad + ":3: invalid threads: many (1 to 256)", false},
      {{"--config", partial}, partial + ": missing --listen", false},
      {{"--config", missing}, "cannot read " + missing + ": No such file or directory", false},
      {{"--config", dir.path().string()}, "cannot read " + dir.path().string() + ": a folder",
       false},
      {{"--config", good, "--colour"}, "unknown option: --colour", true},
      {{"--listen", "127.0.0.1:0", "--check-config"}, "missing --database", true},
  };
  for (const auto& c : cases) {
    auto config = load_config(c.args, Program::server);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message, c.error);
    EXPECT_EQ(config.error().command_line, c.command_line) << c.error;
  }
  // A valid file with `--check-config` loads, and the flag is kept for the caller to act on.
  auto checked = load_config({"--config", good, "--check-config"}, Program::server);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_TRUE(checked->check_config);
}

// `--backup` needs only `--database`, not `--listen`, and the server's usage text lists it as its
// own form.
TEST(Config, ABackupNeedsTheDatabaseOnly) {
  auto config = parse_command_line({"--database", "z.db", "--backup", "copy.sqlite"},
                                   Program::server);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->database, "z.db");
  EXPECT_EQ(config->backup, "copy.sqlite");
  auto without = parse_command_line({"--backup", "copy.sqlite"}, Program::server);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "missing --database");
  EXPECT_NE(usage(Program::server).find("\n       zopiru-server [--config FILE] --database FILE "
                                        "--backup COPY"),
            std::string::npos);
}

}  // namespace
}  // namespace zopiru::server
