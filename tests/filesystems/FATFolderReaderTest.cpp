// The folder reader: hand-made clusters for the entry rules, and real volumes (mkfs.fat + mtools) read folder
// by folder and compared with The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/foundation/KWUtils.h"
#include "filesystems/FATTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

using TEntry = std::array<Byte, 32>;

TEntry Short(const char* Name11, Byte Attr, Cardinal Cluster, Cardinal Length) {
  TEntry e{};
  std::memcpy(e.data(), Name11, 11);
  e[11] = Attr;
  SetLE16(e.data(), 24, 0x5A21);
  SetLE16(e.data(), 20, Word(Cluster >> 16));
  SetLE16(e.data(), 26, Word(Cluster));
  SetLE32(e.data(), 28, Length);
  return e;
}

// Long-name entries for Name (in disk order: highest ordinal first), for the short name Name11.
std::vector<TEntry> Lfn(const std::u16string& Name, const char* Name11, bool Deleted = false, int BadSum = 0) {
  size_t parts = (Name.size() + 12) / 13;
  std::vector<TEntry> r;
  Byte sum = Byte(ShortNameChecksum(Name11) + BadSum);
  for (size_t k = parts; k >= 1; --k) {
    TEntry e{};
    e[0] = Byte(k | (k == parts ? 0x40 : 0));
    if (Deleted) e[0] = 0xE5;
    e[11] = 0x0F;
    e[13] = sum;
    static const size_t offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
      size_t at = (k - 1) * 13 + i;
      char16_t c = at < Name.size() ? Name[at] : at == Name.size() ? 0 : 0xFFFF;
      SetLE16(e.data(), offs[i], c);
    }
    r.push_back(e);
  }
  return r;
}

std::vector<Byte> Cluster(const std::vector<TEntry>& Entries, size_t Size = 512) {
  std::vector<Byte> c(Size, 0);
  for (size_t i = 0; i < Entries.size() && i < Size / 32; ++i) std::memcpy(c.data() + 32 * i, Entries[i].data(), 32);
  return c;
}

template <class... V>
std::vector<TEntry> Join(V... Parts) {
  std::vector<TEntry> r;
  (r.insert(r.end(), Parts.begin(), Parts.end()), ...);
  return r;
}

std::string U8(const std::u16string& S) { return TFATWalk::Utf8(S); }
std::string U8(const TPooledName& S) { return U8(S.Str()); }

constexpr Cardinal kT = 1000;

bool Read(TFATFolderReader& R, const std::vector<Byte>& C, Cardinal Cl, bool PastEnd = false) {
  return R.InitializeFromBuffer(100, C.data(), C.size(), Cl, 1, kT, 512, false, false, PastEnd);
}

}  // namespace

TEST(FATFolderReader, DotEntriesLongNamesAndChecksums) {
  auto dot = Short(".          ", 0x10, 7, 0), dotdot = Short("..         ", 0x10, 3, 0);
  auto c = Cluster(Join(std::vector<TEntry>{dot, dotdot}, Lfn(u"A long file name.txt", "ALONGF~1TXT"),
                        std::vector<TEntry>{Short("ALONGF~1TXT", 0x20, 20, 1000)},
                        Lfn(u"Wrong checksum.txt", "WRONGC~1TXT", false, 1),
                        std::vector<TEntry>{Short("WRONGC~1TXT", 0x20, 22, 10)}));
  TFATFolderReader r;
  ASSERT_TRUE(Read(r, c, 7));
  EXPECT_TRUE(r.Folder());
  EXPECT_EQ(r.ParentCluster(), 3u);
  ASSERT_EQ(r.FileDescriptorsCount(), 2u) << "the dot entries are no descriptors";
  EXPECT_EQ(U8(r.FileDescriptor(0)->Name), "A long file name.txt");
  EXPECT_EQ(r.FileDescriptor(0)->Cluster, 20u);
  EXPECT_EQ(r.FileDescriptor(0)->Length, 1000u);
  EXPECT_EQ(U8(r.FileDescriptor(1)->Name), "WRONGC~1.TXT") << "a wrong checksum keeps the short name";
}

