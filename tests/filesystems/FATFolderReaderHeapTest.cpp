// The folder reader's heap use: a volume's folders hold one descriptor per entry and one record per cluster,
// so reading a cluster may allocate per cluster but not per entry (a long name's text excepted, once).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/filesystems/KWFATfs.h"
#include "filesystems/CountedNew.h"

using namespace kw;

namespace {

using TEntry = std::array<Byte, 32>;

// Short entry "Fnn     TXT" for file I (its shown name "Fnn.TXT" needs no heap), with long-name entries before it when LongName is set.
void AddFile(std::vector<TEntry>& Out, int I, bool LongName) {
  char name11[12];
  std::snprintf(name11, sizeof name11, "F%02d     TXT", I);
  if (LongName) {
    std::u16string n;
    for (char c : "A rather long name of a file, number " + std::to_string(10000 + I) + ".txt") n.push_back(c);
    const size_t parts = (n.size() + 12) / 13;
    static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = parts; k >= 1; --k) {
      TEntry e{};
      e[0] = Byte(k | (k == parts ? 0x40 : 0));
      e[11] = 0x0F;
      e[13] = ShortNameChecksum(name11);
      for (size_t i = 0; i < 13; ++i) {
        const size_t at = (k - 1) * 13 + i;
        SetLE16(e.data(), offs[i], at < n.size() ? n[at] : at == n.size() ? 0 : 0xFFFF);
      }
      Out.push_back(e);
    }
  }
  TEntry e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = 0x20;
  SetLE16(e.data(), 24, 0x5A21);
  SetLE16(e.data(), 26, Word(100 + I));
  SetLE32(e.data(), 28, 700);
  Out.push_back(e);
}

// Allocations made while a reader reads one 4 KiB cluster of Files files, and the descriptors it found.
long AllocationsToRead(int Files, bool LongNames, size_t& Found) {
  std::vector<TEntry> entries;
  for (int i = 0; i < Files; ++i) AddFile(entries, i, LongNames);
  std::vector<Byte> cluster(4096, 0);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(cluster.data() + 32 * i, entries[i].data(), 32);
  TFATFolderReader r;
  const long before = kwtest::PlainAllocations();
  const bool Read = r.InitializeFromBuffer(100, cluster.data(), cluster.size(), 50, 8, 100000, 512, false, false, false);
  const long made = kwtest::PlainAllocations() - before;
  EXPECT_TRUE(Read);
  Found = r.FileDescriptorsCount();
  return made;
}

}  // namespace

TEST(FATFolderReaderHeap, NoAllocationPerEntry) {
  // A sanitizer build gives the descriptors to its own allocator, which must see each of them.
  constexpr long kDescriptor = KW_ADDRESS_SANITIZER ? 1 : 0;
  struct TCase {
    const char* What;
    bool LongNames;
    long PerEntry;  // allocations each further entry may add
  } cases[] = {
      {"short names", false, 0},
      {"long names of four parts: the name's text alone", true, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    size_t few = 0, many = 0;
    AllocationsToRead(2, c.LongNames, few);  // a first read may set up what later reads share
    const long a = AllocationsToRead(4, c.LongNames, few), b = AllocationsToRead(20, c.LongNames, many);
    ASSERT_EQ(few, 4u);
    ASSERT_EQ(many, 20u);
    EXPECT_LE(b - a, (c.PerEntry + kDescriptor) * 16) << a << " allocations for 4 entries, " << b << " for 20";
  }
}

// A long name goes to the names pool, where the files tree takes it over: no heap block of its own either.
TEST(FATFolderReaderHeap, LongNamesTakeNoAllocationPerEntry) {
  constexpr long kDescriptor = KW_ADDRESS_SANITIZER ? 1 : 0;
  size_t few = 0, many = 0;
  AllocationsToRead(2, true, few);
  const long a = AllocationsToRead(4, true, few), b = AllocationsToRead(20, true, many);
  ASSERT_EQ(many, 20u);
  EXPECT_LE(b - a, kDescriptor * 16) << a << " allocations for 4 entries, " << b << " for 20";
}
