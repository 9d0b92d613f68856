// The command line: every option in both forms, its checks, and the testing program's own.
#include <gtest/gtest.h>

#include "zopiru/server/config.h"

namespace zopiru::server {
namespace {

using Args = std::vector<std::string>;

TEST(Config, ReadsEveryOption) {
  auto config = parse_command_line(
      {"--listen", "[::1]:8443", "--database=/tmp/z.db", "--origin", "https://app.test",
       "--origin", "http://127.0.0.1:*", "--threads", "3", "--scrypt-n", "1024",
       "--loose-rate-limits", "--tls-cert", "/etc/z/fullchain.pem", "--tls-key=/etc/z/key.pem",
       "--behind-proxy"},
      Program::server);
  ASSERT_TRUE(config) << config.error();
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

  auto defaults = parse_command_line({"--listen", "127.0.0.1:0", "--database", "z.db"},
                                     Program::server);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->port, 0);
  EXPECT_EQ(defaults->scrypt_n, 16384u);
  EXPECT_FALSE(defaults->loose_rate_limits);
  EXPECT_TRUE(defaults->origins.empty());
  EXPECT_TRUE(defaults->tls_cert.empty());
  EXPECT_FALSE(defaults->behind_proxy);
}

TEST(Config, RefusesWhatItCannotUse) {
  const Args base = {"--listen", "127.0.0.1:0", "--database", "z.db"};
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
  };
  for (const auto& [extra, error] : cases) {
    Args args = extra;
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
    std::string bare = host;
    if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    EXPECT_EQ(plain.error(), "refusing plain HTTP on " + bare +
                                 ", not a loopback address: give --tls-cert and --tls-key, or "
                                 "--behind-proxy with a TLS reverse proxy in front");
    EXPECT_TRUE(parse(host, tls)) << host;
    EXPECT_TRUE(parse(host, proxy)) << host;
  }
}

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

}  // namespace
}  // namespace zopiru::server
