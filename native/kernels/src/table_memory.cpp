#include "tvk/table_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tvk {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Below this size a table comes from the heap.
constexpr size_t kMapped = 2 * kHugePage;

size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* table_memory(size_t bytes) {
  if (bytes < kMapped) {
    void* p = std::calloc(1, bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // One huge page more than needed, so that the table can start on a huge
  // page boundary; the unused ends are unmapped again.
  const size_t size = mapped_size(bytes);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + size, raw_end = start + size + kHugePage;
  if (raw_end > end) munmap(reinterpret_cast<void*>(end), raw_end - end);
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the table is the same, only slower.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void release_table_memory(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMapped) {
    std::free(p);
    return;
  }
  munmap(p, mapped_size(bytes));
}

}  // namespace tvk
