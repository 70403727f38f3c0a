// Boot sectors, FSInfo, directory entries and partition tables: real sectors from mkfs.fat and sfdisk, and
// the edge cases as tables of changes to them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <span>

#include "engine/foundation/KWUtils.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Returns N bytes whatever happens: the buffer is zeroed first, so a short read leaves zeros at
// the end and a file that cannot be opened gives all zeros. Callers notice through the checks they
// make on the bytes, not through an error here.
std::vector<Byte> ReadBytes(const std::string& Path, uint64_t Offset, size_t N) {
  std::vector<Byte> b(N, 0);
  std::ifstream f(Path, std::ios::binary);
  f.seekg(std::streamoff(Offset));
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(N));
  return b;
}

// A bare volume of Sectors sectors made by mkfs.fat with the given options.
std::string Volume(const std::string& Options, uint64_t Sectors, Cardinal B = 512) {
  // The image is Sectors * B bytes long, multiplied in 64 bits. The options and the size are part
  // of the recipe text, so volumes that differ in either get separate cached images although they
  // share the name "fatvol".
  return Fixture("fatvol", "truncate -s " + std::to_string(Sectors * B) + " \"$OUT\" && mkfs.fat " + Options +
                               " -S " + std::to_string(B) + " \"$OUT\"");
}

// None stands for a sector that no test accepts and also for one that several accept, see
// Classify.
enum class Kind { None, F12, F16, F32 };

// Runs all three tests instead of stopping at the first match, so that an overlap between them
// shows up as None and fails the caller's expectation. B is the sector size in bytes and D the
// device size in sectors.
Kind Classify(const std::vector<Byte>& S, Cardinal B, Int64 D) {
  bool a = IsFAT12BootSectorValid(S, B, D), b = IsFAT16BootSectorValid(S, B, D), c = IsFAT32BootSectorValid(S, B, D);
  if (int(a) + int(b) + int(c) > 1) return Kind::None;  // the tests are exclusive on real sectors
  return a ? Kind::F12 : b ? Kind::F16 : c ? Kind::F32 : Kind::None;
}

class FATStructures : public ::testing::Test {
protected:
  // Kept in the fixture because the tests built on it all start from a volume made by mkfs.fat.
  void SetUp() override {
    KW_REQUIRE_TOOLS("mkfs.fat");
  }
};

}  // namespace

// Volumes from mkfs.fat: each kind, several cluster sizes, 512- and 4096-byte sectors, and the exact cluster
// counts at the limits (volume sizes found with mkfs.fat -g 1/1, no track rounding). The kind is the one
// fsstat reports, with one deliberate difference: a FAT32 volume needs two FATs here.
TEST_F(FATStructures, RealBootSectorsAreClassifiedAsTheSleuthKitDoes) {
  // fsstat is asked for here and not in SetUp, since the other tests of this fixture do not use
  // it.
  KW_REQUIRE_TOOLS("fsstat");
  struct Case {
    const char* Options;
    uint64_t Sectors;
    Cardinal B;
    bool AsFsstat;  // false: refused here, accepted by fsstat
  } cases[] = {
      {"-F 12 -s 1 -r 512 -g 1/1", 4141, 512, true},    // 4,084 clusters: the largest FAT12
      {"-F 16 -s 1 -r 512 -g 1/1", 66069, 512, true},   // 65,524 clusters: the largest FAT16
      {"-F 32 -s 1 -r 512 -g 1/1", 66580, 512, true},   // FAT32 with 65,524 clusters: neither accepts it
      {"-F 32 -s 1 -g 1/1", 66581, 512, true},          // 65,525: the smallest FAT32
      {"-F 16 -s 4", 65536, 512, true},
      {"-F 16 -s 64", 1 << 21, 512, true},
      {"-F 32 -s 8", 1 << 21, 512, true},
      {"-F 12 -s 1", 2880, 512, true},
      {"-F 16 -s 1", 1 << 15, 4096, true},
      {"-F 32 -s 1", 1 << 17, 4096, true},
      {"-F 12 -s 2", 4000, 4096, true},
      {"-F 32 -s 1 -f 1", 1 << 17, 512, false},  // one FAT
  };
  // The image, the fsstat verdict and our own verdict come from the same volume, so a row fails
  // when the two classifiers drift apart, even though the table does not name the expected kind.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.Options) + " sectors=" + std::to_string(c.Sectors) + " B=" + std::to_string(c.B));
    std::string img = Volume(c.Options, c.Sectors, c.B);
    // Error output is merged in because the text serves twice: it is searched for the type line,
    // and it is printed when an expectation fails. Passing -b matters for the rows with 4096-byte
    // sectors.
    const std::string fsstat = ShellOut("fsstat -b " + std::to_string(c.B) + " '" + img + "' 2>&1");
    // A volume that fsstat refuses prints none of these lines and ends as None, which is what the
    // row with 65,524 FAT32 clusters relies on.
    const Kind tsk = fsstat.find("File System Type: FAT12") != std::string::npos   ? Kind::F12
                     : fsstat.find("File System Type: FAT16") != std::string::npos ? Kind::F16
                     : fsstat.find("File System Type: FAT32") != std::string::npos ? Kind::F32
                                                                                   : Kind::None;
    // Reads a whole sector of the row's size, so a 4096-byte volume is tested with 4,096 bytes and
    // not just the first 512.
    auto s = ReadBytes(img, 0, c.B);
    const Kind ours = Classify(s, c.B, Int64(c.Sectors));
    // In the refused row both sides are pinned: it would also fail if fsstat stopped accepting the
    // volume, because then there would be no difference left to document.
    if (c.AsFsstat) {
      EXPECT_EQ(ours, tsk) << fsstat;
    } else {
      EXPECT_EQ(ours, Kind::None);
      EXPECT_NE(tsk, Kind::None) << fsstat;
    }
    // A device smaller than the volume, or another sector size, refuses it.
    // mkfs.fat may round the volume down to whole tracks: the device limit is the volume's own size.
    Int64 volume = GetLE16(s.data(), 19) ? GetLE16(s.data(), 19) : GetLE32(s.data(), 32);
    // One missing sector is enough to refuse the volume, which pins the limit exactly.
    EXPECT_EQ(Classify(s, c.B, volume - 1), Kind::None);
    // The device is given eight times as many sectors, so that the size limit cannot be what
    // refuses the volume. A 4096-byte volume seen in 512-byte sectors has exactly that many; in
    // the other direction there is simply room to spare.
    EXPECT_EQ(Classify(s, c.B == 512 ? 4096 : 512, Int64(c.Sectors) * 8), Kind::None);
  }
}

