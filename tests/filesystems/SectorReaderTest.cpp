// The readers' one way to sectors: bad sectors read as zeros, a cancelled read fails and hands back no
// bytes of an earlier read.
#include "engine/filesystems/KWSectorReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kw;

namespace {

constexpr Cardinal kSector = 512;

// Sector N holds the byte N+1; sectors from Bad on fail to read, and the first failing read answers as a
// user who chose "abort" when Abort is set.
class TFaultySectors : public TSectorStream {
public:
  TFaultySectors(Cardinal Count, Cardinal Bad, bool Abort) : FCount(Count), FBad(Bad), FAbort(Abort) {}
  Int64 Read64(void* Buffer, Int64 Count) override {
    auto* p = static_cast<Byte*>(Buffer);
    Int64 done = 0;
    while (done < Count) {
      const Int64 sector = (FPos + done) / kSector;
      if (sector >= FCount) break;
      if (sector >= FBad) {
        if (FAbort && pCancel) *pCancel = true;
        break;
      }
      p[done++] = Byte(sector + 1);
    }
    FPos += done;
    return done;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    FPos = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FPos + Offset : FCount * Int64(kSector) + Offset;
    return FPos;
  }

private:
  Int64 FCount, FBad;
  bool FAbort;
  Int64 FPos = 0;
};

}  // namespace

TEST(SectorReader, BadSectorsAreZerosAndACancelledReadFails) {
  struct TCase {
    const char* Name;
    Cardinal Bad;    // first sector that fails
    bool Abort;      // the failure cancels the read
    bool Expected;   // what ReadSectors answers
  } cases[] = {
      {"all readable", 100, false, true},
      {"bad sectors skipped", 2, false, true},
      {"aborted at a bad sector", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFaultySectors disk(8, c.Bad, c.Abort);
    std::vector<Byte> buffer(4 * kSector, 0xEE);  // stale bytes of an earlier read
    bool cancel = false;
    EXPECT_EQ(ReadSectors(disk, 0, kSector, 4, buffer.data(), BAD_SECTOR_READ_REPEAT, &cancel), c.Expected);
    EXPECT_EQ(cancel, c.Abort);
    EXPECT_EQ(disk.pCancel, nullptr);  // the caller's flag is handed back
    for (Cardinal s = 0; s < 4; ++s) {
      const Byte want = s < c.Bad ? Byte(s + 1) : 0;
      EXPECT_TRUE(std::all_of(buffer.begin() + s * kSector, buffer.begin() + (s + 1) * kSector,
                              [&](Byte b) { return b == want; }))
          << "sector " << s;
    }
  }
}
