// zopiru-server-load: a load generator for the chat servers (the C++ server and the Node test
// server speak the same protocol), for the benchmark that measure.mjs drives.
//
//   zopiru-server-load --port PORT --pid PID [--threads N] [--sources N] [--pairs N]
//                      [--idle N] [--queued N] [--queue-rounds N] [--seconds S]
//                      [--windows W,W,...] [--rate R] [--concurrency N] [--phases P,P,...]
//
// The server listens on 127.0.0.1:PORT; PID is its process, whose memory and processor time are
// read from /proc. Connections come from 127.0.0.2 and the next --sources addresses. Phases
// (default idle,relay,queue; accounts are always made first): each prints one line of JSON on
// standard output once done; progress goes to standard error.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "load_phases.h"
#include "load_proc.h"

namespace {

using namespace zopiru::load;

struct Command {
  Options options;
  unsigned short port = 0;
  unsigned threads = 4;
  unsigned sources = 16;
  std::vector<std::string> phases{"idle", "relay", "queue"};
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << problem << "\nusage: zopiru-server-load --port PORT --pid PID [--threads N] "
               "[--sources N] [--pairs N] [--idle N] [--queued N] [--queue-rounds N] "
               "[--seconds S] [--windows W,W,...] [--rate R] [--concurrency N] "
               "[--phases P,P,...]\n";
  std::exit(2);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

double number(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || value < 0) usage("invalid --" + name + ": " + text);
  return value;
}

Command parse(int argc, char** argv) {
  Command c;
  Options& o = c.options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) usage("unexpected argument: " + arg);
    const std::string name = arg.substr(2);
    const std::string value = argv[++i];
    auto whole = [&] { return static_cast<std::size_t>(number(name, value)); };
    if (name == "port") c.port = static_cast<unsigned short>(whole());
    else if (name == "pid") o.pid = static_cast<pid_t>(whole());
    else if (name == "threads") c.threads = static_cast<unsigned>(whole());
    else if (name == "sources") c.sources = static_cast<unsigned>(whole());
    else if (name == "pairs") o.pairs = whole();
    else if (name == "idle") o.idle = whole();
    else if (name == "queued") o.queued = whole();
    else if (name == "queue-rounds") o.queue_rounds = static_cast<int>(whole());
    else if (name == "seconds") o.seconds = number(name, value);
    else if (name == "rate") o.rate = number(name, value);
    else if (name == "concurrency") o.concurrency = static_cast<unsigned>(whole());
    else if (name == "windows") {
      o.windows.clear();
      for (const auto& w : split(value)) o.windows.push_back(static_cast<int>(number(name, w)));
    } else if (name == "phases") c.phases = split(value);
    else usage("unknown option: " + arg);
  }
  if (c.port == 0 || o.pid == 0) usage("--port and --pid are needed");
  if (c.threads == 0 || c.sources == 0 || c.sources > 250 || o.windows.empty()) {
    usage("--threads, --sources (1 to 250) and --windows need a value");
  }
  for (const auto& phase : c.phases) {
    if (phase != "idle" && phase != "relay" && phase != "queue") usage("unknown phase: " + phase);
  }
  return c;
}

// Ten thousand sockets need more descriptors than a shell's usual soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Command command = parse(argc, argv);
  raise_descriptor_limit();
  Target target;
  target.server = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), command.port);
  for (unsigned s = 0; s < command.sources; ++s) {
    target.sources.push_back(net::ip::address_v4((127u << 24) | (2 + s)));
  }
  Pool pool(command.threads);
  auto print = [](const nlohmann::json& figures) {
    std::cout << figures.dump() << std::endl;
  };
  try {
    const Memory fresh = memory_of(command.options.pid);
    print({{"phase", "start"},
           {"rss_kib", fresh.rss_kib},
           {"pss_kib", fresh.pss_kib},
           {"threads", command.threads},
           {"load_average", load_average()}});
    Accounts accounts;
    std::cerr << "load: making accounts\n";
    print(make_accounts(pool, target, command.options, accounts));
    for (const auto& phase : command.phases) {
      std::cerr << "load: " << phase << "\n";
      if (phase == "idle") print(measure_idle(pool, target, command.options, accounts));
      if (phase == "relay") print(measure_relay(pool, target, command.options, accounts));
      if (phase == "queue") print(measure_queue(pool, target, command.options, accounts));
    }
  } catch (const std::exception& e) {
    std::cerr << "load: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
