/*
 * Checks that downloaded bytes are an ELF program this process could run. read_header pulls the
 * class, byte order, type and machine out of an ELF header. check_program_like compares those of
 * the candidate with a reference header, and check_runs_here takes that reference from the first
 * bytes of /proc/self/exe. Each refusal is worded through refused, with kNotAProgramHere in front.
 */
#include "zopiru/updates/executable.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace zopiru::updates {

namespace {

// The fields of an ELF header that say what runs it. The two fields that follow e_ident sit
// at the same place in both classes.
struct Header {
  uint8_t word_size = 0;   // ELFCLASS32 or ELFCLASS64
  uint8_t byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
  uint16_t type = 0;       // ET_EXEC, ET_DYN...
  uint16_t machine = 0;    // EM_X86_64, EM_AARCH64...
};

uint16_t read16(base::ByteView bytes, size_t at, uint8_t byte_order) {
  // For example, bytes 0x3E 0x00 read as 62 in little-endian order and as 15872 in big-endian
  // order.
  return byte_order == ELFDATA2MSB ? static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1])
                                   : static_cast<uint16_t>(bytes[at + 1] << 8 | bytes[at]);
}

base::Expected<Header, std::string> read_header(base::ByteView bytes) {
  // The magic is checked first, and EI_NIDENT bytes must be present before e_ident's class, data
  // and version bytes are read.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return base::unexpected(std::string("not an ELF file"));
  }
  Header h{bytes[EI_CLASS], bytes[EI_DATA]};
  const size_t header_size = h.word_size == ELFCLASS32   ? sizeof(Elf32_Ehdr)
                             : h.word_size == ELFCLASS64 ? sizeof(Elf64_Ehdr)
                                                         : 0;
  // An unknown class leaves header_size at 0. The byte-order test keeps read16 from guessing, and
  // the size test keeps the e_type and e_machine reads inside bytes.
  if (header_size == 0 || (h.byte_order != ELFDATA2LSB && h.byte_order != ELFDATA2MSB) ||
      bytes[EI_VERSION] != EV_CURRENT || bytes.size() < header_size) {
    return base::unexpected(std::string("not a whole ELF header"));
  }
  // The offsets (16 and 18) come from Elf64_Ehdr and are used for a 32-bit header too.
  h.type = read16(bytes, offsetof(Elf64_Ehdr, e_type), h.byte_order);
  h.machine = read16(bytes, offsetof(Elf64_Ehdr, e_machine), h.byte_order);
  return h;
}

// "machine 62, 64-bit, little-endian".
std::string described(const Header& h) {
  return "machine " + std::to_string(h.machine) + ", " + (h.word_size == ELFCLASS64 ? "64" : "32") +
         "-bit, " + (h.byte_order == ELFDATA2MSB ? "big" : "little") + "-endian";
}

std::string refused(const std::string& why) {
  return std::string(kNotAProgramHere) + " (" + why + ")";
}

}  // namespace

base::Expected<void, std::string> check_program_like(base::ByteView bytes,
                                                     base::ByteView reference) {
  // The reference header is read first, so a failure to read it is reported as such rather than
  // blamed on the candidate.
  const auto own = read_header(reference);
  if (!own) return base::unexpected(refused("this program's own header: " + own.error()));
  const auto other = read_header(bytes);
  if (!other) return base::unexpected(refused(other.error()));
  // Position-independent programs are ET_DYN, so that type passes along with ET_EXEC; relocatable
  // files and core files do not.
  if (other->type != ET_EXEC && other->type != ET_DYN) {
    return base::unexpected(refused("an ELF file of type " + std::to_string(other->type) +
                                    ", not a program"));
  }
  if (other->word_size != own->word_size || other->byte_order != own->byte_order ||
      other->machine != own->machine) {
    return base::unexpected(refused("built for " + described(*other) + ", this program for " +
                                    described(*own)));
  }
  return {};
}

base::Expected<void, std::string> check_runs_here(base::ByteView bytes) {
  // At most an ELF64 header's size is read. A shorter read yields a shorter view, which
  // read_header refuses.
  std::array<uint8_t, sizeof(Elf64_Ehdr)> own{};
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(refused(std::string("this program's own header: ") + std::strerror(errno)));
  }
  const ssize_t n = ::pread(fd, own.data(), own.size(), 0);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    return base::unexpected(refused(std::string("this program's own header: ") + std::strerror(err)));
  }
  return check_program_like(bytes, base::ByteView(own.data(), static_cast<size_t>(n)));
}

}  // namespace zopiru::updates
