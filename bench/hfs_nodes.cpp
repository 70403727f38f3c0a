// Figures of HFS B-tree node recognition as the scan meets it: every 512-byte sector of a buffer offered to
// recognition (after the scan's cheap descriptor filter) and to the record walk, beside a plain pass over the
// same bytes. The buffer is random data with the sectors of a real volume (argument 1, optional: an HFS or
// HFS+ volume image) laid in every few megabytes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "BenchRounds.h"
#include "engine/hfs/structures/KWHFSBTree.h"

using namespace kw;

using kwbench::Clock;
using kwbench::SecondsSince;

namespace {

// The scan's filter before recognition: a kind byte of 0, 1, 2 or 255 and 1 to 2977 records.
bool Candidate(const Byte* S) {
  const Word n = BE16(S + 10);
  return (S[8] < 3 || S[8] == 0xFF) && n >= 1 && n <= 2977;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr size_t Size = size_t(256) << 20;
  constexpr Cardinal SS = 512;
  std::vector<Byte> buf(Size);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < Size; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  // A quarter of the buffer zeroed, as free space is.
  std::memset(buf.data(), 0, Size / 4);
  size_t volumeBytes = 0;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<Byte> vol((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    volumeBytes = std::min(vol.size(), size_t(8) << 20);
    for (size_t at = Size / 4; volumeBytes && at + volumeBytes <= Size; at += size_t(32) << 20)
      std::memcpy(&buf[at], vol.data(), volumeBytes);
  }
  const Int64 dev = Int64(Size / SS);
  const double mb = double(Size) / 1e6;
  std::printf("HFS node recognition over %.0f MB (%s)\n", mb, volumeBytes ? argv[1] : "random data and zeros only");

  kwbench::TSamples plain, recognize, scan;
  UInt64 nodes = 0, salvaged = 0, sum = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (size_t s = 0; s + SS <= Size; s += SS) sum += buf[s + 8] + buf[s + 11];
    plain.Add(SecondsSince(t0));

    t0 = Clock::now();
    nodes = 0;
    for (size_t s = 0; s + 32768 <= Size; s += SS)
      if (Candidate(&buf[s]))
        if (auto n = HFSRecognizeBTreeNode(std::span(buf).subspan(s, 32768), SS, dev)) nodes += n->NodeClass() != btnUnknown;
    recognize.Add(SecondsSince(t0));

    t0 = Clock::now();
    salvaged = 0;
    for (size_t s = 0; s + 32768 <= Size; s += SS) {
      bool recognized = false;
      if (Candidate(&buf[s]))
        if (auto n = HFSScanBTreeNode(std::span(buf).subspan(s, 32768), SS, recognized, dev)) ++salvaged;
    }
    scan.Add(SecondsSince(t0));
  }
  kwbench::PrintTimes("descriptor bytes of every sector", plain, mb, "MB/s");
  kwbench::PrintTimes("recognition of every sector", recognize, mb, "MB/s");
  kwbench::PrintTimes("record walk of every sector", scan, mb, "MB/s");
  std::printf("  nodes of a class: %llu, nodes salvaged by the walk: %llu (checksum %llu)\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(salvaged),
              static_cast<unsigned long long>(sum));
  return 0;
}
