// Figures of the shared utilities: checksums, sorts, masks and the pooled storages of large file trees.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KWUtils.h"

using namespace kw;

// The buffer is filled once outside the loop, so only the checksum is timed. DoNotOptimize uses
// the otherwise unused result, without which the compiler could drop the call.
static void BM_CRC32(benchmark::State& S) {
  std::vector<Byte> D(65536, 0x5A);
  for (auto _ : S) benchmark::DoNotOptimize(CRC32(D.data(), Integer(D.size())));
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(D.size()));
}
BENCHMARK(BM_CRC32);

static void BM_CRC16(benchmark::State& S) {
  std::vector<Byte> D(65536, 0x5A);
  for (auto _ : S) benchmark::DoNotOptimize(CRC16(D.data(), Integer(D.size())));
  S.SetBytesProcessed(int64_t(S.iterations()) * int64_t(D.size()));
}
BENCHMARK(BM_CRC16);

// The second argument picks the overload: 0 sorts plainly, 1 passes an empty callback, so the gap
// between the two runs is the cost of having one.
static void BM_QuickSortCardinals(benchmark::State& S) {
  std::mt19937 Rng(1);
  TCardinalArray In(size_t(S.range(0)));
  for (auto& V : In) V = Rng();
  for (auto _ : S) {
    // The sort works in place, so each iteration needs a fresh unsorted copy; otherwise every pass
    // after the first would sort sorted data. The pause keeps the copying out of the time.
    S.PauseTiming();
    TCardinalArray A = In;
    S.ResumeTiming();
    if (S.range(1))
      QuickSort_CardinalArray(A, [](Int64, Int64, bool&) {});
    else
      QuickSort_CardinalArray(A);
    benchmark::DoNotOptimize(A.data());
  }
  S.SetItemsProcessed(int64_t(S.iterations()) * S.range(0));
}
BENCHMARK(BM_QuickSortCardinals)->Args({1 << 20, 0})->Args({1 << 20, 1});

// The same seed and count as in BM_QuickSortCardinals give the same 1,048,576 numbers, so the
// times compare directly.
static void BM_StdSortCardinals(benchmark::State& S) {
  std::mt19937 Rng(1);
  TCardinalArray In(size_t(S.range(0)));
  for (auto& V : In) V = Rng();
  for (auto _ : S) {
    S.PauseTiming();
    TCardinalArray A = In;
    S.ResumeTiming();
    std::sort(A.begin(), A.end());
    benchmark::DoNotOptimize(A.data());
  }
  S.SetItemsProcessed(int64_t(S.iterations()) * S.range(0));
}
BENCHMARK(BM_StdSortCardinals)->Arg(1 << 20);

// None of the names, such as "Document 7.DOCX", fits a mask, so no early hit shortens the
// matching. The masks are built once, outside the timing, and an item is one name against the
// whole set.
static void BM_MaskMatch(benchmark::State& S) {
  PFilterMasks M = CreateFilterMasks(u"*.jpg:*.jpeg:IMG_[0-9][0-9][0-9][0-9]*:*.cr?", false);
  std::vector<std::u16string> Names;
  for (int i = 0; i < 1000; ++i) Names.push_back(u"Document " + Utf8ToWide(std::to_string(i)) + u".DOCX");
  for (auto _ : S)
    for (const auto& N : Names) benchmark::DoNotOptimize(MatchFilterMasks(M, N));
  S.SetItemsProcessed(int64_t(S.iterations()) * int64_t(Names.size()));
  FreeFilterMasks(M);
}
BENCHMARK(BM_MaskMatch);

// A million file records allocated and freed, as a large volume's tree does; malloc for comparison.
static void BM_RecordsStorage(benchmark::State& S) {
  std::vector<void*> P(1000000);
  for (auto _ : S) {
    // The storage is made and destroyed inside the timed loop, so its setup and teardown count
    // too; the pointer array is reused and does not.
    TRecordsStorage R(4096, 48);
    for (auto& X : P) X = R.Alloc();
    for (auto& X : P) R.Delete(X);
  }
  S.SetItemsProcessed(int64_t(S.iterations()) * int64_t(P.size()));
}
BENCHMARK(BM_RecordsStorage)->Unit(benchmark::kMillisecond);

static void BM_Malloc(benchmark::State& S) {
  std::vector<void*> P(1000000);
  for (auto _ : S) {
    // calloc also clears the 48 bytes, and that is part of the time.
    for (auto& X : P) X = std::calloc(1, 48);
    for (auto& X : P) std::free(X);
  }
  S.SetItemsProcessed(int64_t(S.iterations()) * int64_t(P.size()));
}
BENCHMARK(BM_Malloc)->Unit(benchmark::kMillisecond);

// Every string is the same 23-character name, so the figure covers one length only, with frees in
// allocation order.
static void BM_WideStringStorage(benchmark::State& S) {
  std::vector<char16_t*> P(1000000);
  const std::u16string Name = u"IMG_20240101_123456.JPG";
  for (auto _ : S) {
    TWideStringStorage W(4194288);
    for (auto& X : P) X = W.NewWideString(Name);
    for (auto& X : P) W.FreeWideString(X);
  }
  S.SetItemsProcessed(int64_t(S.iterations()) * int64_t(P.size()));
}
BENCHMARK(BM_WideStringStorage)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
