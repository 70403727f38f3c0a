// The carving use of the signature matcher: one search at the start of every 512-byte sector of random
// data with 300 random signatures (2 to 16 bytes, some with any-byte positions), against a loop that
// compares every signature at every sector start.
//
//   bench_ternary_tree [MiB of data per round, default 256] [rounds, default 5] [seed]
//
// The data is made chunk by chunk (1 MiB, as a scan reads it) and both matchers search the same chunk;
// only the searching is timed. Each round is one sample of each matcher, on fresh data; the matcher that
// goes first alternates by round.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/BenchRounds.h"
#include "engine/foundation/TernaryTree.h"

using namespace kw;

namespace {

constexpr std::size_t kSectorSize = 512;
constexpr std::size_t kChunkSize = 1 << 20;
constexpr int kSignatures = 300;

struct TSignature {
  std::vector<Word> Symbols;
  void* Data;
};

uint64_t NextRandom(uint64_t& State) {
  // xorshift64*
  State ^= State >> 12;
  State ^= State << 25;
  State ^= State >> 27;
  return State * 0x2545F4914F6CDD1DULL;
}

std::vector<TSignature> MakeSignatures(uint64_t& Random) {
  std::vector<TSignature> R;
  for (int I = 0; I < kSignatures; ++I) {
    TSignature S;
    S.Symbols.resize(2 + NextRandom(Random) % 15);
    for (Word& W : S.Symbols) W = Word(NextRandom(Random) & 0xFF);
    // About one in four gets 1 to 4 any-byte positions (never the last one).
    if (NextRandom(Random) % 4 == 0) {
      const int Holes = 1 + int(NextRandom(Random) % 4);
      for (int H = 0; H < Holes; ++H) S.Symbols[NextRandom(Random) % (S.Symbols.size() - 1)] = ANY_CHAR;
    }
    S.Data = reinterpret_cast<void*>(uintptr_t(I + 1));
    R.push_back(std::move(S));
  }
  return R;
}

// Every signature compared at the sector start, stopping at its first differing byte.
Integer NaiveMatches(const std::vector<TSignature>& Signatures, const Byte* Sector, std::size_t Length,
                     std::vector<void*>& Found) {
  Found.clear();
  for (const TSignature& S : Signatures) {
    if (S.Symbols.size() > Length) continue;
    bool Match = true;
    for (std::size_t I = 0; I < S.Symbols.size(); ++I)
      if (S.Symbols[I] != ANY_CHAR && S.Symbols[I] != Sector[I]) {
        Match = false;
        break;
      }
    if (Match) Found.push_back(S.Data);
  }
  return Integer(Found.size());
}

}  // namespace

int main(int argc, char** argv) {
  const long MiB = argc > 1 ? std::atol(argv[1]) : 256;
  const int Rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  uint64_t Random = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 0x4B57'5454'0001ULL;
  if (MiB < 1 || Rounds < 1 || Random == 0) {
    std::fprintf(stderr, "usage: %s [MiB of data per round >= 1] [rounds >= 1] [seed != 0]\n", argv[0]);
    return 2;
  }

  const std::vector<TSignature> Signatures = MakeSignatures(Random);
  int Sparse = 0;
  TTernarySearchTree Tree;
  for (const TSignature& S : Signatures) {
    Tree.AddKey(S.Symbols.data(), Integer(S.Symbols.size()), S.Data);
    for (Word W : S.Symbols) Sparse += W == ANY_CHAR;
  }
  const auto BuildStart = std::chrono::steady_clock::now();
  Tree.BuildMatchTree(2000, false, false);
  const double BuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - BuildStart).count();

  std::vector<Byte> Chunk(kChunkSize);
  std::vector<void*> NaiveFound;
  NaiveFound.reserve(kSignatures);
  uint64_t TreeHits = 0, NaiveHits = 0, TreeSum = 0, NaiveSum = 0, Sectors = 0;
  kwbench::TSamples TreeTimes, NaiveTimes, Ratio;
  auto TreeSearch = [&] {
    for (std::size_t Off = 0; Off < kChunkSize; Off += kSectorSize) {
      void* const* Items;
      Integer Count;
      if (Tree.FindMatches(&Chunk[Off], Integer(kSectorSize), Items, Count)) {
        TreeHits += Count;
        for (Integer I = 0; I < Count; ++I) TreeSum += uintptr_t(Items[I]);
      }
    }
  };
  auto NaiveSearch = [&] {
    for (std::size_t Off = 0; Off < kChunkSize; Off += kSectorSize) {
      const Integer Count = NaiveMatches(Signatures, &Chunk[Off], kSectorSize, NaiveFound);
      NaiveHits += Count;
      for (Integer I = 0; I < Count; ++I) NaiveSum += uintptr_t(NaiveFound[I]);
    }
  };
  for (int R = 0; R < Rounds; ++R) {
    double TreeSeconds = 0, NaiveSeconds = 0;
    for (long C = 0; C < MiB; ++C) {
      for (std::size_t I = 0; I < kChunkSize; I += 8) {
        const uint64_t V = NextRandom(Random);
        __builtin_memcpy(&Chunk[I], &V, 8);
      }
      const auto T0 = std::chrono::steady_clock::now();
      R % 2 ? NaiveSearch() : TreeSearch();
      const auto T1 = std::chrono::steady_clock::now();
      R % 2 ? TreeSearch() : NaiveSearch();
      const auto T2 = std::chrono::steady_clock::now();
      (R % 2 ? NaiveSeconds : TreeSeconds) += std::chrono::duration<double>(T1 - T0).count();
      (R % 2 ? TreeSeconds : NaiveSeconds) += std::chrono::duration<double>(T2 - T1).count();
      Sectors += kChunkSize / kSectorSize;
    }
    TreeTimes.Add(TreeSeconds);
    NaiveTimes.Add(NaiveSeconds);
    Ratio.Add(NaiveSeconds / TreeSeconds);
  }

  const double PerRound = double(Sectors) / Rounds;
  std::printf("data: %d rounds of %ld MiB random, %llu sectors of %zu bytes\n", Rounds, MiB,
              (unsigned long long)Sectors, kSectorSize);
  std::printf("signatures: %d of 2..16 bytes, %d any-byte positions; tree of %d nodes built in %.3f ms\n",
              kSignatures, Sparse, Tree.NodesCount(), BuildSeconds * 1e3);
  std::printf("matches: tree %llu, naive %llu%s\n", (unsigned long long)TreeHits, (unsigned long long)NaiveHits,
              (TreeHits == NaiveHits && TreeSum == NaiveSum) ? " (same)" : " (DIFFERENT)");
  kwbench::PrintTimes("tree, one round", TreeTimes, PerRound / 1e6, "M sectors/s");
  kwbench::PrintTimes("naive, one round", NaiveTimes, PerRound / 1e6, "M sectors/s");
  std::printf("  tree %.1f ns/sector, naive %.1f ns/sector (medians)\n", TreeTimes.Median() / PerRound * 1e9,
              NaiveTimes.Median() / PerRound * 1e9);
  kwbench::PrintRatio("ratio naive / tree (time)", Ratio);
  return (TreeHits == NaiveHits && TreeSum == NaiveSum) ? 0 : 1;
}
