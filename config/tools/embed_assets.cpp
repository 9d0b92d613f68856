// Build-time tool: writes a C++ source that carries files inside the program.
//
//   embed_assets pages OUT.cpp NAMESPACE::FUNCTION KEY=PATH[|FALLBACK...]...
//       an AssetTable of Brotli-compressed pages, returned by `const AssetTable& FUNCTION()`,
//       each with the content-security policy of the file PATH.csp beside it, if there is one;
//   embed_assets icons OUT.cpp NAMESPACE::FUNCTION SIZE=PATH...
//       the icon's PNG images as they are, returned by `std::span<const IconImage> FUNCTION()`.
//
// For each entry the first path that exists is used, so a page that is not built yet falls
// back to its placeholder. OUT.cpp is left untouched when its inputs have not changed, which
// spares both the compression and the recompilation on every build.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string key;
  std::string path;
  std::string bytes;
  std::string policy;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

uint64_t fnv1a(uint64_t h, const std::string& s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string compress(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

void write_array(std::ostream& os, const std::string& name, const std::string& bytes) {
  os << "alignas(16) constexpr uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n   ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) os << " 0";
  os << "\n};\n";
}

std::string string_literal(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

int fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return fail("usage: embed_assets pages|icons OUT.cpp NAMESPACE::FUNCTION KEY=PATH...");
  }
  const std::string mode = argv[1];
  const std::string out_path = argv[2];
  const std::string function = argv[3];
  if (mode != "pages" && mode != "icons") return fail("unknown mode " + mode);
  const auto colons = function.rfind("::");
  if (colons == std::string::npos) return fail("the function needs a namespace: " + function);

  std::vector<Entry> entries;
  uint64_t hash = fnv1a(14695981039346656037ull, mode + '\0' + function);
  // A new build of this tool may write another output from the same inputs.
  std::string self;
  if (!read_file("/proc/self/exe", self)) return fail("cannot read this tool's own file");
  hash = fnv1a(hash, self);
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return fail("expected KEY=PATH, got " + arg);
    Entry e{arg.substr(0, eq), {}, {}, {}};
    std::stringstream paths(arg.substr(eq + 1));
    for (std::string p; std::getline(paths, p, '|');) {
      if (std::filesystem::is_regular_file(p)) {
        e.path = p;
        break;
      }
    }
    if (e.path.empty()) return fail("no file for " + e.key + " among " + arg.substr(eq + 1));
    if (!read_file(e.path, e.bytes)) return fail("cannot read " + e.path);
    const std::string policy = e.path + ".csp";
    if (mode == "pages" && std::filesystem::is_regular_file(policy)) {
      if (!read_file(policy, e.policy)) return fail("cannot read " + policy);
      if (e.policy.find_first_of("\r\n") != std::string::npos) {
        return fail("a policy is one line: " + policy);
      }
    }
    hash = fnv1a(fnv1a(fnv1a(hash, e.key + '\0'), e.bytes + '\0'), e.policy + '\0');
    entries.push_back(std::move(e));
  }
  // Pages are looked up by binary search; icons keep the order given.
  if (mode == "pages") {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  std::set<std::string> keys;
  for (const auto& e : entries) {
    if (!keys.insert(e.key).second) return fail("key given twice: " + e.key);
  }

  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "// inputs %016llx", static_cast<unsigned long long>(hash));
  {
    std::ifstream old(out_path);
    std::string first;
    if (old && std::getline(old, first) && first == stamp) return 0;
  }

  std::ostringstream os;
  os << stamp << "\n// Generated by embed_assets at build time; do not edit.\n"
     << "#include <cstdint>\n#include <span>\n\n"
     << (mode == "pages" ? "#include \"zopiru/config/assets.h\"\n"
                         : "#include \"zopiru/config/context.h\"\n")
     << "\nnamespace {\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string data = entries[i].bytes;
    if (mode == "pages") {
      data = compress(entries[i].bytes);
      if (data.empty()) return fail("compression failed for " + entries[i].path);
    }
    write_array(os, "kData" + std::to_string(i), data);
  }
  os << "\n}  // namespace\n\nnamespace " << function.substr(0, colons) << " {\n\n";
  const std::string name = function.substr(colons + 2);
  if (mode == "pages") {
    os << "const ::zopiru::config::AssetTable& " << name << "() {\n"
       << "  static constexpr ::zopiru::config::Asset kEntries[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      os << "      {" << string_literal(entries[i].key) << ", kData" << i << ", "
         << entries[i].bytes.size() << ", " << string_literal(entries[i].policy) << "},\n";
    }
    os << "  };\n  static constexpr ::zopiru::config::AssetTable kTable{kEntries};\n"
       << "  return kTable;\n}\n";
  } else {
    os << "std::span<const ::zopiru::config::IconImage> " << name << "() {\n"
       << "  static const ::zopiru::config::IconImage kImages[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      os << "      {" << std::stoul(entries[i].key) << ", kData" << i << "},\n";
    }
    os << "  };\n  return kImages;\n}\n";
  }
  os << "\n}  // namespace " << function.substr(0, colons) << '\n';

  const std::string tmp = out_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << os.str();
    if (!out) return fail("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out_path, ec);
  if (ec) return fail("cannot write " + out_path + ": " + ec.message());
  return 0;
}
