// What decoding costs in memory: inputs of several megabytes made of the list elements that
// are smallest on the wire and largest in memory, decoded in a child process whose peak
// resident size is measured. Whatever an input holds, decoding it may take at most eight
// times its size and 16 MB besides.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/tls_codec.h"

namespace {

using mls::Bytes;

constexpr size_t kInputSize = size_t{8} << 20;

// A field of /proc/self/status, in bytes.
size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

size_t allowed_for(size_t input_size) { return 8 * input_size + (size_t{16} << 20); }

struct Outcome {
  bool measured = false;  // the child ran to its end and reported
  bool exhausted = false;  // an allocation failed: decoding went well past what it may take
  bool decoded = false;
  size_t peak = 0;  // resident bytes added at the highest point
};

// Runs `decode` in a child process: how far its resident size rose above where it started.
// The child's address space is capped at twice what decoding may take, so that a decoder
// which lost its bounds fails at once instead of taking gigabytes of a shared machine.
Outcome measure(size_t input_size, const std::function<bool()>& decode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome out;
    // Memory the parent freed but kept would be reused unseen: hand it back first. Then
    // forget the high-water mark inherited from the parent.
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    const size_t before = status_bytes("VmRSS");
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = status_bytes("VmSize") + 2 * allowed_for(input_size);
    if (clear.good() && status_bytes("VmHWM") < before + (size_t{1} << 20) && setrlimit(RLIMIT_AS, &cap) == 0) {
      try {
        out.decoded = decode();
      } catch (const std::bad_alloc&) {
        out.exhausted = true;
      }
      out.peak = status_bytes("VmHWM") - before;
      out.measured = true;
    }
    (void)!write(fds[1], &out, sizeof out);
    _exit(0);
  }
  close(fds[1]);
  Outcome out;
  bool read_all = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// `count` copies of `element` as the body of one vector.
void repeated(mls::tls::Writer& w, const Bytes& element, size_t count) {
  size_t mark = w.begin_vector();
  for (size_t i = 0; i < count; ++i) w.raw(element);
  w.end_vector(mark);
}

size_t fitting(const Bytes& element) { return kInputSize / element.size(); }

// An MLSMessage of `wire_format` whose body `write_body` writes.
Bytes message(uint16_t wire_format, const std::function<void(mls::tls::Writer&)>& write_body) {
  Bytes out;
  mls::tls::Writer w(out);
  w.u16(1);
  w.u16(wire_format);
  write_body(w);
  return out;
}

// A leaf with a basic credential, from a key package (`source` 1) or a commit (3).
void leaf(mls::tls::Writer& w, uint8_t source) {
  w.opaque(Bytes(32, 1));
  w.opaque(Bytes(32, 2));
  w.u16(1);  // basic credential
  w.opaque(Bytes{'a'});
  for (int list = 0; list < 5; ++list) w.opaque({});  // capabilities
  w.u8(source);
  if (source == 1) {
    w.u64(0);  // lifetime
    w.u64(1000);
  } else {
    w.opaque(Bytes(32, 0));  // parent hash
  }
  w.opaque({});            // extensions
  w.opaque(Bytes(64, 0));  // signature
}

// A PublicMessage commit from a member, unauthenticated until decoded: `write_commit` writes
// its proposals and path.
Bytes public_commit(const std::function<void(mls::tls::Writer&)>& write_commit) {
  return message(1, [&](mls::tls::Writer& w) {
    w.opaque(Bytes(16, 1));  // group id
    w.u64(1);                // epoch
    w.u8(1);                 // sender: member
    w.u32(0);
    w.opaque({});  // authenticated data
    w.u8(3);       // commit
    write_commit(w);
    w.opaque(Bytes(64, 0));  // signature
    w.opaque(Bytes(32, 0));  // confirmation tag
    w.opaque(Bytes(32, 0));  // membership tag
  });
}

// A commit whose proposals are empty references (2 bytes each).
Bytes commit_of_empty_references() {
  return public_commit([](mls::tls::Writer& w) {
    const Bytes reference{2, 0};
    repeated(w, reference, fitting(reference));
    w.u8(0);  // no path
  });
}

// A commit whose path has one node encrypted to many empty ciphertexts (2 bytes each): a
// list no count bounds.
Bytes commit_of_empty_ciphertexts() {
  return public_commit([](mls::tls::Writer& w) {
    w.opaque({});  // no proposals
    w.u8(1);       // a path
    leaf(w, 3);
    size_t nodes = w.begin_vector();
    w.opaque(Bytes(32, 3));
    const Bytes ciphertext{0, 0};
    repeated(w, ciphertext, fitting(ciphertext));
    w.end_vector(nodes);
  });
}

// A ratchet_tree extension's data: blank nodes (1 byte each) and a last leaf.
Bytes tree_of_blank_nodes() {
  Bytes out;
  mls::tls::Writer w(out);
  size_t mark = w.begin_vector();
  size_t blanks = kInputSize & ~size_t{1};  // the leaf then sits at an even index
  for (size_t i = 0; i < blanks; ++i) w.u8(0);
  w.u8(1);  // present
  w.u8(1);  // leaf
  leaf(w, 1);
  w.end_vector(mark);
  return out;
}

// A Welcome whose entries are empty (3 bytes each).
Bytes welcome_of_empty_entries() {
  return message(3, [](mls::tls::Writer& w) {
    w.u16(1);
    const Bytes entry{0, 0, 0};
    repeated(w, entry, fitting(entry));
    w.opaque({});
  });
}

// A GroupInfo whose extensions are empty (3 bytes each): a list no count bounds.
Bytes group_info_of_empty_extensions() {
  return message(4, [](mls::tls::Writer& w) {
    w.u16(1);  // group context: version, suite
    w.u16(1);
    w.opaque(Bytes(16, 1));
    w.u64(1);
    w.opaque(Bytes(32, 0));
    w.opaque(Bytes(32, 0));
    w.opaque({});
    const Bytes extension{0xff, 0x00, 0};
    repeated(w, extension, fitting(extension));
    w.opaque(Bytes(32, 0));  // confirmation tag
    w.u32(0);                // signer
    w.opaque(Bytes(64, 0));
  });
}

// A KeyPackage whose credential is a chain of empty certificates (1 byte each).
Bytes key_package_of_empty_certificates() {
  return message(5, [](mls::tls::Writer& w) {
    w.u16(1);
    w.u16(1);
    w.opaque(Bytes(32, 1));  // init key
    w.opaque(Bytes(32, 2));  // leaf: keys
    w.opaque(Bytes(32, 3));
    w.u16(2);  // x509 credential
    const Bytes certificate{0};
    repeated(w, certificate, fitting(certificate));
    for (int list = 0; list < 5; ++list) w.opaque({});
    w.u8(1);
    w.u64(0);
    w.u64(1000);
    w.opaque({});
    w.opaque(Bytes(64, 0));
    w.opaque({});  // package extensions
    w.opaque(Bytes(64, 0));
  });
}

TEST(DecodeMemory, StaysWithinEightTimesTheInputAndSixteenMegabytes) {
  struct Case {
    const char* name;
    Bytes input;
    bool (*decode)(mls::ByteView);
  };
  auto as_message = [](mls::ByteView in) {
    return mls::tls::decode<mls::MLSMessage>(in).has_value();
  };
  auto as_tree = [](mls::ByteView in) { return mls::RatchetTree::decode(in).has_value(); };
  const Case cases[] = {
      {"commit of empty proposal references", commit_of_empty_references(), as_message},
      {"commit path of empty ciphertexts", commit_of_empty_ciphertexts(), as_message},
      {"ratchet tree of blank nodes", tree_of_blank_nodes(), as_tree},
      {"Welcome of empty entries", welcome_of_empty_entries(), as_message},
      {"GroupInfo of empty extensions", group_info_of_empty_extensions(), as_message},
      {"KeyPackage of empty certificates", key_package_of_empty_certificates(), as_message},
  };
  for (const Case& c : cases) {
    const size_t n = c.input.size();
    Outcome out = measure(n, [&] { return c.decode(c.input); });
    std::printf("%-40s %8zu KB in, %10zu KB peak\n", c.name, n / 1024, out.peak / 1024);
    ASSERT_TRUE(out.measured) << "the child could not measure its peak";
    EXPECT_FALSE(out.exhausted) << c.name << ": ran out of twice the memory it may take";
    EXPECT_LE(out.peak, allowed_for(n)) << c.name;
    // None of them is a value worth keeping.
    EXPECT_FALSE(out.decoded) << c.name;
  }
}

}  // namespace