// A deleted entry (every entry of it 0xE5 but where only the short entry was marked) takes the whole long
// name before it when its checksum matches with a guess of the lost first byte; otherwise its short name
// starts with an x.
TEST(FATFolderReader, DeletedEntriesTakeWholeLongNames) {
  auto del = [](const std::u16string& Name, const char* Name11, const char* Deleted11) {
    return Join(Lfn(Name, Name11, true), std::vector<TEntry>{Short(Deleted11, 0x20, 30, 10)});
  };
  auto threeParts = Lfn(u"Three pieces of a long file name.txt", "THREEP~1TXT");
  auto gap = threeParts;
  gap.erase(gap.begin() + 1);
  auto filler = Lfn(u"filler.txt", "FILLER  TXT", true);
  SetLE16(filler[0].data(), 3, 0xFFFF);  // "f", then the filler before the name's end
  const struct {
    const char* What;
    std::vector<TEntry> Entries;
    std::u16string Name;
  } cases[] = {
      {"upper-case first letter", del(u"report.doc", "REPORT  DOC", "\xE5" "EPORT  DOC"), u"report.doc"},
      {"a tilde for a letter the code page lacks", del(u"\u03A9mega.txt", "~MEGA   TXT", "\xE5MEGA   TXT"),
       u"\u03A9mega.txt"},
      {"an underscore for it", del(u"\u03A9mega file.txt", "_MEGAF~1TXT", "\xE5MEGAF~1TXT"), u"\u03A9mega file.txt"},
      {"Cyrillic in two entries",
       del(u"\u0443\u0434\u0430\u043B\u0451\u043D\u043D\u044B\u0439 \u0444\u0430\u0439\u043B.txt", "______~1TXT",
           "\xE5_____~1TXT"),
       u"\u0443\u0434\u0430\u043B\u0451\u043D\u043D\u044B\u0439 \u0444\u0430\u0439\u043B.txt"},
      {"an emoji outside the BMP", del(u"\U0001F600 smile.txt", "_SMILE~1TXT", "\xE5SMILE~1TXT"),
       u"\U0001F600 smile.txt"},
      {"an underscore for a character short names refuse", del(u"+plus file.txt", "_PLUSF~1TXT", "\xE5PLUSF~1TXT"),
       u"+plus file.txt"},
      {"leading dots dropped", del(u"..dots..txt", "DOTS~1  TXT", "\xE5OTS~1  TXT"), u"..dots..txt"},
      {"leading dots and spaces dropped", del(u" . spaced.txt", "SPACED~1TXT", "\xE5PACED~1TXT"), u" . spaced.txt"},
      {"13 characters: one full entry", del(u"thirteen.char", "THIRTE~1CHA", "\xE5HIRTE~1CHA"), u"thirteen.char"},
      {"a short name no guess makes", del(u"zebra.txt", "ZEBRA   TXT", "\xE5" "AAAA   TXT"), u"xAAAA.TXT"},
      {"a checksum of another name", del(u"zebra.txt", "ZEBRB   TXT", "\xE5" "EBRA   TXT"), u"xEBRA.TXT"},
      {"only the short entry deleted", Join(threeParts, std::vector<TEntry>{Short("\xE5HREEP~1TXT", 0x20, 30, 10)}),
       u"Three pieces of a long file name.txt"},
      {"an ordinal missing", Join(gap, std::vector<TEntry>{Short("\xE5HREEP~1TXT", 0x20, 30, 10)}), u"xHREEP~1.TXT"},
      {"the filler inside the name", Join(filler, std::vector<TEntry>{Short("\xE5ILLER  TXT", 0x20, 30, 10)}),
       u"xILLER.TXT"},
      {"another name's entry before: its checksum ends the walk",
       Join(std::vector<TEntry>{Lfn(u"other.txt", "OTHER   TXT", true)[0]}, del(u"report.doc", "REPORT  DOC", "\xE5" "EPORT  DOC")),
       u"report.doc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // After a live entry, so that the deleted one is not the cluster's first.
    TFATFolderReader r;
    ASSERT_TRUE(Read(r, Cluster(Join(std::vector<TEntry>{Short("LIVE    TXT", 0x20, 29, 10)}, c.Entries)), 9));
    ASSERT_EQ(r.FileDescriptorsCount(), 2u);
    const TFATFileDescriptor& d = *r.FileDescriptor(1);
    EXPECT_EQ(U8(d.Name), U8(c.Name));
    EXPECT_EQ(d.Attr & (FAT_FILE_DELETED | FAT_FILE_REALLY_DELETED), FAT_FILE_DELETED | FAT_FILE_REALLY_DELETED);
  }
}

// A live entry keeps to its own checksum without guesses; 0x05 is the escape for a first byte 0xE5 (a live file),
// shown as the 8-bit form of that byte.
TEST(FATFolderReader, LiveEntriesAndTheE5Escape) {
  auto c = Cluster(Join(Lfn(u"\u03A9mega.txt", "_MEGA   TXT"), std::vector<TEntry>{Short("_MEGA   TXT", 0x20, 31, 10)},
                        Lfn(u"..dots..txt", "DOTS~1  TXT"), std::vector<TEntry>{Short("XOTS~1  TXT", 0x20, 32, 10)},
                        std::vector<TEntry>{Short("\x05" "ABC    TXT", 0x20, 33, 10)}));
  TFATFolderReader r;
  ASSERT_TRUE(Read(r, c, 9));
  ASSERT_EQ(r.FileDescriptorsCount(), 3u);
  EXPECT_EQ(r.FileDescriptor(0)->Name, u"\u03A9mega.txt");
  EXPECT_EQ(U8(r.FileDescriptor(1)->Name), "XOTS~1.TXT") << "a live short name is never guessed at";
  auto* e5 = r.FileDescriptor(2);
  EXPECT_FALSE(e5->Attr & FAT_FILE_DELETED);
  EXPECT_EQ(e5->Name.View().substr(1), u"ABC.TXT");
  EXPECT_NE(e5->Name.View()[0], u'x');
  EXPECT_EQ(e5->Name.View()[0], AnsiCharToWide(Byte(OemToAnsiStr(std::string(1, '\xE5'))[0])));
}

// A deleted long name cut by a cluster's end: the folder's clusters put together give it whole, whichever
// reader takes the other; alone, or beside another name's end, the later cluster gives what it holds.
TEST(FATFolderReader, DeletedLongNameAcrossClusterBoundary) {
  const std::u16string name = u"\u0423\u0434\u0430\u043B\u0451\u043D\u043D\u0430\u044F \u043F\u0430\u043F\u043A\u0430 \u0438 \u0435\u0449\u0451 \u0447\u0443\u0442\u044C.txt";
  auto lfn = Lfn(name, "______~1TXT", true);
  ASSERT_EQ(lfn.size(), 3u);
  const TEntry deleted = Short("\xE5_____~1TXT", 0x20, 60, 700);
  const struct {
    const char* What;
    size_t Before;         // entries at the first cluster's end
    bool LaterTakesEarlier;
    const char* TailName11;  // the name whose checksum the first cluster's entries carry
    std::u16string Name;
  } cases[] = {
      {"one entry before the edge", 1, false, "______~1TXT", name},
      {"two entries before it", 2, false, "______~1TXT", name},
      {"the short entry alone after it", 3, false, "______~1TXT", name},
      {"the later cluster's reader takes the earlier", 2, true, "______~1TXT", name},
      {"the entries before the edge are another name's", 1, false, "______~2TXT", name.substr(0, 26)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const auto tail = Lfn(name, c.TailName11, true);
    std::vector<TEntry> first(16 - c.Before, Short("FILLER  TXT", 0x20, 50, 1));
    first.insert(first.end(), tail.begin(), tail.begin() + std::ptrdiff_t(c.Before));
    std::vector<TEntry> second(lfn.begin() + std::ptrdiff_t(c.Before), lfn.end());
    second.push_back(deleted);
    second.push_back(Short("AFTER   TXT", 0x20, 61, 1));
    TFATFolderReader a, b;
    Read(a, Cluster(first), 10);
    Read(b, Cluster(second), 11);
    ASSERT_EQ(b.FileDescriptorsCount(), 2u);
    EXPECT_EQ(U8(b.FileDescriptor(0)->Name), c.Before == 3 ? "x_____~1.TXT" : U8(name.substr(0, 13 * (3 - c.Before))));
    TFATFolderReader& into = c.LaterTakesEarlier ? b : a;
    into.AddMeatClusters(c.LaterTakesEarlier ? a : b);
    ASSERT_EQ(into.FileDescriptorsCount(), 18u - c.Before);
    const size_t at = c.LaterTakesEarlier ? 0 : 16 - c.Before;
    EXPECT_EQ(U8(into.FileDescriptor(at)->Name), U8(c.Name));
    EXPECT_EQ(U8(into.FileDescriptor(at + 1)->Name), "AFTER.TXT");
  }
}

TEST(FATFolderReader, EndMarkerLabelAndScanPastEnd) {
  auto c = Cluster({Short("MYDISK  X1 ", 0x08, 0, 0), Short("A       TXT", 0x20, 40, 5), TEntry{},
                    Short("B       TXT", 0x20, 41, 5)});
  TFATFolderReader r1, r2;
  Read(r1, c, 0);
  ASSERT_EQ(r1.FileDescriptorsCount(), 2u);
  EXPECT_EQ(U8(r1.FileDescriptor(0)->Name), "MYDISKX1") << "label: extension appended without a dot";
  Read(r2, c, 0, true);
  EXPECT_EQ(r2.FileDescriptorsCount(), 3u);
  r2.DeleteAllNonFileFileDescriptors();
  EXPECT_EQ(r2.FileDescriptorsCount(), 2u);
  // Entries beyond the volume are skipped.
  TFATFolderReader r3;
  EXPECT_FALSE(Read(r3, Cluster({Short("BIG     TXT", 0x20, kT + 5, 5)}), 3));
  EXPECT_EQ(r3.FileDescriptorsCount(), 0u);
}

TEST(FATFolderReader, AbortedReadAddsNothing) {
  auto data = Cluster({Short("A       TXT", 0x20, 40, 5)});
  TFATSectorReader reader = [&](TSector, Cardinal N, Cardinal B, void* Buf, bool* Abort) {
    std::memcpy(Buf, data.data(), std::min(data.size(), size_t(N) * B));
    return !(Abort && *Abort);
  };
  TFATFolderReader r;
  bool abort = true;
  EXPECT_FALSE(r.InitializeFromStream(10, reader, 5, 1, kT, 512, false, false, false, &abort));
  EXPECT_EQ(r.ClustersCount(), 0u);
  abort = false;
  EXPECT_TRUE(r.InitializeFromStream(10, reader, 5, 1, kT, 512, false, false, false, &abort));
  EXPECT_EQ(r.ClustersCount(), 1u);
  EXPECT_EQ(r.Sector(), 10u);
  // A cluster of free entries only: a record is added, the answer is false.
  TFATFolderReader empty;
  data.assign(512, 0);
  EXPECT_FALSE(empty.InitializeFromStream(11, reader, 6, 1, kT, 512, false, false, false, nullptr));
  EXPECT_EQ(empty.ClustersCount(), 1u);
}

// A long name of 4 entries split 2 | 2 over two clusters, merged in both orders the tree builder may use.
TEST(FATFolderReader, LongNameAcrossClusterBoundary) {
  const std::u16string name = u"This name needs four long entries!!";  // 35 characters -> 3 entries
  const std::u16string name4 = name + u" and more";                    // 44 -> 4 entries
  auto lfn = Lfn(name4, "THISNA~1TXT");
  ASSERT_EQ(lfn.size(), 4u);
  std::vector<TEntry> first(14, Short("FILLER  TXT", 0x20, 50, 1));
  first.push_back(lfn[0]);
  first.push_back(lfn[1]);
  auto second = Cluster({lfn[2], lfn[3], Short("THISNA~1TXT", 0x20, 60, 700), Short("AFTER   TXT", 0x20, 61, 1)});
  TFATFolderReader a, b;
  Read(a, Cluster(first), 10);
  Read(b, second, 11);
  EXPECT_TRUE(a.HaveLastLFNs());
  EXPECT_EQ(a.ClustersRecord(0).LastNumber, 3);
  EXPECT_TRUE(b.HaveFirstLFNs());
  EXPECT_EQ(b.ClustersRecord(0).FirstNumber, 2);
  a.AddMeatClusters(b);
  ASSERT_EQ(a.ClustersCount(), 2u);
  EXPECT_EQ(b.ClustersCount(), 0u);
  EXPECT_EQ(U8(a.FileDescriptor(14)->Name), U8(name4));
  EXPECT_FALSE(a.HaveLastLFNs());
  EXPECT_FALSE(a.HaveFirstLFNs());
  // The other order: the later cluster's reader takes the earlier one.
  TFATFolderReader c, d;
  Read(c, Cluster(first), 10);
  Read(d, second, 11);
  d.AddMeatClusters(c);
  EXPECT_EQ(U8(d.FileDescriptor(0)->Name), U8(name4));
  // Split right before the short entry: the whole name at the end of one cluster.
  std::vector<TEntry> whole(12, Short("FILLER  TXT", 0x20, 50, 1));
  whole.insert(whole.end(), lfn.begin(), lfn.end());
  TFATFolderReader e, f;
  Read(e, Cluster(whole), 20);
  Read(f, Cluster({Short("THISNA~1TXT", 0x20, 60, 700)}), 21);
  EXPECT_EQ(e.ClustersRecord(0).LastNumber, 1);
  EXPECT_TRUE(f.HaveFileDesc());
  e.AddMeatClusters(f);
  EXPECT_EQ(U8(e.FileDescriptor(12)->Name), U8(name4));
}

TEST(FATFolderReader, NamingChildrenParentsAndTransfers) {
  TFATFolderReader parent, child, deletedChild;
  Read(parent, Cluster({Short("SUB        ", 0x10, 70, 0), Short("\xE5OLD       ", 0x10, 5, 0),
                        Short("FILE    TXT", 0x20, 80, 3)}), 2);
  child.InitializeAsCluster(70, 1000);
  EXPECT_TRUE(child.Artefact());
  // A deleted FAT32 folder entry that lost its high word: cluster 5 + 65,536.
  deletedChild.InitializeAsCluster(65541, 2000);
  child.SetParent(&parent);
  deletedChild.SetParent(&parent);
  ASSERT_EQ(parent.ChildrensCount(), 2u);
  parent.AssignFolderDescriptorsToChildrens(200000);
  EXPECT_EQ(U8(child.Name()), "SUB");
  EXPECT_EQ(U8(deletedChild.Name()), "xOLD");
  EXPECT_TRUE(deletedChild.Deleted());
  ASSERT_EQ(parent.FileDescriptorsCount(), 1u) << "named folders' entries are removed";
  // A live folder keeps its name; a deleted one takes a new entry and loses the deleted flag.
  TFATFileDescriptor other;
  other.Name = u"OTHER";
  other.Attr = ATTR_DIRECTORY;
  EXPECT_FALSE(child.AssignFolderPropertiesFromFileDescriptor(other));
  EXPECT_TRUE(deletedChild.AssignFolderPropertiesFromFileDescriptor(other));
  EXPECT_FALSE(deletedChild.Deleted());
  parent.SetMarked(true);
  EXPECT_TRUE(child.Marked());
  parent.SetMarked(false);
  EXPECT_FALSE(deletedChild.Marked());
  parent.TransfereFileDescriptorsToFolder(child);
  EXPECT_EQ(child.FileDescriptorsCount(), 1u);
  EXPECT_EQ(parent.ClustersCount(), 0u);
  {
    TFATFolderReader temp;
    child.SetParent(&temp);
    EXPECT_EQ(parent.ChildrensCount(), 1u);
  }
  EXPECT_EQ(child.Parent(), nullptr) << "a destroyed parent detaches its children";
}

// ---------------------------------------------------------------------------------------------------------
// Real volumes

namespace {

struct TVolumeCase {
  const char* Name;
  const char* Mkfs;       // mkfs.fat options
  uint64_t Bytes;         // volume size
  Cardinal B;             // sector size
  uint64_t OffsetSectors; // partition start in a disk image (0: bare volume)
};

// mtools commands that make long names, short names, nested folders, a long name split over a cluster
// boundary (many long names in a folder of 512-byte clusters), deleted files and a deleted folder.
std::string FillScript() {
  return R"(
I="-i vol.img"
for i in 1 2 3 4 5 6 7; do head -c $((i*1500)) /dev/zero | tr '\0' "$i" > f$i.bin; done
printf 'short' > s.txt
mmd $I ::/Docs ::/Docs/Deep ::/Docs/Deep/Deeper ::/Trash ::/ManyNames
mcopy $I s.txt ::/README.TXT
mcopy $I s.txt "::/A file with a rather long name.txt"
mcopy $I f1.bin "::/Docs/Quarterly report (final version).bin"
mcopy $I f2.bin ::/Docs/Deep/data.bin
mcopy $I f3.bin "::/Docs/Deep/Deeper/Ünïcödé näme.bin"
mcopy $I f4.bin "::/Docs/deleted later.bin"
mcopy $I f5.bin ::/Trash/gone1.bin
mcopy $I f6.bin "::/Trash/gone with long name.bin"
for i in $(seq 1 40); do mcopy $I s.txt "::/ManyNames/entry number $i with a long name.txt"; done
mdel $I "::/Docs/deleted later.bin"
mdel $I "::/ManyNames/entry number 7 with a long name.txt"
mdeltree $I ::/Trash
mcopy $I f7.bin ::/last.bin
)";
}

std::string MakeVolume(const TVolumeCase& C) {
  std::string s = "truncate -s " + std::to_string(C.Bytes) + " vol.img && mkfs.fat " + C.Mkfs + " -S " +
                  std::to_string(C.B) + " vol.img >/dev/null" + FillScript();
  if (C.OffsetSectors == 0) return s + "mv vol.img \"$OUT\"\n";
  uint64_t start512 = C.OffsetSectors * C.B / 512, size512 = C.Bytes / 512;
  return s + "truncate -s " + std::to_string((start512 + size512 + 2048) * 512) + " \"$OUT\"\n" +
         "echo 'start=" + std::to_string(start512) + ", size=" + std::to_string(size512) +
         ", type=c' | sfdisk -q \"$OUT\"\n" + "dd if=vol.img of=\"$OUT\" bs=512 seek=" + std::to_string(start512) +
         " conv=notrunc status=none\n";
}

struct TTskEntry {
  std::string Type, Inode, Path;
  uint64_t Size = 0;
  bool Deleted = false;
};

std::vector<TTskEntry> Fls(const std::string& Img, uint64_t Offset, Cardinal B, bool DeletedOnly) {
  std::string cmd = "fls -r -p -l " + std::string(DeletedOnly ? "-d " : "") + "-o " + std::to_string(Offset) +
                    " -b " + std::to_string(B) + " '" + Img + "'";
  std::istringstream in(ShellOut(cmd));
  std::vector<TTskEntry> r;
  std::string line;
  while (std::getline(in, line)) {
    TTskEntry e;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string head = line.substr(0, tab);
    e.Type = head.substr(0, 3);
    e.Deleted = head.find(" * ") != std::string::npos;
    auto colon = head.rfind(':');
    auto sp = head.rfind(' ', colon);
    e.Inode = head.substr(sp + 1, colon - sp - 1);
    std::vector<std::string> f;
    std::string rest = line.substr(tab + 1), cell;
    std::istringstream cells(rest);
    while (std::getline(cells, cell, '\t')) f.push_back(cell);
    if (f.size() < 6) continue;
    e.Path = f[0];
    e.Size = std::stoull(f[5]);
    if (e.Path.rfind("$", 0) == 0) continue;  // $MBR, $FAT1, $OrphanFiles ...
    r.push_back(e);
  }
  return r;
}

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return std::tolower(c); });
  return S;
}

