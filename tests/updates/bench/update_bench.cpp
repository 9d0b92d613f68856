// Measures the updater on a 19 MB download, the size of the portable executable:
//   - verification (BLAKE2b-512 and Ed25519) in the process, and `zopiru-updates verify` as a
//     program, against `minisign -V` on the same file, alternated in the same run (medians);
//   - the peak memory of an installation (download, verification, portable replacement) in a
//     fresh process, above what the process held before the download.
// Prints the figures and one JSON line.
//   update_bench ZOPIRU_UPDATES [RUNS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support.h"
#include "zopiru/updates/download.h"
#include "zopiru/updates/minisign.h"
#include "zopiru/updates/portable.h"

namespace {

using namespace zopiru::updates;
using namespace zopiru::updates::testing;
using Clock = std::chrono::steady_clock;
namespace base = zopiru::base;

constexpr size_t kSize = 19 * 1000 * 1000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

double timed_run(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
  return ms_since(start);
}

// The installation in this fresh process: prints the resident memory before the download and
// the peak after it, in KiB.
int install_peak(const std::string& url, const std::string& pubkey, const std::string& signature,
                 const std::string& exe) {
  // Libraries and their first allocations count as before: warm up on a small request.
  (void)download_update(url + ".none", "bench");
  const long before = status_kib("VmRSS:");
  auto bytes = download_update(url, "bench");
  if (!bytes) return std::cerr << bytes.error() << "\n", 1;
  if (auto ok = verify_update(pubkey, signature, base::view(*bytes), "0.4.0", true); !ok) {
    return std::cerr << ok.error() << "\n", 1;
  }
  struct NoStart final : ReplaceSystem {
    explicit NoStart(std::string e) : exe(std::move(e)) {}
    base::Expected<fs::path, std::string> executable_path() override { return fs::path(exe); }
    SystemResult start(const fs::path&) override { return {}; }
    std::string exe;
  } system(exe);
  if (auto placed = install_portable_update(base::view(*bytes), system); !placed) {
    return std::cerr << placed.error() << "\n", 1;
  }
  std::cout << before << " " << status_kib("VmHWM:") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--install-peak") {
    return install_peak(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc < 2) return std::cerr << "usage: update_bench ZOPIRU_UPDATES [RUNS]\n", 2;
  const std::string tool = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;

  TempDir dir;
  std::string data(kSize, '\0');
  std::mt19937_64 random(19);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t r = random();
    std::memcpy(&data[i], &r, 8);
  }
  // A portable copy takes nothing but a program of its system in its place.
  const std::string header = program_bytes("");
  data.replace(0, header.size(), header);
  const auto file = dir.file("update.bin", data);
  Signer signer;
  const std::string signature = signer.sign(file, "timestamp:1\tversion:0.4.0");
  const std::string pubkey = signer.pubkey();
  const std::string sig_file = (dir.path() / "update.bin.minisig").native();
  write_file(sig_file, signer.signature_file(file, "timestamp:1\tversion:0.4.0"));

  const std::string minisign_cmd = "minisign -Vq -p " + quoted(signer.pub().native()) + " -m " +
                                   quoted(file.native()) + " -x " + quoted(sig_file);
  const std::string tool_cmd = quoted(tool) + " verify --pubkey " + pubkey +
                               " --version 0.4.0 --signature " + signature + " " +
                               quoted(file.native()) + " >/dev/null";
  std::vector<double> in_process, program, reference;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!verify_update(pubkey, signature, base::view(data), "0.4.0", true)) return 1;
    in_process.push_back(ms_since(start));
    program.push_back(timed_run(tool_cmd));
    reference.push_back(timed_run(minisign_cmd));
  }

  // The download comes from a separate process, so that this one's memory is the client's.
  const std::string address = "127.0.0.1";
  TempDir serve;
  fs::copy_file(file, serve.path() / "update.bin");
  const int port = 20000 + static_cast<int>(getpid() % 30000);
  const pid_t server = fork();
  if (server == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execlp("python3", "python3", "-m", "http.server", "--bind", address.c_str(), "--directory",
           serve.path().c_str(), std::to_string(port).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string url = "http://" + address + ":" + std::to_string(port) + "/update.bin";
  for (int i = 0; i < 100 && run("python3 -c 'import urllib.request,sys; urllib.request.urlopen(sys.argv[1] + \".none\")' " + quoted(url) + " 2>&1 | grep -q 404").status != 0; ++i) {
    usleep(100000);
  }
  const auto exe = dir.file("ZopiruPortable", "old version");
  const Run peak = run(quoted(argv[0]) + " --install-peak " + quoted(url) + " " + pubkey + " " +
                       signature + " " + quoted(exe.native()));
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  long before = 0, hwm = 0;
  if (peak.status != 0 || std::sscanf(peak.out.c_str(), "%ld %ld", &before, &hwm) != 2) {
    return std::cerr << "installation failed\n", 1;
  }
  const double peak_mib = static_cast<double>(hwm - before) / 1024.0;
  const double size_mib = static_cast<double>(kSize) / (1024.0 * 1024.0);

  const double r_in = median(in_process), r_prog = median(program), r_ref = median(reference);
  std::printf("verify 19 MB in process     median %8.2f ms  (%.2f x minisign -V)\n", r_in, r_in / r_ref);
  std::printf("zopiru-updates verify       median %8.2f ms  (%.2f x minisign -V)\n", r_prog, r_prog / r_ref);
  std::printf("minisign -V                 median %8.2f ms  (%d runs each, alternated)\n", r_ref, runs);
  std::printf("install peak above start    %8.2f MiB for %.2f MiB (%.2f x, goal <= 2)\n", peak_mib,
              size_mib, peak_mib / size_mib);
  std::cout << nlohmann::json{{"verify_ms", r_in},        {"tool_verify_ms", r_prog},
                              {"minisign_ms", r_ref},     {"ratio_in_process", r_in / r_ref},
                              {"ratio_program", r_prog / r_ref}, {"install_peak_mib", peak_mib},
                              {"download_mib", size_mib}, {"peak_ratio", peak_mib / size_mib}}
                   .dump()
            << std::endl;
  return 0;
}
