// zopiru-server: the page's server protocol over HTTP/1.1 and the WebSocket, on one SQLite file
// or on a PostgreSQL database that several instances may share.
//
//   zopiru-server --listen ADDRESS:PORT --database FILE|postgresql://... [--origin ORIGIN]...
//                 [--threads N] [--scrypt-n N] [--loose-rate-limits]
//                 [--tls-cert FILE --tls-key FILE] [--behind-proxy]
//                 [--config FILE] [--check-config]
//   zopiru-server [--config FILE] --database FILE --backup COPY
//
// A --database that begins with postgresql:// (or postgres://) is a libpq address; anything
// else is the SQLite file.
//
// Once it listens, the first line on standard output is "listening on PORT", and systemd, when
// it started the program, is told READY=1; events go to standard error, one line each. SIGTERM
// or SIGINT ends it: every socket closed with 1001, the work under way finished, the database
// closed, exit 0. SIGHUP reads the TLS files again (a renewed certificate) for the connections
// to come. A malformed command line: its error and the usage line, exit 2. A configuration
// that cannot serve (a configuration file's error with its line, a missing option, TLS files
// that do not serve), a database that does not open, an address it cannot listen on: one line,
// exit 1. --check-config ends there, with 0 when the configuration holds. --backup copies the
// SQLite database beside a server that may be serving on it, then ends: 0 once the copy is
// whole, 1 with a line otherwise.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zopiru/server/config.h"
#include "zopiru/server/log.h"
#include "zopiru/server/postgres_cluster.h"
#include "zopiru/server/postgres_store.h"
#include "zopiru/server/server_app.h"
#include "zopiru/server/sqlite_backup.h"
#include "zopiru/server/sqlite_store.h"
#include "zopiru/server/transport.h"

