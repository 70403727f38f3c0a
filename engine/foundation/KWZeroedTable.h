// A fixed-size table of plain entries that starts zeroed and keeps resident only the pages written.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kw {

// A large table comes from fresh anonymous pages, which the kernel makes resident on their first touch. A
// read touches a page as a write does on some machines (no shared zero page), so the table keeps a bit a
// page: a page never written reads as zeros without being touched. A table sized for a whole volume then
// keeps resident the parts written (the clusters in use) and a bit for every 4 KiB of the rest.
template <class T>
class TZeroedTable {
  static_assert(std::is_trivially_copyable_v<T>);  // an unwritten entry reads as all-zero bytes
  static constexpr std::size_t kPageBytes = 4096;
  static_assert(kPageBytes % sizeof(T) == 0);
  static constexpr std::size_t kPerPage = kPageBytes / sizeof(T);

public:
  TZeroedTable() = default;
  explicit TZeroedTable(std::size_t Count) { Reset(Count); }
  ~TZeroedTable() { Release(); }
  TZeroedTable(TZeroedTable&& O) noexcept { Swap(O); }
  TZeroedTable& operator=(TZeroedTable&& O) noexcept {
    TZeroedTable(std::move(O)).Swap(*this);
    return *this;
  }
  TZeroedTable(const TZeroedTable&) = delete;
  TZeroedTable& operator=(const TZeroedTable&) = delete;

  // Count zeroed entries; what the table held is gone.
  void Reset(std::size_t Count) {
    Release();
    if (Count == 0) return;
    if (Count > SIZE_MAX / sizeof(T) - kPageBytes) throw std::bad_alloc();
    const std::size_t Bytes = Count * sizeof(T);
    void* P;
    if (Bytes >= kMappedFrom) {
      P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (P == MAP_FAILED) throw std::bad_alloc();
      // Written sparsely: a huge page would make 2 MiB resident for one entry.
      madvise(P, Bytes, MADV_NOHUGEPAGE);
      FMapped = true;
    } else {
      P = std::calloc(Count, sizeof(T));
      if (!P) throw std::bad_alloc();
    }
    FData = static_cast<T*>(P);
    FSize = Count;
    FWritten.assign((Count + kPerPage * 64 - 1) / (kPerPage * 64), 0);
  }
  void Clear() { Release(); }

  std::size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  std::size_t Bytes() const { return FSize * sizeof(T); }

  T operator[](std::size_t I) const { return PageWritten(I / kPerPage) ? FData[I] : T{}; }
  void Set(std::size_t I, const T& V) {
    const std::size_t Page = I / kPerPage;
    FWritten[Page / 64] |= std::uint64_t(1) << (Page % 64);
    FData[I] = V;
  }
  // Each entry of [From, To) on a written page, in order: the entries of unwritten pages are all zero.
  template <class F>
  void ForEachWritten(std::size_t From, std::size_t To, F&& Each) const {
    To = std::min(To, FSize);
    for (std::size_t Word = From / kPerPage / 64; Word < FWritten.size(); ++Word) {
      for (std::uint64_t Bits = FWritten[Word]; Bits; Bits &= Bits - 1) {
        const std::size_t Page = Word * 64 + std::size_t(std::countr_zero(Bits));
        if (Page * kPerPage >= To) return;
        const std::size_t End = std::min(To, (Page + 1) * kPerPage);
        for (std::size_t I = std::max(From, Page * kPerPage); I < End; ++I) Each(I, FData[I]);
      }
    }
  }

private:
  static constexpr std::size_t kMappedFrom = std::size_t(64) << 10;

  bool PageWritten(std::size_t Page) const { return FWritten[Page / 64] >> (Page % 64) & 1; }
  void Release() {
    if (FMapped)
      munmap(FData, FSize * sizeof(T));
    else
      std::free(FData);
    FData = nullptr;
    FSize = 0;
    FMapped = false;
    std::vector<std::uint64_t>().swap(FWritten);
  }
  void Swap(TZeroedTable& O) noexcept {
    std::swap(FData, O.FData);
    std::swap(FSize, O.FSize);
    std::swap(FMapped, O.FMapped);
    FWritten.swap(O.FWritten);
  }

  T* FData = nullptr;
  std::size_t FSize = 0;
  bool FMapped = false;
  std::vector<std::uint64_t> FWritten;  // a bit a page of kPageBytes
};

}  // namespace kw