// Edge cases as changes to a real FAT16 sector of 4,087 clusters (1 reserved, 2 FATs of 17, 512 root
// entries = 32 root sectors on 512-byte sectors).
TEST_F(FATStructures, FAT16BootSectorEdgeCases) {
  std::string img = Volume("-F 16 -s 1 -r 512 -g 1/1", 4152);
  // Kept const, as each row changes its own copy.
  const auto base = ReadBytes(img, 0, 512);
  ASSERT_EQ(Classify(base, 512, 4152), Kind::F16);
  // Sectors in front of the data area, taken from the real sector: reserved sectors, two FATs and
  // 32 root sectors (512 entries * 32 bytes / 512). With one sector per cluster, overhead + n
  // sectors give exactly n clusters.
  Cardinal overhead = GetLE16(base.data(), 14) + 2 * GetLE16(base.data(), 22) + 32;
  // Rows that aim at a cluster count write the 16-bit total at offset 19. The row with 528 root
  // entries needs 33 root sectors, one more than overhead holds, so overhead + 4086 leaves 4,085
  // clusters and the volume is still FAT16. Why16 is null where the FAT16 test must accept.
  struct Case {
    const char* What;
    std::function<void(Byte*)> Change;
    Kind Expected;
    const char* Why16;  // why the FAT16 test refuses it
  } cases[] = {
      {"exactly 4,085 clusters", [&](Byte* s) { SetLE16(s, 19, Word(overhead + 4085)); }, Kind::F16, nullptr},
      {"4,084 clusters is a FAT12 candidate", [&](Byte* s) { SetLE16(s, 19, Word(overhead + 4084)); }, Kind::F12,
       "cluster count outside the FAT16 range"},
      {"512 root entries are 32 root sectors (33 would make 4,086)",
       [&](Byte* s) { SetLE16(s, 19, Word(overhead + 4086)); SetLE16(s, 17, 528); }, Kind::F16, nullptr},
      {"jump E9", [](Byte* s) { s[0] = 0xE9; }, Kind::F16, nullptr},
      {"jump EB without 90", [](Byte* s) { s[2] = 0x00; }, Kind::None, "no jump instruction"},
      {"no reserved sectors", [](Byte* s) { SetLE16(s, 14, 0); }, Kind::None, "no reserved sectors"},
      {"media F0", [](Byte* s) { s[21] = 0xF0; }, Kind::F16, nullptr},
      {"media F7", [](Byte* s) { s[21] = 0xF7; }, Kind::None, "media descriptor"},
      {"3 sectors per cluster", [](Byte* s) { s[13] = 3; }, Kind::None,
       "sectors per cluster not a power of two up to 128"},
      {"0 sectors per cluster", [](Byte* s) { s[13] = 0; }, Kind::None,
       "sectors per cluster not a power of two up to 128"},
      {"no signature", [](Byte* s) { s[510] = 0; }, Kind::None, "no 55 AA signature"},
      {"no root entries", [](Byte* s) { SetLE16(s, 17, 0); }, Kind::None, "no root folder entries"},
      {"5 FATs", [](Byte* s) { s[16] = 5; }, Kind::None, "number of FATs outside 1 to 4"},
      {"extended boot signature 0x27", [](Byte* s) { s[38] = 0x27; }, Kind::None, "extended boot signature"},
      {"both sizes 0", [](Byte* s) { SetLE16(s, 19, 0); SetLE32(s, 32, 0); }, Kind::None, "no sector count"},
      {"large size used when small is 0", [](Byte* s) { SetLE16(s, 19, 0); SetLE32(s, 32, 4152); }, Kind::F16,
       nullptr},
      {"geometry as large as the device", [](Byte* s) { SetLE16(s, 24, 4152); SetLE16(s, 26, 1); }, Kind::None,
       "geometry larger than the device"},
      {"no sectors per FAT", [](Byte* s) { SetLE16(s, 22, 0); }, Kind::None, "sectors per FAT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh copy per row keeps one change from leaking into the next.
    auto s = base;
    c.Change(s.data());
    // Goes through all three tests, so a sector refused as FAT16 must not be picked up as another
    // kind, except in the 4,084-cluster row, where FAT12 is the right answer.
    EXPECT_EQ(Classify(s, 512, 4152), c.Expected);
    // The marker proves that the test writes the reason in both outcomes: on success it has to be
    // reset to null, or the comparison below sees "unset".
    const char* why = "unset";
    EXPECT_EQ(IsFAT16BootSectorValid(s, 512, 4152, &why), c.Why16 == nullptr);
    // EXPECT_STREQ takes two null pointers as equal, so accepted rows need no separate branch.
    EXPECT_STREQ(why, c.Why16);
  }
  // A device too small and a sector cut short.
  const char* why = nullptr;
  EXPECT_FALSE(IsFAT16BootSectorValid(base, 512, 4151, &why));
  EXPECT_STREQ(why, "volume larger than the device");
  // The vector still holds 512 bytes; only the view is cut, so the refusal must come from the
  // length of the span.
  EXPECT_FALSE(IsFAT16BootSectorValid(std::span(base).first(511), 512, 4152, &why));
  EXPECT_STREQ(why, "sector shorter than 512 bytes");
}

TEST_F(FATStructures, FAT12AndFAT32BootSectorEdgeCases) {
  auto f12 = ReadBytes(Volume("-F 12 -s 1", 2880), 0, 512);
  ASSERT_EQ(Classify(f12, 512, 2880), Kind::F12);
  const char* why = nullptr;
  {
    // Each step in this block starts again from f12, so the changes do not add up.
    auto s = f12;
    SetLE16(s.data(), 19, 0);
    SetLE32(s.data(), 32, 2880);
    EXPECT_FALSE(IsFAT12BootSectorValid(s, 512, 2880, &why)) << "FAT12 looks at SmallSectors only";
    EXPECT_STREQ(why, "no 16-bit sector count");
    s = f12;
    s[38] = 0;  // the extended signature is not looked at on FAT12
    // 5,000 sectors per track exceed the 2,880 sectors of the device. The FAT16 test refuses such
    // a geometry, while the FAT12 test does not look at it.
    SetLE16(s.data(), 24, 5000);
    EXPECT_TRUE(IsFAT12BootSectorValid(s, 512, 2880));
    s = f12;
    s[16] = 4;
    SetLE16(s.data(), 22, 800);  // 3,200 FAT sectors > 2,880: the 32-bit cluster count wraps to a huge one
    EXPECT_FALSE(IsFAT12BootSectorValid(s, 512, 2880, &why));
    EXPECT_STREQ(why, "cluster count outside the FAT12 range");
  }
  // 2,097,152 sectors, which is 1 GiB at 512 bytes.
  const Int64 D = 1 << 21;
  auto f32 = ReadBytes(Volume("-F 32 -s 8", D), 0, 512);
  ASSERT_EQ(Classify(f32, 512, D), Kind::F32);
  // Two rows depend on D. At 8 sectors per cluster the volume has fewer than 262,144 clusters, so
  // root cluster 2,097,152 lies far outside. Two FATs of D / 2 sectors fill the whole volume by
  // themselves, and the reserved sectors push the data area past its end.
  struct Case {
    const char* What;
    std::function<void(Byte*)> Change;
    const char* Why;  // null: valid
  } cases[] = {
      {"backup boot at 12", [](Byte* s) { SetLE16(s, 50, 12); }, "backup boot sector not at 6"},
      {"FSInfo at 2", [](Byte* s) { SetLE16(s, 48, 2); }, "FSInfo sector not at 1"},
      {"root entries set", [](Byte* s) { SetLE16(s, 17, 512); }, "FAT12/16 root entries or sizes set"},
      {"16-bit sectors per FAT set", [](Byte* s) { SetLE16(s, 22, 1); }, "FAT12/16 root entries or sizes set"},
      {"one FAT", [](Byte* s) { s[16] = 1; }, "not two FATs"},
      {"root cluster beyond the volume", [&](Byte* s) { SetLE32(s, 44, Cardinal(D)); },
       "root cluster beyond the volume"},
      {"FATs larger than the volume", [&](Byte* s) { SetLE32(s, 36, Cardinal(D / 2)); },
       "FATs larger than the volume"},
      {"extended signature 0x28", [](Byte* s) { s[66] = 0x28; }, nullptr},
      {"extended signature 0", [](Byte* s) { s[66] = 0; }, "extended boot signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto s = f32;
    c.Change(s.data());
    why = "unset";
    EXPECT_EQ(IsFAT32BootSectorValid(s, 512, D, &why), c.Why == nullptr);
    EXPECT_STREQ(why, c.Why);
  }
}

TEST_F(FATStructures, FSInfoSector) {
  const Int64 D = 1 << 21;
  std::string img = Volume("-F 32 -s 8", D);
  // Byte offset 512 is sector 1, the place where the FAT32 boot sector test demands the FSInfo
  // sector.
  auto fsi = ReadBytes(img, 512, 512);
  EXPECT_TRUE(IsFSInfoSectorValid(fsi, D));
  auto s = fsi;
  SetLE32(s.data(), 488, 0xFFFFFFFF);  // free count unknown: refused on devices below 2^32 sectors
  EXPECT_FALSE(IsFSInfoSectorValid(s, 1000000));
  // With 2^33 sectors the value 0xFFFFFFFF is below the device size, so it no longer counts as
  // impossible.
  EXPECT_TRUE(IsFSInfoSectorValid(s, Int64(1) << 33));
  // The offsets hit the lead, structure and trail signatures in turn. One flipped bit in a single
  // signature must be enough to refuse the sector.
  for (size_t off : {0, 484, 508}) {
    s = fsi;
    s[off] ^= 1;
    EXPECT_FALSE(IsFSInfoSectorValid(s, D)) << off;
  }
  s = fsi;
  // Offset 492 holds the hint for the next free cluster. A value equal to the device's sector
  // count is already out of range.
  SetLE32(s.data(), 492, Cardinal(D));
  EXPECT_FALSE(IsFSInfoSectorValid(s, D));
  EXPECT_FALSE(IsFSInfoSectorValid(std::span(fsi).first(508), D)) << "cut before its trail signature";
}

namespace {
// Builds a 32-byte short entry. Name11 must have 11 readable bytes; they are copied by count, so a
// zero byte inside the name does not end it. The default date 0x5A21 is 1 January 2025 (45 << 9 |
// 1 << 5 | 1) and the default time 0x6000 is 12:00:00. Creation and access fields stay 0.
std::array<Byte, 32> Entry(const char* Name11, Byte Attr, Word WrDate = 0x5A21, Word WrTime = 0x6000,
                           Cardinal Cluster = 5, Cardinal Length = 100) {
  std::array<Byte, 32> e{};
  std::memcpy(e.data(), Name11, 11);
  e[11] = Attr;
  SetLE16(e.data(), 22, WrTime);
  SetLE16(e.data(), 24, WrDate);
  // FAT splits the first cluster: the high word goes to offset 20 and the low word to 26.
  SetLE16(e.data(), 20, Word(Cluster >> 16));
  SetLE16(e.data(), 26, Word(Cluster));
  SetLE32(e.data(), 28, Length);
  return e;
}
}  // namespace

TEST(FATDirEntries, CheckDirEntryTable) {
  // Dates and Times are the switches handed to CheckDirEntry. Bad stamps appear with their check
  // on, and two of them again with it off, where the entry must pass. Month 13 is 0x5BA1 (45 << 9
  // | 13 << 5 | 1); the bit fields are wide enough to hold such values, so they can occur on disk.
  struct Case {
    const char* What;
    std::array<Byte, 32> E;
    bool Dates, Times;
    int Expected;
  } cases[] = {
      {"plain file", Entry("FILE    TXT", 0x20), true, true, DIRENTRY_SHORT},
      {"free entry", Entry("\0ILE    TXT", 0x20), true, true, DIRENTRY_END},
      {"deleted E5", Entry("\xE5ILE    TXT", 0x20), true, true, DIRENTRY_SHORT},
      {"0x05 first byte", Entry("\x05ILE    TXT", 0x20), true, true, DIRENTRY_SHORT},
      {"dot entry", Entry(".          ", 0x10), true, true, DIRENTRY_SHORT},
      {"dot in third byte", Entry("AB.     TXT", 0x20), true, true, DIRENTRY_INVALID},
      {"long name, any bytes", Entry("\x41\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A", 0x0F), true, true, DIRENTRY_LFN},
      {"attribute 0x40", Entry("FILE    TXT", 0x40), true, true, DIRENTRY_INVALID},
      {"control character in name", Entry("FI\x01E    TXT", 0x20), false, false, DIRENTRY_INVALID},
      {"'*' in extension", Entry("FILE    T*T", 0x20), false, false, DIRENTRY_INVALID},
      {"lower case and high bytes allowed", Entry("fi\xE9le   txt", 0x20), false, false, DIRENTRY_SHORT},
      {"write date 0 with date checks", Entry("FILE    TXT", 0x20, 0), true, false, DIRENTRY_INVALID},
      {"write date 0 without date checks", Entry("FILE    TXT", 0x20, 0), false, false, DIRENTRY_SHORT},
      {"month 13", Entry("FILE    TXT", 0x20, 0x5BA1), true, false, DIRENTRY_INVALID},
      {"hour 24", Entry("FILE    TXT", 0x20, 0x5A21, 24 << 11), false, true, DIRENTRY_INVALID},
      {"minute 60", Entry("FILE    TXT", 0x20, 0x5A21, 60 << 5), false, true, DIRENTRY_INVALID},
      {"hour 24 without time checks", Entry("FILE    TXT", 0x20, 0x5A21, 24 << 11), false, false, DIRENTRY_SHORT},
      {"label with a cluster", Entry("MYLABEL    ", 0x08, 0x5A21, 0x6000, 3, 0), false, false, DIRENTRY_INVALID},
      {"label without cluster", Entry("MYLABEL    ", 0x08, 0x5A21, 0x6000, 0, 0), false, false, DIRENTRY_SHORT},
      {"cluster beyond the limit", Entry("FILE    TXT", 0x20, 0x5A21, 0x6000, 1000, 0), false, false, DIRENTRY_INVALID},
      {"length beyond the limit", Entry("FILE    TXT", 0x20, 0x5A21, 0x6000, 5, 512000), false, false, DIRENTRY_INVALID},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    // With a unit of 512 bytes and a limit of 1,000, both bounds exclude the limit itself: cluster
    // 1000 is refused, and so is a length of 512,000 = 512 * 1000.
    EXPECT_EQ(CheckDirEntry(c.E, c.Dates, c.Times, 512, 1000), c.Expected);
  }
  auto e = Entry("FILE    TXT", 0x20);
  // This field counts hundredths of a second within FAT's two-second step, so 199 is the highest
  // meaningful value.
  e[13] = 201;  // creation tenths
  EXPECT_EQ(CheckDirEntry(e, false, true, 512, 1000), DIRENTRY_INVALID);
  EXPECT_EQ(CheckDirEntry(e, false, true, 0, 1000), DIRENTRY_INVALID) << "a zero unit is refused";
  const auto plain = Entry("FILE    TXT", 0x20);
  EXPECT_EQ(CheckDirEntry(std::span(plain).first(31), false, false, 512, 1000), DIRENTRY_INVALID)
      << "an entry cut short";
}

TEST(FATDirEntries, DirectoryAndFolderStartSectors) {
  // Packs the entries from the start of a 512-byte sector and leaves the rest zero, which reads as
  // free entries. At most 16 entries fit.
  auto sector = [](std::initializer_list<std::array<Byte, 32>> E) {
    std::vector<Byte> s(512, 0);
    size_t i = 0;
    for (auto& e : E) std::memcpy(s.data() + 32 * i++, e.data(), 32);
    return s;
  };
  // ".." carries cluster 0, the FAT convention for a parent that is the root folder.
  auto dot = Entry(".          ", 0x10), dotdot = Entry("..         ", 0x10, 0x5A21, 0x6000, 0, 0);
  auto file = Entry("FILE    TXT", 0x20), lfn = Entry("\x41\x41\x00\x42\x00\x43\x00\x00\x00\xFF\xFF", 0x0F);
  EXPECT_TRUE(IsDirectorySector(sector({dot, dotdot, file}), true, true, 512, 1000));
  EXPECT_TRUE(IsFolderStartSector(sector({dot, dotdot, file})));
  EXPECT_FALSE(IsFolderStartSector(sector({file, dotdot})));
  // The name alone is not enough: ".." without the directory attribute must not mark a folder
  // start.
  auto dotdotFile = dotdot;
  dotdotFile[11] = 0x20;
  EXPECT_FALSE(IsFolderStartSector(sector({dot, dotdotFile})));
  const auto start = sector({dot, dotdot});
  // Both dot entries together take 64 bytes, so 63 cut the second one by a single byte.
  EXPECT_FALSE(IsFolderStartSector(std::span(start).first(63))) << "'..' cut short";
  EXPECT_FALSE(IsDirectorySector(sector({dotdot, file}), false, false, 512, 1000)) << "'..' first";
  EXPECT_FALSE(IsDirectorySector(sector({file, file, dot}), false, false, 512, 1000)) << "'.' later";
  EXPECT_FALSE(IsDirectorySector(sector({}), false, false, 512, 1000)) << "only free entries";
  // Sixteen long-name entries with no short entry among them: a directory sector may lie wholly
  // inside a run of long names, so it has to be accepted.
  std::vector<Byte> allLfn(512);
  for (int i = 0; i < 16; ++i) std::memcpy(allLfn.data() + 32 * i, lfn.data(), 32);
  EXPECT_TRUE(IsDirectorySector(allLfn, true, true, 512, 1000));
  auto bad = sector({file, Entry("FI\x01E    TXT", 0x20)});
  EXPECT_FALSE(IsDirectorySector(bad, false, false, 512, 1000));
  EXPECT_FALSE(IsDirectorySector(std::span(allLfn).first(511), true, true, 512, 1000)) << "a sector cut short";
  // A 4096-byte sector of a real volume.
  KW_REQUIRE_TOOLS("mmd", "mcopy");
  // 300 MiB are 76,800 sectors of 4,096 bytes. At one sector per cluster that leaves more than the
  // 65,525 clusters a FAT32 volume needs, even after the FATs.
  std::string img = Fixture("fat4k-dir", "truncate -s 300M \"$OUT\" && mkfs.fat -F 32 -S 4096 -s 1 \"$OUT\" && "
                                         "mmd -i \"$OUT\" ::/Folder && echo x > f.txt && mcopy -i \"$OUT\" f.txt ::/Folder/");
  TImageSectors disk(img, 0);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, 4096, (300 << 20) / 4096, g));
  std::vector<Byte> s(4096);
  // Cluster 2 holds the root folder, so the new folder gets cluster 3.
  disk.Read(g.ClusterSector(3), 1, 4096, s.data(), nullptr);  // the first folder made on a fresh volume
  EXPECT_TRUE(IsFolderStartSector(s));
  EXPECT_TRUE(IsDirectorySector(s, true, true, 4096, g.T * g.SectorsPerCluster));
}