namespace {

#ifdef ZOPIRU_SERVER_TESTING
constexpr zopiru::server::Program kProgram = zopiru::server::Program::testing;
#else
constexpr zopiru::server::Program kProgram = zopiru::server::Program::server;
#endif

bool is_postgres_address(std::string_view database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

// The address as the log may show it: without a password written into it.
std::string shown_address(const std::string& database) {
  if (!is_postgres_address(database)) return database;
  const auto scheme_end = database.find("://") + 3;
  const auto at = database.find('@', scheme_end);
  const auto slash = database.find('/', scheme_end);
  std::string shown = database;
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    const auto colon = database.find(':', scheme_end);
    if (colon != std::string::npos && colon < at) shown.replace(colon, at - colon, ":***");
  }
  // A password may also come as a parameter: nothing after the path is shown.
  if (const auto query = shown.find('?'); query != std::string::npos) shown.erase(query);
  return shown;
}

zopiru::base::Expected<std::unique_ptr<zopiru::server::Store>, zopiru::server::StoreError> open_store(
    const std::string& database) {
  using namespace zopiru::server;
  if (is_postgres_address(database)) return open_postgres_store(database);
  return open_sqlite_store(database);
}

// How often an instance on PostgreSQL beats, and how long it waits for another's answer: the
// tests of the testing program shorten them (ZOPIRU_TEST_CLUSTER_BEAT_MS,
// ZOPIRU_TEST_CLUSTER_HANDOVER_MS), so that an instance's death shows in a test's time.
zopiru::server::PostgresClusterOptions cluster_options() {
  zopiru::server::PostgresClusterOptions options;
#ifdef ZOPIRU_SERVER_TESTING
  if (const char* beat = std::getenv("ZOPIRU_TEST_CLUSTER_BEAT_MS"); beat && std::atoi(beat) > 0) {
    options.beat = std::chrono::milliseconds(std::atoi(beat));
    options.expiry = 4 * options.beat;
  }
  // And how long an envelope handed to another instance waits for its answer.
  if (const char* wait = std::getenv("ZOPIRU_TEST_CLUSTER_HANDOVER_MS"); wait && std::atoi(wait) > 0) {
    options.handover_wait = std::chrono::milliseconds(std::atoi(wait));
  }
#endif
  return options;
}

int backup(const zopiru::server::Config& config) {
  using namespace zopiru::server;
  if (is_postgres_address(config.database)) {
    std::fprintf(stderr, "--backup copies a SQLite database; back PostgreSQL up with its own tools\n");
    return 1;
  }
  if (auto copied = backup_sqlite_store(config.database, config.backup); !copied) {
    std::fprintf(stderr, "%s\n", copied.error().message.c_str());
    return 1;
  }
  return 0;
}

int serve(const zopiru::server::Config& config) {
  using namespace zopiru::server;
  std::optional<TlsFiles> tls;
  if (!config.tls_cert.empty()) {
    tls = TlsFiles{config.tls_cert, config.tls_key};
    if (auto error = check_tls_files(*tls)) {
      log_line("cannot serve TLS: " + *error);
      return 1;
    }
  }
  auto store = open_store(config.database);
  if (!store) {
    log_line("cannot open the database " + shown_address(config.database) + ": " +
             store.error().message);
    return 1;
  }
  // On PostgreSQL, other instances may share the database: this one joins them.
  std::unique_ptr<Cluster> cluster;
  if (is_postgres_address(config.database)) {
    auto joined = open_postgres_cluster(config.database, cluster_options());
    if (!joined) {
      log_line("cannot join the instances on " + shown_address(config.database) + ": " +
               joined.error().message);
      return 1;
    }
    cluster = std::move(joined).value();
  }
  AppOptions options;
  options.cluster = cluster.get();
  options.origins = config.origins;
  options.cost.n = config.scrypt_n;
  options.rate_multiplier = config.loose_rate_limits ? 100 : 1;
  options.clock = config.clock_file.empty() ? system_clock() : file_clock(config.clock_file);
  ServerApp app(**store, options);

  TransportOptions transport_options;
  transport_options.host = config.host;
  transport_options.port = *config.port;
  transport_options.threads = config.threads;
  transport_options.tls = tls;
  transport_options.behind_proxy = config.behind_proxy;
  auto transport = Transport::listen(transport_options, app);
  if (!transport) {
    log_line("cannot listen on " + config.host + ":" + std::to_string(*config.port) + ": " +
             transport.error());
    return 1;
  }
  const auto port = (*transport)->port();
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  // systemd, when it started the program (Type=notify), counts it as started from here on: the
  // units ordered after it start now. It names its socket in NOTIFY_SOCKET; without one this does
  // nothing.
  sd_notify(0, "READY=1");
  log_line("zopiru-server started on " + config.host + ":" + std::to_string(port) +
           (tls ? ", TLS with " + tls->certificate : std::string(", plain HTTP")) +
           (config.behind_proxy ? ", behind a proxy" : "") + ", database " +
           shown_address(config.database) +
           (config.loose_rate_limits ? ", loose rate limits" : "") +
           (config.scrypt_n != 16384 ? ", scrypt N=" + std::to_string(config.scrypt_n) : "") +
           (config.config_file.empty() ? "" : ", configuration " + config.config_file));

  (*transport)->run();
  // The sockets are closed: what their closing left to do (envelopes to keep) is done before the
  // store closes.
  app.stop();
  if (cluster) cluster->stop();
  transport->reset();
  std::signal(SIGHUP, SIG_IGN);  // the transport gave it back to the system's default: an end
  store->reset();
  log_line("zopiru-server stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zopiru::server;
  // A peer gone mid-write is the network side's to handle, not a reason to end.
  std::signal(SIGPIPE, SIG_IGN);
  // A reload asked for before the transport runs (which then catches it) has nothing to read
  // again yet, and is no reason to end either.
  std::signal(SIGHUP, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%s\n", usage(kProgram).c_str());
    return 0;
  }
  auto config = load_config(args, kProgram);
  if (!config) {
    if (!config.error().command_line) {
      std::fprintf(stderr, "%s\n", config.error().message.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n%s\n", config.error().message.c_str(), usage(kProgram).c_str());
    return 2;
  }
  if (config->check_config) return 0;
  if (!config->backup.empty()) return backup(*config);
  return serve(*config);
}
