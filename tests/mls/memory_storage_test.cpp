// The storage in memory keeps the storage's contract.
#include "mls/memory_storage.h"
#include "storage_contract.h"

namespace storage_testing {
namespace {

struct InMemory {
  static std::unique_ptr<mls::Storage> make() { return std::make_unique<mls::MemoryStorage>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StorageContract, InMemory);

}  // namespace
}  // namespace storage_testing
