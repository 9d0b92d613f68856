// What the updater's tests share: temporary folders, running a program, and a minisign key
// pair made by the real minisign program, which signs the test files.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "files.h"
#include "temp_dir.h"
#include "zopiru/base/base64.h"

namespace zopiru::updates::testing {

using zopiru::testing::TempDir;
namespace fs = std::filesystem;

struct Run {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
};

// Runs `command` through the shell and collects its standard output.
inline Run run(const std::string& command) {
  Run r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Single quotes for the shell.
inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using zopiru::testing::read_file;
using zopiru::testing::write_file;

inline std::string base64(const std::string& text) { return base::to_base64(base::view(text)); }

// Bytes that pass for a program of this system and processor: the header of the running test
// program, then `rest`. It says it has no program headers, so the system refuses to run it
// ("Exec format error").
inline std::string program_bytes(const std::string& rest) {
  std::string header(64, '\0');
  std::ifstream("/proc/self/exe", std::ios::binary).read(header.data(), 64);
  const bool wide = header[4] == 2;  // ELFCLASS64
  header.replace(wide ? 54 : 42, 4, 4, '\0');  // e_phentsize and e_phnum
  return header.substr(0, wide ? 64 : 52) + rest;
}

// What a portable copy is offered in the tests: passes for a program of this system.
inline const std::string kNewProgram = program_bytes("new version");

// The start of a Debian package, enough to be recognised as one.
inline const std::string kDeb =
    "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";

// A key pair of the real minisign program, without a password.
class Signer {
 public:
  Signer() {
    if (run("minisign -G -W -p " + quoted(pub().native()) + " -s " + quoted(key().native()) +
            " >/dev/null 2>&1").status != 0) {
      throw std::runtime_error("minisign could not make a key pair");
    }
  }
  fs::path pub() const { return dir_.path() / "test.pub"; }
  fs::path key() const { return dir_.path() / "test.key"; }
  // The base64 of the public-key file, as the configuration carries it.
  std::string pubkey() const { return base64(read_file(pub())); }

  // The text of a signature file over `file`, with `trusted` as its trusted comment; legacy
  // signs the file itself rather than its digest.
  std::string signature_file(const fs::path& file, const std::string& trusted,
                             bool legacy = false) const {
    const auto sig = dir_.path() / "out.minisig";
    const auto r = run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                       quoted(key().native()) + " -m " + quoted(file.native()) + " -x " +
                       quoted(sig.native()) + " -t " + quoted(trusted) + " >/dev/null 2>&1");
    if (r.status != 0) throw std::runtime_error("minisign could not sign");
    return read_file(sig);
  }
  // The same, as base64, the way a manifest carries it.
  std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
    return base64(signature_file(file, trusted, legacy));
  }
  // Signs `data`, written to a file of its own first.
  std::string sign_data(const std::string& data, const std::string& trusted) const {
    const auto file = dir_.path() / "data.bin";
    write_file(file, data);
    return sign(file, trusted);
  }

 private:
  TempDir dir_;
};

}  // namespace zopiru::updates::testing
