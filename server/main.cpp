// zopiru-server: the page's server protocol over HTTP/1.1 and the WebSocket, on one SQLite file.
//
//   zopiru-server --listen ADDRESS:PORT --database FILE [--origin ORIGIN]... [--threads N]
//                 [--scrypt-n N] [--loose-rate-limits] [--tls-cert FILE --tls-key FILE]
//                 [--behind-proxy]
//
// Once it listens, the first line on standard output is "listening on PORT", and systemd, when
// it started the program, is told READY=1; events go to standard error, one line each. SIGTERM
// or SIGINT ends it: every socket closed with 1001, the work under way finished, the database
// closed, exit 0. SIGHUP reads the TLS files again (a renewed certificate) for the connections
// to come. Bad options: a usage line, exit 2; TLS files that do not serve, a database that does
// not open, an address taken: exit 1.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "zopiru/server/config.h"
#include "zopiru/server/log.h"
#include "zopiru/server/server_app.h"
#include "zopiru/server/sqlite_store.h"
#include "zopiru/server/transport.h"

namespace {

#ifdef ZOPIRU_SERVER_TESTING
constexpr zopiru::server::Program kProgram = zopiru::server::Program::testing;
#else
constexpr zopiru::server::Program kProgram = zopiru::server::Program::server;
#endif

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
  auto store = open_sqlite_store(config.database);
  if (!store) {
    log_line("cannot open the database " + config.database + ": " + store.error().message);
    return 1;
  }
  AppOptions options;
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
           (config.behind_proxy ? ", behind a proxy" : "") + ", database " + config.database +
           (config.loose_rate_limits ? ", loose rate limits" : "") +
           (config.scrypt_n != 16384 ? ", scrypt N=" + std::to_string(config.scrypt_n) : ""));

  (*transport)->run();
  // The sockets are closed: what their closing left to do (envelopes to keep) is done before the
  // store closes.
  app.stop();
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
  auto config = parse_command_line(args, kProgram);
  if (!config) {
    std::fprintf(stderr, "%s\n%s\n", config.error().c_str(), usage(kProgram).c_str());
    return 2;
  }
  return serve(*config);
}
