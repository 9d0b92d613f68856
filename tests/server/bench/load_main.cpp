// zopiru-server-load: a load generator for the chat servers (the C++ server and the Node test
// server speak the same protocol), for the benchmark that measure.mjs drives.
//
//   zopiru-server-load --servers ADDRESS:PORT[,ADDRESS:PORT...] [--pids PID[,PID...]]
//                      [--pairs-within] [--threads N] [--sources N] [--pairs N] [--idle N]
//                      [--queued N] [--queue-rounds N] [--seconds S] [--windows W,W,...]
//                      [--rate R] [--concurrency N] [--phases P,P,...]
//
// --servers are the instances of one service (one database): each account talks to one of them
// (see Target); --pairs-within keeps a pair's two accounts on one. --pids are the servers'
// processes, whose memory and processor time are read from /proc (summed; without them those
// figures are -1). Connections come from 127.0.0.2 and the next --sources addresses, so the
// servers must listen on loopback. Phases (default idle,relay,queue; accounts are always made
// first, on an empty database): each prints one line of JSON on standard output once done;
// progress goes to standard error.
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
  std::vector<tcp::endpoint> servers;
  bool pairs_within = false;
  unsigned threads = 4;
  unsigned sources = 16;
  std::vector<std::string> phases{"idle", "relay", "queue"};
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << problem
            << "\nusage: zopiru-server-load --servers ADDRESS:PORT[,ADDRESS:PORT...] "
               "[--pids PID[,PID...]] [--pairs-within] [--threads N] [--sources N] [--pairs N] "
               "[--idle N] [--queued N] [--queue-rounds N] [--seconds S] [--windows W,W,...] "
               "[--rate R] [--concurrency N] [--phases P,P,...]\n";
  std::exit(2);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// ADDRESS:PORT, the address an IPv4 one.
tcp::endpoint endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  boost::system::error_code error;
  const auto address = net::ip::make_address_v4(text.substr(0, colon), error);
  char* end = nullptr;
  const unsigned long port =
      colon == std::string::npos ? 0 : std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (error || port == 0 || port > 65535 || *end != '\0') usage("invalid server: " + text);
  return tcp::endpoint(address, static_cast<unsigned short>(port));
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
    if (arg == "--pairs-within") {
      c.pairs_within = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) usage("unexpected argument: " + arg);
    const std::string name = arg.substr(2);
    const std::string value = argv[++i];
    auto whole = [&] { return static_cast<std::size_t>(number(name, value)); };
    if (name == "servers") {
      for (const auto& server : split(value)) c.servers.push_back(endpoint(server));
    } else if (name == "pids") {
      for (const auto& pid : split(value)) o.pids.push_back(static_cast<pid_t>(number(name, pid)));
    }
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
  if (c.servers.empty()) usage("--servers is needed");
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
  target.servers = command.servers;
  target.pairs_within = command.pairs_within;
  for (unsigned s = 0; s < command.sources; ++s) {
    target.sources.push_back(net::ip::address_v4((127u << 24) | (2 + s)));
  }
  Pool pool(command.threads);
  auto print = [](const nlohmann::json& figures) {
    std::cout << figures.dump() << std::endl;
  };
  try {
    const Memory fresh = memory_of(command.options.pids);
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