// Deleted short names: TSK shows '_' and the reader 'x' in place of the lost first byte.
std::string Key(const std::string& Path) {
  std::string r;
  size_t start = 0;
  while (start <= Path.size()) {
    size_t slash = Path.find('/', start);
    std::string part = Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && (part[0] == '_' || part[0] == 'x')) part[0] = '?';
    r += (r.empty() ? "" : "/") + Lower(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return r;
}

std::vector<uint64_t> IstatSectors(const std::string& Img, uint64_t Offset, Cardinal B, const std::string& Inode) {
  std::string out = ShellOut("istat -o " + std::to_string(Offset) + " -b " + std::to_string(B) + " '" + Img + "' " + Inode);
  auto at = out.find("Sectors:");
  std::vector<uint64_t> r;
  if (at == std::string::npos) return r;
  std::istringstream in(out.substr(at + 8));
  uint64_t v;
  while (in >> v) r.push_back(v);
  return r;
}

class FATRealVolumes : public ::testing::TestWithParam<TVolumeCase> {
protected:
  void SetUp() override {
    KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "fls", "istat", "icat", "sfdisk");
  }
};

}  // namespace

TEST_P(FATRealVolumes, FoldersFilesAndRunListsAgreeWithTheSleuthKit) {
  const auto& C = GetParam();
  std::string img = Fixture(std::string("fatreal-") + C.Name, MakeVolume(C));
  uint64_t offsetBytes = C.OffsetSectors * C.B;
  TImageSectors disk(img, offsetBytes);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, C.B, Int64(C.Bytes / C.B), g));
  TFATWalk walk(disk, g);
  walk.Run();
  // A long name really straddled a cluster edge somewhere (checked on single clusters, before merging).
  bool straddled = false;
  for (auto& f : walk.Folders())
    for (size_t i = 0; i < f->ClustersCount() && !straddled; ++i) {
      if (f->Clusters(i) < 2) continue;
      TFATFolderReader one;
      ASSERT_TRUE(one.InitializeFromStream(g.ClusterSector(f->Clusters(i)), disk.Reader(), f->Clusters(i),
                                           g.SectorsPerCluster, g.T, g.BytesPerSector, false, false, false, nullptr));
      straddled = one.HaveLastLFNs();
    }
  if (g.BytesPerCluster() == 512) EXPECT_TRUE(straddled) << "the fixture should split a long name";

  // TSK's offset is in units of -b sectors.
  auto tsk = Fls(img, C.OffsetSectors, C.B, false);
  std::map<std::string, TTskEntry> byKey;
  for (auto& e : tsk) byKey[Key(e.Path)] = e;
  std::map<std::string, TWalkEntry> ours;
  for (auto& e : walk.Entries) ours[Key(e.Path)] = e;
  size_t live = 0, deleted = 0, folders = 0, deletedAgree = 0, deletedDiffer = 0, manyNames = 0;
  for (auto& [k, t] : byKey) {
    SCOPED_TRACE(t.Path);
    auto it = ours.find(k);
    ASSERT_NE(it, ours.end()) << "missing in the reader: " << t.Path;
    const TWalkEntry& w = it->second;
    EXPECT_EQ(t.Type[0] == 'd', w.Folder);
    if (w.Folder) {
      ++folders;
      continue;
    }
    EXPECT_EQ(t.Deleted, (w.D->Attr & FAT_FILE_DELETED) != 0);
    EXPECT_EQ(t.Size, w.D->Length);
    if (t.Size == 0) continue;
    // The forty small files of one folder hold the same bytes in a cluster each: a quarter of them read
    // through TSK shows their chains, and a TSK start costs more than the rest of the check.
    if (!t.Deleted && t.Path.find("ManyNames/") != std::string::npos && manyNames++ % 4 != 0) {
      ++live;
      continue;
    }
    auto sectors = IstatSectors(img, C.OffsetSectors, C.B, t.Inode);
    ASSERT_FALSE(sectors.empty());
    // istat lists volume sectors in -b units; first cluster from the first one.
    Cardinal first = Cardinal((sectors[0] - g.DataStart) / g.SectorsPerCluster + 2);
    EXPECT_EQ(w.D->Cluster, first);
    if (t.Deleted) {
      ++deleted;
      // TSK's undelete reads the unallocated clusters from the first one on; where the virtual FAT gives
      // the same clusters (all of them free in the FAT) the contents must agree. Elsewhere the rules
      // differ (a later file reused the clusters: the ranking skips the live owner's clusters, TSK does not
      // look at owners) and the test only counts it.
      bool allFree = true;
      for (auto& r : w.D->RunList)
        allFree = allFree && r.LCN >= 2 && !walk.VFAT().HasNonEmptyClustersInDiskFat(r.LCN, r.Size);
      std::string undelete = ShellOut("icat -r -o " + std::to_string(C.OffsetSectors) + " -b " + std::to_string(C.B) +
                                   " '" + img + "' " + t.Inode);
      bool same = walk.Contents(*w.D) == undelete;
      if (allFree && w.D->RunList.size() == 1) {
        EXPECT_TRUE(same) << "deleted file read differently from icat -r";
        ++deletedAgree;
      } else if (!same) {
        ++deletedDiffer;
      }
      continue;
    }
    ++live;
    std::vector<uint64_t> mine;
    for (auto& r : w.D->RunList)
      for (Cardinal k2 = 0; k2 < r.Size; ++k2)
        for (Cardinal s = 0; s < g.SectorsPerCluster; ++s) mine.push_back(g.ClusterSector(r.LCN + k2) + s);
    // istat lists the sectors that hold the file's bytes (0 for the rest of the last cluster).
    size_t need = size_t((uint64_t(w.D->Length) + C.B - 1) / C.B);
    ASSERT_GE(sectors.size(), need);
    sectors.resize(need);
    mine.resize(std::min(mine.size(), need));
    EXPECT_EQ(mine, sectors) << "run list differs from the cluster chain";
    std::string icat = ShellOut("icat -o " + std::to_string(C.OffsetSectors) + " -b " + std::to_string(C.B) + " '" +
                             img + "' " + t.Inode);
    EXPECT_EQ(walk.Contents(*w.D), icat);
  }
  EXPECT_GE(folders, 4u);
  EXPECT_GE(live, 45u);
  EXPECT_GE(deleted, 2u);
  EXPECT_GE(deletedAgree, 1u);
  std::cout << "[ deleted  ] " << deleted << " deleted files: " << deletedAgree << " read as icat -r reads them, "
            << deletedDiffer << " differ where the rules differ\n";
  // Every entry of the reader is known to TSK (nothing invented), apart from entries TSK leaves out.
  for (auto& [k, w] : ours) EXPECT_TRUE(byKey.count(k)) << "not listed by fls: " << w.Path;
  // The deleted-only listing agrees on the deleted ones.
  for (auto& e : Fls(img, C.OffsetSectors, C.B, true)) {
    auto it = ours.find(Key(e.Path));
    ASSERT_NE(it, ours.end()) << e.Path;
    if (!it->second.Folder) EXPECT_TRUE(it->second.D->Attr & FAT_FILE_DELETED) << e.Path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FATRealVolumes,
    ::testing::Values(TVolumeCase{"fat12_s1", "-F 12 -s 1", 2 << 20, 512, 0},
                      TVolumeCase{"fat16_s1_part", "-F 16 -s 1", 20 << 20, 512, 2048},
                      TVolumeCase{"fat16_s8", "-F 16 -s 8", 64 << 20, 512, 0},
                      TVolumeCase{"fat16_s64", "-F 16 -s 64", 160 << 20, 512, 0},
                      TVolumeCase{"fat12_4k", "-F 12 -s 1", 8 << 20, 4096, 0},
                      TVolumeCase{"fat32_s1_part", "-F 32 -s 1", 40 << 20, 512, 63},
                      TVolumeCase{"fat32_s8", "-F 32 -s 8", 300 << 20, 512, 0},
                      TVolumeCase{"fat16_4k", "-F 16 -s 1", 64 << 20, 4096, 256},
                      TVolumeCase{"fat32_4k", "-F 32 -s 1", 300 << 20, 4096, 0}),
    [](const auto& I) { return std::string(I.param.Name); });