TEST(FATPartitionTables, ConsistencyTable) {
  // Writes up to four 16-byte entries from offset 446, filling in just type, start and count; the
  // boot flag and CHS fields stay 0. A fifth entry would run into the signature.
  auto table = [](std::initializer_list<std::array<Cardinal, 3>> Entries) {  // system, relative, count
    std::vector<Byte> s(512, 0);
    int i = 0;
    for (auto& e : Entries) {
      Byte* p = s.data() + 446 + 16 * i++;
      p[4] = Byte(e[0]);
      SetLE32(p, 8, e[1]);
      SetLE32(p, 12, e[2]);
    }
    // Stored little-endian, so the bytes on disk are 55 AA.
    SetLE16(s.data(), 510, 0xAA55);
    return s;
  };
  // T is the sector the table was read from and D the device size in sectors; starts count from T.
  // For example, 1000 + 63 + 500 = 1563 fits into 2,000 sectors, but 1000 + 63 + 1000 = 2063 does
  // not. The rows with 0xFFFFFFF0 end at 2^32 + 84, which 32-bit sums would wrap to 84 and wrongly
  // accept on the smaller disk.
  struct Case {
    const char* What;
    std::vector<Byte> S;
    Int64 T;
    Int64 D;
    bool Valid;
  } cases[] = {
      {"one partition at 63", table({{6, 63, 1000}}), 0, 2000, true},
      {"two overlapping by one sector", table({{6, 63, 1000}, {6, 1062, 100}}), 0, 2000, false},
      {"two adjacent", table({{6, 63, 1000}, {6, 1063, 100}}), 0, 2000, true},
      {"all zero", table({}), 0, 2000, false},
      {"no signature", [&] { auto s = table({{6, 63, 1000}}); s[510] = 0; return s; }(), 0, 2000, false},
      {"end beyond the device", table({{6, 63, 1938}}), 0, 2000, false},
      {"end at the device end", table({{6, 63, 1937}}), 0, 2000, true},
      {"starting at the table itself", table({{6, 0, 100}}), 0, 2000, false},
      {"end past 2^32 on a disk that holds it", table({{6, 100, 0xFFFFFFF0}}), 0, Int64(1) << 40, true},
      {"end past 2^32 beyond the device", table({{6, 100, 0xFFFFFFF0}}), 0, Int64(1) << 32, false},
      {"logical table past 2^32", table({{7, 63, 500}}), (Int64(1) << 32) + 10, (Int64(1) << 32) + 600, true},
      {"logical partition past 2^32 and the device", table({{7, 63, 600}}), (Int64(1) << 32) + 10,
       (Int64(1) << 32) + 600, false},
      {"extended only", table({{5, 100, 500}}), 0, 2000, true},
      {"extended beyond the device", table({{15, 100, 5000}}), 0, 2000, false},
      {"logical table at 1000", table({{7, 63, 500}, {5, 600, 200}}), 1000, 2000, true},
      {"logical partition past the device", table({{7, 63, 1000}}), 1000, 2000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(IsPartitionTableValid(c.S, c.T, c.D), c.Valid);
  }
}

TEST(FATPartitionTables, SfdiskTables) {
  KW_REQUIRE_TOOLS("sfdisk");
  // The third partition names just its type, so sfdisk picks its start and size from the space
  // left.
  std::string img = Fixture("fat-sfdisk", "truncate -s 64M \"$OUT\" && printf 'start=63, size=20000, type=6\\n"
                                          "start=20480, size=40000, type=c\\ntype=5\\n' | sfdisk -q \"$OUT\"");
  auto mbr = ReadBytes(img, 0, 512);
  EXPECT_TRUE(IsPartitionTableValid(mbr, 0, (64 << 20) / 512));
  // The second partition ends at 20480 + 40000 = 60480, beyond the 50,000 sectors claimed here.
  EXPECT_FALSE(IsPartitionTableValid(mbr, 0, 50000)) << "a device too small for the table";
  EXPECT_FALSE(IsPartitionTableValid(std::span(mbr).first(511), 0, (64 << 20) / 512)) << "cut before its signature";
  // Overlap made by hand in the real table: the second partition starts one sector early.
  SetLE32(mbr.data(), 446 + 16 + 8, 20062);
  // The first partition covers sectors 63 to 20062, so a second one starting at 20062 shares
  // exactly one sector with it. The signature and device size are still good, which leaves the
  // overlap as the reason.
  EXPECT_FALSE(IsPartitionTableValid(mbr, 0, (64 << 20) / 512));
}

TEST(FATHelpers, Dates) {
  // A zero date has month 0 and day 0, which is no calendar date, so it becomes the first day FAT
  // can express.
  EXPECT_EQ(FATDateTimeToFields(0, 0), (TFATDateTime{1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(FATDateTimeToDateTime(0, 0), EncodeDateTimeClamped(1980, 1, 1, 0, 0, 0, 0));
  // The year field counts from 1980, so 24 means 2004. The result counts days from 30 December
  // 1899, with noon as the half.
  EXPECT_DOUBLE_EQ(FATDateTimeToDateTime(Word((24 << 9) | (2 << 5) | 14), Word(12 << 11)), 38031.5)
      << "14 February 2004 12:00";
  // 2026-12-12 16:45:44
  Word date = Word(((2026 - 1980) << 9) | (12 << 5) | 12), time = Word((16 << 11) | (45 << 5) | 22);
  // Seconds are stored in steps of two, so the field value 22 reads back as 44.
  EXPECT_EQ(FATDateTimeToFields(date, time), (TFATDateTime{2026, 12, 12, 16, 45, 44}));
  // The year field says 1981, yet the result is 1980: an impossible day discards the whole date,
  // not just the day.
  EXPECT_EQ(FATDateTimeToFields(Word((1 << 9) | (2 << 5) | 30), 0), (TFATDateTime{1980, 1, 1, 0, 0, 0}))
      << "30 February falls back";
  // A bad time is handled apart from the date: hour 24 turns into midnight and the date survives.
  EXPECT_EQ(FATDateTimeToFields(date, Word(24 << 11)), (TFATDateTime{2026, 12, 12, 0, 0, 0}));
}

// util-linux's FAT volumes and the values blkid reports for them.
TEST(FATPublicImages, BlkidVolumes) {
  std::string dir = std::string(KW_TESTDATA_DIR) + "/blkid";
  KW_REQUIRE(MissingSample(dir));
  KW_REQUIRE_TOOLS("xz");
  struct Case {
    const char* Name;
    Kind Expected;
  } cases[] = {
      {"fat", Kind::F12},
      {"fat16_noheads", Kind::F16},
      {"fat32_cp850_O_tilde", Kind::F32},
      {"fat32_mkdosfs_label1", Kind::F32},
      {"fat32_xp_label1", Kind::F32},
      // blkid goes by the type text; with 2,804 clusters this is no FAT32 volume by cluster count, and its
      // zero root-entry count rules out FAT12/16.
      {"small-fat32", Kind::None},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string img = Fixture(std::string("blkid-") + c.Name, "xz -dc '" + dir + "/" + c.Name + ".img.xz' > \"$OUT\"");
    // Holds blkid's KEY=value lines, split at the first '='. Looking up a key that is absent
    // yields an empty string; for the size that makes std::stoull throw, so a missing expectation
    // file cannot pass unnoticed.
    std::map<std::string, std::string> want;
    {
      std::ifstream f(dir + "/expected/low-probe-" + c.Name);
      std::string line;
      while (std::getline(f, line))
        if (auto eq = line.find('='); eq != std::string::npos) want[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto s = ReadBytes(img, 0, 512);
    // The device may have been larger than the image kept (fat16_noheads is cut short): its size is blkid's.
    Int64 device = Int64(std::stoull(want["ID_FS_FSSIZE"]) / 512);
    Kind k = Classify(s, 512, device);
    EXPECT_EQ(k, c.Expected);
    // A refused volume has no geometry to read, so the comparisons below do not apply.
    if (k == Kind::None) continue;
    EXPECT_EQ(want["ID_FS_VERSION"], k == Kind::F12 ? "FAT12" : k == Kind::F16 ? "FAT16" : "FAT32");
    // The volume serial number sits at offset 67 on FAT32 and at 39 on FAT12 and FAT16, because
    // FAT32 has a longer parameter block.
    Cardinal serial = GetLE32(s.data(), k == Kind::F32 ? 67 : 39);
    char uuid[16];
    // High half first, so 0x1234ABCD prints as 1234-ABCD, the form blkid uses.
    std::snprintf(uuid, sizeof uuid, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    EXPECT_EQ(want["ID_FS_UUID"], uuid);
    TImageSectors disk(img, 0);
    TFATGeometry g;
    ASSERT_TRUE(ReadGeometry(disk, 512, device, g));
    // Widened before multiplying, since a 32-bit product would wrap from 8,388,608 sectors (4 GiB)
    // up.
    EXPECT_EQ(std::to_string(uint64_t(g.TotalSectors) * 512), want["ID_FS_FSSIZE"]);
    EXPECT_EQ(std::to_string(g.BytesPerCluster()), want["ID_FS_FSBLOCKSIZE"]);
    // The label entry of the root folder, read by the folder reader; blkid's bytes in the same code page.
    TFATWalk w(disk, g);
    // Must come before Folders() is used: the walk loads the FATs, reads the folders and fills
    // that list.
    w.Run();
    // Run adds the root after its sub-folders have been walked, so it is the last element and not
    // the first.
    TFATFolderReader& root = *w.Folders().back();
    const TFATFileDescriptor* label = nullptr;
    for (size_t i = 0; i < root.FileDescriptorsCount(); ++i)
      if (root.FileDescriptor(i)->Attr & ATTR_VOLUME_ID) label = root.FileDescriptor(i);
    // ASSERT rather than EXPECT, as the pointer is dereferenced right after.
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->Attr & FAT_FILE_DELETED) << "a first byte 0x05 stands for 0xE5, not a deleted entry";
    std::string enc = want["ID_FS_LABEL_ENC"], raw;
    for (size_t i = 0; i < enc.size(); ++i) {
      // blkid writes special bytes as \xNN. The length check makes sure that both hex digits
      // exist: i + 3 is the index of the second one.
      if (enc.compare(i, 2, "\\x") == 0 && i + 3 < enc.size() + 0) {
        raw.push_back(char(std::stoi(enc.substr(i + 2, 2), nullptr, 16)));
        // Together with the loop's own ++i this steps over all four characters, so "\x20" yields
        // one space.
        i += 3;
      } else {
        raw.push_back(enc[i]);
      }
    }
    std::u16string expected;
    // The raw label is in the OEM code page while the descriptor's name is UTF-16, hence the two
    // conversions. The cast to Byte matters for bytes from 0x80 up, which are negative where char
    // is signed.
    for (char ch : OemToAnsiStr(raw)) expected.push_back(AnsiCharToWide(Byte(ch)));
    EXPECT_EQ(label->Name, expected);
  }
}
