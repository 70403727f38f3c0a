/*
 * Replaces the program's global new and delete with malloc and free, passing them through two
 * counters whose difference gives the live blocks.
 */
#include "filesystems/CountedNew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialised, so allocations by static constructors that run before main are counted
// too.
std::atomic<long> gNews{0};
std::atomic<long> gDeletes{0};

void Release(void* P) {
  // Deleting null is legal and frees no block; counting it would make LiveBlocks too low.
  if (P) gDeletes.fetch_add(1, std::memory_order_relaxed);
  std::free(P);
}
}  // namespace

long kwtest::PlainAllocations() { return gNews.load(std::memory_order_relaxed); }
long kwtest::LiveBlocks() { return gNews.load(std::memory_order_relaxed) - gDeletes.load(std::memory_order_relaxed); }

void* operator new(std::size_t N) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so zero bytes become
  // one.
  if (void* p = std::malloc(N ? N : 1)) return p;
  throw std::bad_alloc();
}
// Forwards without counting, so an array adds one, not two.
void* operator new[](std::size_t N) { return ::operator new(N); }
void* operator new(std::size_t N, const std::nothrow_t&) noexcept {
  gNews.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(N ? N : 1);
}
void* operator new[](std::size_t N, const std::nothrow_t& T) noexcept { return ::operator new(N, T); }
void operator delete(void* P) noexcept { Release(P); }
void operator delete[](void* P) noexcept { Release(P); }
void operator delete(void* P, std::size_t) noexcept { Release(P); }
void operator delete[](void* P, std::size_t) noexcept { Release(P); }
void operator delete(void* P, const std::nothrow_t&) noexcept { Release(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { Release(P); }
