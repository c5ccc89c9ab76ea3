// Zeroed memory for large tables that are probed at random (hash tables,
// counters by group): no Python headers.
//
// Such a table is fresh memory that is touched all over at once.  Taken
// straight from the system in one mapping, it needs no clearing (the pages
// come zeroed) and, where the system offers huge pages, a few faults instead
// of one per 4 KiB page and far fewer page walks while it is probed.  Small
// tables come from the ordinary heap.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tvk {

// `bytes` of zeroed memory, aligned as malloc aligns; release with
// release_table_memory(pointer, bytes).  Throws std::bad_alloc when the
// memory is not to be had.
void* table_memory(size_t bytes);
void release_table_memory(void* p, size_t bytes) noexcept;

// n zero-initialised elements of a trivial type T.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t n) : n_(n), p_(static_cast<T*>(table_memory(n * sizeof(T)))) {}
  ZeroedArray(ZeroedArray&& o) noexcept : n_(std::exchange(o.n_, 0)), p_(std::exchange(o.p_, nullptr)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      free();
      n_ = std::exchange(o.n_, 0);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { free(); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

 private:
  void free() {
    if (p_) release_table_memory(p_, n_ * sizeof(T));
    p_ = nullptr;
  }
  size_t n_ = 0;
  T* p_ = nullptr;
};

}  // namespace tvk