// The same volume read on the engine's one reading path: a raw disk image in the device tree, a disk
// stream over it and the unit routine ReadSectors, with the partition's start added by the caller.
TEST(FATDeviceTree, FolderAndFilesThroughTheDiskStream) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "sfdisk");
  TVolumeCase c{"fat16_s1_part", "-F 16 -s 1", 20 << 20, 512, 2048};
  std::string img = Fixture(std::string("fatreal-") + c.Name, MakeVolume(c));
  // The raw image reader is registered once per program, as a deliverable does at start-up.
  static const bool registered = (RegisterKWRawDiskImages(), true);
  (void)registered;
  TDrives drives;
  TST_DiskImage* image = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(img), false);
  std::string err;
  ASSERT_TRUE(image->Open(err)) << err;
  drives.CreateIndex(false);
  TDiskStream stream(&drives, image->FInternalIndex);
  TFATSectorReader device = FATStreamReader(stream);
  TFATSectorReader volume = [&](TSector S, Cardinal N, Cardinal B, void* Buf, bool* Cancel) {
    return device(S + c.OffsetSectors, N, B, Buf, Cancel);
  };
  TImageSectors file(img, c.OffsetSectors * 512);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(file, 512, Int64(c.Bytes / 512), g));
  // Every folder cluster of the walk over the file reads the same through the device tree.
  TFATWalk w(file, g);
  w.Run();
  size_t folders = 0;
  for (auto& f : w.Folders())
    for (size_t i = 0; i < f->ClustersCount(); ++i) {
      if (f->Clusters(i) < 2) continue;
      TFATFolderReader a;
      ASSERT_TRUE(a.InitializeFromStream(g.ClusterSector(f->Clusters(i)), volume, f->Clusters(i), 1, g.T, 512,
                                         false, false, false, nullptr));
      TFATFolderReader b;
      ASSERT_TRUE(b.InitializeFromStream(g.ClusterSector(f->Clusters(i)), file.Reader(), f->Clusters(i), 1, g.T, 512,
                                         false, false, false, nullptr));
      ASSERT_EQ(a.FileDescriptorsCount(), b.FileDescriptorsCount());
      for (size_t k = 0; k < a.FileDescriptorsCount(); ++k)
        EXPECT_EQ(a.FileDescriptor(k)->Name, b.FileDescriptor(k)->Name);
      ++folders;
    }
  EXPECT_GT(folders, 5u);
  TVirtualFAT v(g.Kind, g.FirstFAT, g.SecondFAT, g.T, 1, 512, true, true, false);
  bool cancel = false;
  Int64 cur = 0;
  ASSERT_TRUE(v.CacheDiskFATs(volume, nullptr, v.GetCacheProgressCnt(), cur, cancel));
  for (Cardinal cl = 2; cl < g.T; ++cl) ASSERT_EQ(v.DiskEntry(0, cl), w.VFAT().DiskEntry(0, cl)) << cl;
  // A cancel set before the read stops it.
  cancel = true;
  std::vector<Byte> buf(512);
  EXPECT_FALSE(volume(0, 1, 512, buf.data(), &cancel));
}
