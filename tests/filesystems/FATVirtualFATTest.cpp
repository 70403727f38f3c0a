// The virtual FAT: arbitration and ownership rules on small in-memory FATs, then real volumes: fragmented
// live files, deleted files (compared with TSK's own undelete where the rules agree), a damaged FAT copy,
// and the public DFTT images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "filesystems/FATTestSupport.h"
#include "tests/common/Resident.h"

using namespace kw;
using namespace kwtest;

namespace {

// A tiny FAT16 "device": copy 1 at sector 1, copy 2 at sector 2, T = 200 clusters, 512-byte clusters.
struct TMemFAT {
  static constexpr Cardinal T = 200;
  std::vector<Byte> Disk = std::vector<Byte>(8 * 512, 0);
  void Set(int Copy, Cardinal C, Word V) { SetLE16(Disk.data(), 512 * (1 + Copy) + 2 * C, V); }
  void SetBoth(Cardinal C, Word V) { Set(0, C, V), Set(1, C, V); }
  TFATSectorReader Reader() {
    return [this](TSector S, Cardinal N, Cardinal B, void* Buf, bool*) {
      std::memset(Buf, 0, size_t(N) * B);
      for (Cardinal i = 0; i < N; ++i)
        if ((S + i + 1) * B <= Disk.size()) std::memcpy(static_cast<Byte*>(Buf) + i * B, Disk.data() + (S + i) * B, B);
      return true;
    };
  }
  std::unique_ptr<TVirtualFAT> Load(bool First = true, bool Second = true) {
    auto v = std::make_unique<TVirtualFAT>(fkFAT16, 1, 2, T, 1, 512, First, Second, false);
    bool cancel = false;
    Int64 cur = 0;
    EXPECT_TRUE(v->CacheDiskFATs(Reader(), nullptr, v->GetCacheProgressCnt(), cur, cancel));
    cur = 0;
    EXPECT_TRUE(v->CreateFATLinksLists(nullptr, v->GetCreateFATLinksListsCnt(), cur, cancel));
    return v;
  }
};

TFATFileDescriptor File(Cardinal Cluster, Cardinal Length, Word Attr = 0x20, Word ADate = 0) {
  TFATFileDescriptor d;
  d.Cluster = Cluster;
  d.Length = Length;
  d.Attr = Attr;
  d.ADate = ADate;
  return d;
}

const Word kDeleted = 0x20 | FAT_FILE_DELETED | FAT_FILE_REALLY_DELETED;

}  // namespace

TEST(VirtualFAT, ArbitrationBetweenCopies) {
  struct Case {
    Word A, B;
    Cardinal Expected;
  } cases[] = {{11, 50, 11}, {5, 50, 50}, {5, 7, 5}, {11, 0, 11}, {0, 50, 50}, {0xFFFF, 12, 12}, {10, 10, 0}};
  for (auto& c : cases) {
    TMemFAT m;
    m.Set(0, 10, c.A);
    m.Set(1, 10, c.B);
    auto v = m.Load();
    Cardinal next = 99;
    EXPECT_EQ(v->GetNextDiskFATCluster(10, next), c.Expected != 0) << c.A << "/" << c.B;
    EXPECT_EQ(next, c.Expected) << c.A << "/" << c.B;
  }
  // Fewer cross-references wins before direction: copy 1 has two entries pointing at 30.
  TMemFAT m;
  m.Set(0, 10, 5);
  m.Set(1, 10, 50);
  m.Set(0, 20, 30);
  m.Set(0, 21, 30);
  m.Set(0, 22, 30);
  auto v = m.Load();
  EXPECT_EQ(v->FirstDiskFATErrors(), 2u);
  EXPECT_EQ(v->SecondDiskFATErrors(), 0u);
  Cardinal next;
  ASSERT_TRUE(v->GetNextDiskFATCluster(10, next));
  EXPECT_EQ(next, 50u);
}

TEST(VirtualFAT, ChainsForLiveFiles) {
  TMemFAT m;
  m.SetBoth(10, 11), m.SetBoth(11, 12), m.SetBoth(12, 0xFFFF);
  m.SetBoth(20, 21), m.SetBoth(21, 40), m.SetBoth(40, 0xFFF8);
  m.SetBoth(50, 50);  // an entry that points at itself ends the chain
  m.SetBoth(60, 61), m.SetBoth(61, 60);  // a loop: bounded by the size
  auto v = m.Load();
  TRunList r;
  EXPECT_TRUE(v->GetFileDiskRunlist(10, 1500, r));
  EXPECT_EQ(r, (TRunList{{10, 3}}));
  EXPECT_FALSE(v->GetFileDiskRunlist(10, 1000, r)) << "a chain of 3 for a file of 2 clusters";
  EXPECT_TRUE(v->GetFileDiskRunlist(20, 1200, r));
  EXPECT_EQ(r, (TRunList{{20, 2}, {40, 1}}));
  EXPECT_TRUE(v->GetFileDiskRunlist(50, 100, r));
  EXPECT_FALSE(v->GetFileDiskRunlist(60, 100000, r));
  EXPECT_FALSE(v->GetFileDiskRunlist(1, 100, r));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(v->HasNonEmptyClustersInDiskFat(9, 2));
  EXPECT_FALSE(v->HasNonEmptyClustersInDiskFat(13, 5));
  EXPECT_FALSE(v->HasNonEmptyClustersInDiskFat(TMemFAT::T, 5));
}

// Chains pointing at a cluster, as seen by the copies that have a say: a copy not loaded has none, nor has a
// loaded copy without a single link (a zeroed copy), so neither hides the cross-links of the other.
TEST(VirtualFAT, CrossLinkCheckUsesTheCopiesWithLinks) {
  struct Case {
    const char* What;
    bool First, Second, ZeroSecond;
    bool At30;  // only copy 1 points at 30
  } cases[] = {
      {"both copies, they differ at 30", true, true, false, false},
      {"copy 1 only", true, false, false, true},
      {"copy 2 only", false, true, false, false},
      {"copy 2 zeroed", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TMemFAT m;
    if (c.ZeroSecond) {
      m.Set(0, 10, 11);
    } else {
      m.SetBoth(10, 11);
    }
    m.Set(0, 20, 30);
    auto v = m.Load(c.First, c.Second);
    EXPECT_TRUE(v->IsSomeChainPointsOnCluster(11));
    EXPECT_FALSE(v->IsSomeChainPointsOnCluster(12));
    EXPECT_EQ(v->IsSomeChainPointsOnCluster(30), c.At30);
  }
}

TEST(VirtualFAT, OwnershipOfDeletedFiles) {
  TMemFAT m;
  auto v = m.Load();
  // 100..103: a deleted file of 3 clusters from 100, with 101 owned by a live file and 102, 103 free.
  auto live = File(101, 10);
  v->WriteItemToVirtualFAT(101, 0xFFFFFFFF, TFATClusterOwner::File(&live));
  auto del = File(100, 1500, kDeleted);
  v->BuildFileRunList(del);
  EXPECT_EQ(del.RunList, (TRunList{{100, 1}, {102, 2}}));
  EXPECT_FALSE(del.Attr & FAT_FILE_CORRUPTED);
  // Of two deleted files the one with the later access date keeps a disputed cluster.
  auto older = File(150, 1024, kDeleted, 0x3000), newer = File(149, 1024, kDeleted, 0x3100);
  v->WriteItemToVirtualFAT(151, 0xFFFFFFFF, TFATClusterOwner::File(&older));
  EXPECT_TRUE(IsWeakerFileDescriptor(older, newer));
  EXPECT_FALSE(IsWeakerFileDescriptor(newer, older));
  v->BuildFileRunList(newer);
  EXPECT_EQ(newer.RunList, (TRunList{{149, 2}})) << "150 is unowned; the next is taken";
  auto older2 = File(160, 1024, kDeleted, 0x3000), newer2 = File(159, 1024, kDeleted, 0x3100);
  v->WriteItemToVirtualFAT(161, 0xFFFFFFFF, TFATClusterOwner::File(&newer2));
  v->BuildFileRunList(older2);
  EXPECT_EQ(older2.RunList, (TRunList{{160, 1}, {162, 1}})) << "the newer file keeps 161 against it";
  // Not enough clusters: a final sparse run and the corrupted flag.
  auto tail = File(198, 5 * 512, kDeleted);
  v->BuildFileRunList(tail);
  EXPECT_EQ(tail.RunList, (TRunList{{198, 2}, {0, 3}}));
  EXPECT_TRUE(tail.Attr & FAT_FILE_CORRUPTED);
  auto lost = File(0, 700, kDeleted);
  v->BuildFileRunList(lost);
  EXPECT_EQ(lost.RunList, (TRunList{{0, 2}}));
  EXPECT_TRUE(lost.Attr & FAT_FILE_CORRUPTED);
}

TEST(VirtualFAT, RankingTable) {
  auto with = [](Word Attr) { return File(10, 10, Attr); };
  const Word X = FAT_FILE_DISK_FAT_XLINK, D = FAT_FILE_DELETED, U = FAT_FILE_UNKNOWN, R = FAT_FILE_RAW;
  // Classes from weakest to strongest.
  std::vector<Word> order = {Word(D | U | X), Word(U | X), Word(D | X), X, Word(D | U), U, D, 0};
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = 0; j < order.size(); ++j)
      EXPECT_EQ(IsWeakerFileDescriptor(with(order[i]), with(order[j])), i < j) << i << " " << j;
  // Raw files of one class never yield by dates; deleted ones do: access, then modification, then creation.
  auto a = File(10, 10, R, 1), b = File(10, 10, R, 2);
  EXPECT_FALSE(IsWeakerFileDescriptor(a, b));
  a = File(10, 10, D), b = File(10, 10, D);
  a.MDate = b.MDate = 100, a.MTime = 5, b.MTime = 6;
  EXPECT_TRUE(IsWeakerFileDescriptor(a, b));
  a.MTime = 6, a.CDate = 1, b.CDate = 2;
  EXPECT_TRUE(IsWeakerFileDescriptor(a, b));
  b.CDate = 1;
  EXPECT_FALSE(IsWeakerFileDescriptor(a, b));
  EXPECT_FALSE(IsWeakerFileDescriptor(with(0), with(0))) << "live files of one class: no dates";
}

TEST(VirtualFAT, FolderAndFileClaimsAndFirstClusterCrossLinks) {
  TMemFAT m;
  m.SetBoth(30, 31), m.SetBoth(31, 0xFFFF);
  auto v = m.Load();
  TFATFolderReader folder;
  folder.InitializeAsCluster(20, 0);
  folder.AddFileDescriptor(std::make_unique<TFATFileDescriptor>(File(30, 1000)));
  folder.AddFileDescriptor(std::make_unique<TFATFileDescriptor>(File(30, 100, kDeleted | 0)));
  folder.AddFileDescriptor(std::make_unique<TFATFileDescriptor>(File(40, 0)));
  // A deleted entry with a cluster above 65,535 is not deferred; it takes part like a live one.
  auto* liveDup = folder.FileDescriptor(0);
  auto* delDup = folder.FileDescriptor(1);
  delDup->Attr &= ~FAT_FILE_REALLY_DELETED;
  std::vector<TFATFileDescriptor*> files, deferred;
  v->WriteFolderClustersAndFileClusters(folder, files, deferred);
  TFATClusterOwner owner;
  Cardinal next;
  v->ReadItemFromVirtualFAT(20, next, owner);
  EXPECT_EQ(owner.AsFolder(), &folder);
  EXPECT_EQ(next, 0xFFFFFFFFu);
  EXPECT_EQ(files.size(), 2u) << "zero-length entries are left out";
  EXPECT_TRUE(deferred.empty());
  EXPECT_EQ(liveDup->RunList, (TRunList{{30, 2}}));
  EXPECT_TRUE(liveDup->Attr & FAT_FILE_FIRST_CLUST_XLINK);
  EXPECT_TRUE(delDup->Attr & FAT_FILE_FIRST_CLUST_XLINK);
  v->ReadItemFromVirtualFAT(30, next, owner);
  EXPECT_EQ(owner.AsFile(), liveDup) << "the live file keeps its first cluster";
  EXPECT_FALSE(liveDup->Attr & FAT_FILE_DISK_FAT_XLINK);
  v->ReadItemFromVirtualFAT(31, next, owner);
  EXPECT_EQ(owner.AsFile(), liveDup);
  v->ClearVFAT();
  v->ReadItemFromVirtualFAT(30, next, owner);
  EXPECT_TRUE(owner.None());
}

TEST(VirtualFAT, FreeSpaceListsRawFilesAndFreeBlocks) {
  TMemFAT m;
  auto v = m.Load();
  auto del = File(12, 512, kDeleted), live = File(13, 512);
  TFATFolderReader folder;
  folder.InitializeAsCluster(20, 0);
  v->WriteItemToVirtualFAT(12, 0xFFFFFFFF, TFATClusterOwner::File(&del));
  v->WriteItemToVirtualFAT(13, 0xFFFFFFFF, TFATClusterOwner::File(&live));
  TRunList a, b;
  Cardinal ca, cb;
  v->GetFreeSpaceRunlist(10, 15, a, b, ca, cb);  // free, free, deleted, live, free
  EXPECT_EQ(a, (TRunList{{10, 3}, {14, 1}}));
  EXPECT_EQ(b, (TRunList{{10, 2}, {13, 2}}));
  EXPECT_EQ(ca, 4u);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(v->ClustersCountUpToEndOfNextFreeBlock(12, 10), 10u) << "bounded by the count";
  v->WriteItemToVirtualFAT(17, 0xFFFFFFFF, TFATClusterOwner::Folder(&folder));
  EXPECT_EQ(v->ClustersCountUpToEndOfNextFreeBlock(12, 10), 5u) << "12, 13 owned, 14..16 free, 17 owned";
  // A raw file walks free clusters and stops at another raw file.
  auto raw = File(40, 0, FAT_FILE_RAW);
  v->WriteItemToVirtualFAT(44, 0xFFFFFFFF, TFATClusterOwner::File(&raw));
  v->WriteItemToVirtualFAT(42, 0xFFFFFFFF, TFATClusterOwner::File(&live));
  TRunList r;
  EXPECT_EQ(v->CreateSimpleRAWFile(40, 10, &raw, r), 3u);
  EXPECT_EQ(r, (TRunList{{40, 2}, {43, 1}}));
}

// FAT32 entries keep 28 bits; bits 28-31 are reserved and must not hide the next cluster.
TEST(VirtualFAT, FAT32EntriesAreMaskedTo28Bits) {
  std::vector<Byte> disk(4 * 512, 0);
  SetLE32(disk.data(), 512 + 4 * 10, 0x30000000 | 11);  // reserved bits set
  SetLE32(disk.data(), 512 + 4 * 11, 0x0FFFFFFF);
  TFATSectorReader reader = [&](TSector S, Cardinal N, Cardinal B, void* Buf, bool*) {
    std::memset(Buf, 0, size_t(N) * B);
    if ((S + N) * B <= disk.size()) std::memcpy(Buf, disk.data() + S * B, size_t(N) * B);
    return true;
  };
  TVirtualFAT v(fkFAT32, 1, 2, 100, 1, 512, true, false, false);
  bool cancel = false;
  Int64 cur = 0;
  ASSERT_TRUE(v.CacheDiskFATs(reader, nullptr, v.GetCacheProgressCnt(), cur, cancel));
  Cardinal next;
  ASSERT_TRUE(v.GetNextDiskFATCluster(10, next));
  EXPECT_EQ(next, 11u);
  EXPECT_FALSE(v.GetNextDiskFATCluster(11, next)) << "0x0FFFFFFF ends the chain";
}

TEST(VirtualFAT, ProgressAndCancel) {
  TMemFAT m;
  TVirtualFAT v(fkFAT12, 1, 2, 1000, 1, 512, true, true, false);
  EXPECT_EQ(v.GetCacheProgressCnt(), 2 * 3);  // ceil(1500 / 512) per copy
  std::vector<std::pair<Integer, Int64>> seen;
  TEngineProgress p = [&](Integer Code, Int64, Int64 Pos, const std::u16string&, bool& Cancel) {
    seen.push_back({Code, Pos});
    if (seen.size() == 3) Cancel = true;
  };
  bool cancel = false;
  Int64 cur = 0;
  EXPECT_FALSE(v.CacheDiskFATs(m.Reader(), p, 6, cur, cancel));
  EXPECT_TRUE(cancel);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<Integer, Int64>{14, 0}));
  // A copy that runs across sector 2^32 is read at its own sectors, never wrapped to the start of the disk.
  const TSector at = (TSector(1) << 32) - 16;
  TVirtualFAT high(fkFAT16, at, 0, 60000, 1, 512, true, false, false);
  std::vector<TSector> asked;
  const TFATSectorReader recorder = [&](TSector S, Cardinal N, Cardinal B, void* Buf, bool*) {
    for (Cardinal i = 0; i < N; ++i) asked.push_back(S + i);
    std::memset(Buf, 0, size_t(N) * B);
    return true;
  };
  cancel = false;
  cur = 0;
  EXPECT_TRUE(high.CacheDiskFATs(recorder, nullptr, high.GetCacheProgressCnt(), cur, cancel));
  ASSERT_EQ(asked.size(), size_t(high.GetCacheProgressCnt()));
  for (size_t i = 0; i < asked.size(); ++i) ASSERT_EQ(asked[i], at + i);
}

// ---------------------------------------------------------------------------------------------------------
// Real volumes

namespace {

std::string Md5(const std::string& Data) {
  std::string path = (std::filesystem::temp_directory_path() / "kwfat-md5-XXXXXX").string();
  std::vector<char> tmpl(path.begin(), path.end());
  tmpl.push_back(0);
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return "";
  if (::write(fd, Data.data(), Data.size()) != ssize_t(Data.size())) Data.size();
  ::close(fd);
  std::string out = ShellOut(std::string("md5sum '") + tmpl.data() + "'");
  ::unlink(tmpl.data());
  return out.substr(0, 32);
}

const TWalkEntry* Find(const TFATWalk& W, const std::string& Path) {
  for (auto& e : W.Entries)
    if (e.Path == Path) return &e;
  return nullptr;
}

std::string Lower(std::string S) {
  for (auto& c : S) c = char(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

[[maybe_unused]] bool HaveTools() {
  for (auto* t : {"mkfs.fat", "mcopy", "icat", "istat", "fls"})
    if (!HaveTool(t)) return false;
  return true;
}

// Deterministic file contents so that a test knows what a deleted file held.
std::string Pattern(char C, size_t N) {
  std::string s(N, C);
  for (size_t i = 0; i < N; i += 64) s[i] = char('0' + (i / 64) % 10);
  return s;
}

// FAT16 with 512-byte clusters: a, b, c written; b deleted; big written (fills b's hole, then continues after
// c: fragmented); then big2 written and big deleted.
const char* kFragScript = R"SH(
truncate -s 16M "$OUT" && mkfs.fat -F 16 -s 1 "$OUT" >/dev/null
w() { python3 -c "import sys; n=int(sys.argv[2]); c=sys.argv[1]; s=bytearray(c*n,'ascii')
for i in range(0,n,64): s[i]=ord('0')+(i//64)%10
sys.stdout.buffer.write(s)" "$1" "$2" > "$3"; }
w a 1500 a.bin; w b 2000 b.bin; w c 1000 c.bin; w d 5000 big.bin; w e 3000 big2.bin; w f 1100 keep.bin
mcopy -i "$OUT" a.bin ::/a.bin
mcopy -i "$OUT" b.bin ::/b.bin
mcopy -i "$OUT" c.bin ::/c.bin
mdel -i "$OUT" ::/b.bin
mcopy -i "$OUT" big.bin ::/big.bin
mcopy -i "$OUT" keep.bin ::/keep.bin
mdel -i "$OUT" ::/big.bin
mdel -i "$OUT" ::/a.bin
)SH";

}  // namespace

TEST(VirtualFATReal, FragmentedLiveAndDeletedFiles) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "icat", "istat", "fls");
  std::string img = Fixture("fat-frag", kFragScript);
  TImageSectors disk(img, 0);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, 512, 32768, g));
  // Before the deletes big.bin was fragmented: its deleted entry keeps only its first cluster (b's hole).
  TFATWalk w(disk, g);
  w.Run();
  auto* big = Find(w, "xig.bin");
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(big->D->Attr & FAT_FILE_DELETED);
  // The rule for deleted files skips c.bin's and keep.bin's live clusters and takes the next unclaimed ones, which is
  // where mtools put the rest of big.bin: the whole file comes back.
  EXPECT_EQ(w.Contents(*big->D), Pattern('d', 5000));
  // TSK's undelete also skips allocated clusters: here both rules give the same file.
  std::string inode;
  for (std::istringstream in(ShellOut("fls -r -p '" + img + "'")); std::getline(in, inode);)
    if (inode.find("ig.bin") != std::string::npos) break;
  inode = inode.substr(inode.find("* ") + 2);
  inode = inode.substr(0, inode.find(':'));
  EXPECT_TRUE(ShellOut("icat -r '" + img + "' " + inode) == Pattern('d', 5000));
  // a.bin (deleted, contiguous, not overwritten): both rules agree.
  auto* a = Find(w, "x.bin");
  for (auto& e : w.Entries)
    if (e.D && e.D->Length == 1500) a = &e;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(w.Contents(*a->D), Pattern('a', 1500));
  // Live files: c.bin and keep.bin (which filled part of the hole) read back whole.
  for (auto& e : w.Entries)
    if (e.D && !(e.D->Attr & FAT_FILE_DELETED)) {
      EXPECT_EQ(w.Contents(*e.D), e.D->Length == 1000 ? Pattern('c', 1000) : Pattern('f', 1100)) << e.Path;
      EXPECT_FALSE(e.D->Attr & FAT_FILE_CORRUPTED);
    }
}

// Copy 1 of the FAT overwritten with garbage that makes cross-links: copy 2 wins the arbitration, and the
// damaged volume reads as the intact one does: the same entries, live files with the same run lists and the
// bytes icat reads from the intact image. Deleted files have no chain: the rules for them follow what copy 1
// proposes for free clusters, so their run lists match the intact volume's only with copy 2 alone.
TEST(VirtualFATReal, DamagedFATCopyIsArbitrated) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "icat", "istat", "fls");
  std::string intact = Fixture("fat-frag", kFragScript);
  std::string damaged = Fixture("fat-frag-damaged", std::string(kFragScript) + R"SH(
# Every entry of the first FAT sector after the reserved ones points at cluster 5 (little-endian 05 00).
python3 -c "import sys; sys.stdout.buffer.write(bytes([5,0])*252)" > junk.bin
dd if=junk.bin of="$OUT" bs=1 seek=$((512*1+8)) conv=notrunc status=none
)SH");
  // Live files of the intact image as The Sleuth Kit reads them, by lower-case name.
  std::map<std::string, std::string> icat;
  {
    std::istringstream in(ShellOut("fls -r -p '" + intact + "'"));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.rfind("r/r ", 0) != 0 || line.find(" * ") != std::string::npos) continue;
      const std::string inode = line.substr(4, line.find(':') - 4);
      icat[Lower(line.substr(tab + 1))] = ShellOut("icat '" + intact + "' " + inode);
    }
  }
  ASSERT_EQ(icat.size(), 2u) << "c.bin and keep.bin";
  TImageSectors good(intact, 0), disk(damaged, 0);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, 512, 32768, g));
  TFATWalk reference(good, g);
  reference.Run();
  EXPECT_EQ(reference.VFAT().FirstDiskFATErrors(), 0u);
  auto sameAsIntact = [&](TFATWalk& W, bool DeletedToo) {
    ASSERT_EQ(W.Entries.size(), reference.Entries.size());
    size_t live = 0;
    for (auto& e : W.Entries) {
      SCOPED_TRACE(e.Path);
      const TWalkEntry* r = Find(reference, e.Path);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(e.D == nullptr, r->D == nullptr);
      if (!e.D || ((e.D->Attr & FAT_FILE_DELETED) && !DeletedToo)) continue;
      EXPECT_EQ(e.D->RunList, r->D->RunList);
      EXPECT_EQ(e.D->Attr, r->D->Attr);
      if (e.D->Attr & FAT_FILE_DELETED) continue;
      ASSERT_TRUE(icat.count(Lower(e.Path)));
      EXPECT_TRUE(W.Contents(*e.D) == icat[Lower(e.Path)]);
      EXPECT_FALSE(e.D->Attr & FAT_FILE_DISK_FAT_XLINK) << "copy 2 has no chain pointing at a first cluster";
      ++live;
    }
    EXPECT_EQ(live, icat.size());
  };
  TFATWalk w(disk, g);
  w.Run();
  EXPECT_GT(w.VFAT().FirstDiskFATErrors(), 200u);
  EXPECT_EQ(w.VFAT().SecondDiskFATErrors(), 0u);
  {
    SCOPED_TRACE("both copies loaded");
    sameAsIntact(w, false);
  }
  TFATWalk second(disk, g, false, true);
  second.Run();
  {
    SCOPED_TRACE("copy 2 loaded");
    sameAsIntact(second, true);
  }
}

// FAT32 with an entry whose reserved top bits are set (as some tools leave them): the chain still holds.
TEST(VirtualFATReal, FAT32ReservedBitsKeepTheChain) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "icat", "istat", "fls");
  std::string img = Fixture("fat32-topbits", R"SH(
truncate -s 40M "$OUT" && mkfs.fat -F 32 -s 1 "$OUT" >/dev/null
head -c 3000 /dev/urandom > r.bin
mcopy -i "$OUT" r.bin ::/r.bin
cl=$(fls "$OUT" | grep r.bin | sed 's/.* \([0-9]*\):.*/\1/')
first=$(istat "$OUT" $cl | awk '/Sectors:/{getline; print $1}')
# FAT entry of the file's first cluster: set bits 28 and 29 (byte 3 of the entry |= 0x30).
res=$(python3 -c "import sys;b=open(sys.argv[1],'rb').read(512);print(int.from_bytes(b[14:16],'little'))" "$OUT")
spf=$(python3 -c "import sys;b=open(sys.argv[1],'rb').read(512);print(int.from_bytes(b[36:40],'little'))" "$OUT")
python3 - "$OUT" $res $spf $first <<'EOF'
import sys
p, res, spf, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(p, 'r+b') as f:
    b = f.read(512)
    data = res + 2 * spf
    c = (first - data) // b[13] + 2
    for fat in (0, 1):
        off = (res + fat * spf) * 512 + 4 * c + 3
        f.seek(off); v = f.read(1)[0]; f.seek(off); f.write(bytes([v | 0x30]))
EOF
)SH");
  TImageSectors disk(img, 0);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, 512, (40 << 20) / 512, g));
  TFATWalk w(disk, g);
  w.Run();
  auto* r = Find(w, "r.bin");
  ASSERT_NE(r, nullptr);
  std::string inode = ShellOut("fls '" + img + "' | grep r.bin | sed 's/.* \\([0-9]*\\):.*/\\1/'");
  std::string icat = ShellOut("icat '" + img + "' " + inode);
  EXPECT_EQ(r->D->RunList.size(), 1u);
  EXPECT_EQ(w.Contents(*r->D), icat);
  EXPECT_EQ(icat.size(), 3000u);
}

// ---------------------------------------------------------------------------------------------------------
// Public images

namespace {
std::string Unzip(const std::string& Zip, const std::string& Member) {
  std::string zip = std::string(KW_TESTDATA_DIR) + "/dftt/" + Zip;
  if (!std::filesystem::exists(zip) || !HaveTool("unzip")) return "";
  return Fixture("dftt-" + Zip.substr(0, Zip.find('.')), "unzip -p '" + zip + "' '" + Member + "' > \"$OUT\"");
}
}  // namespace

TEST(VirtualFATPublic, DFTT6DeletedFiles) {
  std::string img = Unzip("6-undel-fat.zip", "6-undel-fat/6-fat-undel.dd");
  KW_REQUIRE(MissingSample(std::string(KW_TESTDATA_DIR) + "/dftt/6-undel-fat.zip"));
  KW_REQUIRE_TOOLS("unzip");
  TImageSectors disk(img, 0);
  TFATGeometry g;
  // The boot sector counts 12,033 sectors, one more than the published partition image holds.
  ASSERT_TRUE(ReadGeometry(disk, 512, 12033, g));
  TFATWalk w(disk, g);
  w.Run();
  // Published sizes and MD5s; deleted short names start with 'x' in place of the lost byte.
  struct Expected {
    const char* Path;
    Cardinal Size;
    const char* Md5;
  } expected[] = {
      {"xing.dat", 780, "9b20779f69ff9f0ac5fcd2c38835a79"},
      {"xult1.dat", 3801, "ffd27bd782bdce67750b6b9ee069d2ef"},
      {"xrag1.dat", 1584, "7a3bc5b763bef201202108f4ba128149"},
      {"xrag2.dat", 3873, "0e80ab84ef0087e60dfc67b88a1cf13e"},
      // Windows deleted only the folder entries; the files inside keep live entries.
      {"xir1/mult2.dat", 1715, "59cf0e9cd107bc1e75afb7374f6e05bb"},
      {"xir1/dir2/frag3.dat", 2027, "21121699487f3fbbdb9a4b3391b6d3e0"},
  };
  int good = 0;
  std::string report;
  for (auto& e : expected) {
    auto* f = Find(w, e.Path);
    ASSERT_NE(f, nullptr) << e.Path;
    EXPECT_EQ(f->D->Length, e.Size) << e.Path;
    EXPECT_TRUE(f->D->Attr & FAT_FILE_DELETED) << e.Path;
    std::string md5 = Md5(w.Contents(*f->D));
    // The index page prints each MD5 right after the size, so the size's last digits and the MD5's first
    // may run together; compare the tail.
    bool ok = md5.size() == 32 && md5.compare(32 - std::strlen(e.Md5), std::string::npos, e.Md5) == 0;
    good += ok;
    report += std::string(e.Path) + (ok ? " recovered" : " differs") + "; ";
  }
  std::cout << "[ DFTT 6  ] " << good << " of 6 deleted files with the published MD5: " << report << "\n";
  // Layout on the index page: sing, mult1 and mult2 come back. frag1 and frag2 interleave in clusters that
  // are all free, so frag2 is taken as contiguous and frag1 gets what is left; frag3's gap is mult2's first
  // cluster, which the ranking hands to frag3 (both deleted, frag3 modified later).
  EXPECT_GE(good, 3);
}

TEST(VirtualFATPublic, DFTT5TimesAndDFTT9Labels) {
  std::string d5 = Unzip("5-fat-daylight.zip", "5-fat-daylight/daylight.dd");
  std::string d9 = Unzip("9-fat-label.zip", "9-fat-label/9-fat-label.dd");
  KW_REQUIRE(MissingSample(std::string(KW_TESTDATA_DIR) + "/dftt/5-fat-daylight.zip"));
  KW_REQUIRE(MissingSample(std::string(KW_TESTDATA_DIR) + "/dftt/9-fat-label.zip"));
  KW_REQUIRE_TOOLS("unzip");
  {
    // FAT times carry no time zone: the creation times are the ones on the index page, whatever TZ is.
    TImageSectors disk(d5, 0);
    TFATGeometry g;
    ASSERT_TRUE(ReadGeometry(disk, 512, 2880, g));
    TFATWalk w(disk, g);
    w.Run();
    auto* winter = Find(w, "winter.txt");
    auto* summer = Find(w, "summer.txt");
    ASSERT_TRUE(winter && summer);
    EXPECT_EQ(FATDateTimeToFields(winter->D->CDate, winter->D->CTime), (TFATDateTime{2004, 1, 1, 14, 0, 0}));
    EXPECT_EQ(FATDateTimeToFields(summer->D->CDate, summer->D->CTime), (TFATDateTime{2004, 6, 1, 15, 0, 0}));
    EXPECT_EQ(w.Contents(*winter->D).size(), 8u);
  }
  {
    // Label entries that own clusters (LABEL2 in the root, FILE2.DLL in dir1) are not valid entries, so
    // neither becomes a file; the deleted "New Folder" and "dir1" point at one cluster, which becomes one
    // folder named by its live entry (TSK lists both names).
    TImageSectors disk(d9, 0);
    TFATGeometry g;
    ASSERT_TRUE(ReadGeometry(disk, 512, Int64(std::filesystem::file_size(d9) / 512), g));
    TFATWalk w(disk, g);
    w.Run();
    ASSERT_EQ(w.Entries.size(), 1u);
    EXPECT_EQ(w.Entries[0].Path, "dir1");
    EXPECT_TRUE(w.Entries[0].Folder);
  }
}

TEST(VirtualFAT, LinkListProgressCountsHeapSortSteps) {
  TMemFAT m;
  for (Cardinal c = 10; c < 60; ++c) m.SetBoth(c, Word(c + 1));
  auto v = std::make_unique<TVirtualFAT>(fkFAT16, 1, 2, TMemFAT::T, 1, 512, true, true, false);
  bool cancel = false;
  Int64 cur = 0;
  ASSERT_TRUE(v->CacheDiskFATs(m.Reader(), nullptr, v->GetCacheProgressCnt(), cur, cancel));
  const Int64 total = v->GetCreateFATLinksListsCnt();
  EXPECT_EQ(total, 2 * (50 + 25 - 1));
  Int64 reports = 0, last = 0;
  TEngineProgress p = [&](Integer Code, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
    EXPECT_EQ(Code, 17);
    EXPECT_EQ(Total, total);
    ++reports;
    last = Pos;
  };
  cur = 0;
  ASSERT_TRUE(v->CreateFATLinksLists(p, total, cur, cancel));
  EXPECT_EQ(reports, total);
  EXPECT_EQ(last, total);
  EXPECT_TRUE(v->IsSomeChainPointsOnCluster(59));
  EXPECT_FALSE(v->IsSomeChainPointsOnCluster(10));
}

// Loops in cluster chains end: a FAT32 root folder whose last cluster points back at its first, and a
// file whose last cluster points back at its first.
TEST(VirtualFATReal, ChainLoopsEnd) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "icat", "istat", "fls");
  std::string img = Fixture("fat32-loops", R"SH(
truncate -s 40M "$OUT" && mkfs.fat -F 32 -s 1 "$OUT" >/dev/null
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256))*8)" > f.bin
mcopy -i "$OUT" f.bin ::/f.bin
for i in $(seq 1 30); do echo x > s.txt; mcopy -i "$OUT" s.txt "::/a long name for entry number $i.txt"; done
cat > loop.py <<'PY'
import sys
p = sys.argv[1]
with open(p, 'r+b') as f:
    b = f.read(512)
    res = int.from_bytes(b[14:16], 'little'); spf = int.from_bytes(b[36:40], 'little')
    root = int.from_bytes(b[44:48], 'little')
    for fat in (0, 1):
        base = (res + fat * spf) * 512
        def get(c):
            f.seek(base + 4 * c); return int.from_bytes(f.read(4), 'little') & 0x0FFFFFFF
        def put(c, v):
            f.seek(base + 4 * c); f.write(v.to_bytes(4, 'little'))
        def last(c):
            while get(c) < 0x0FFFFFF8: c = get(c)
            return c
        put(last(root), root)
        first = int(sys.argv[2])
        put(last(first), first)
PY
c=$(istat "$OUT" $(fls "$OUT" | grep f.bin | sed 's/.* \([0-9]*\):.*/\1/') | awk '/Sectors:/{getline; print $1}')
python3 loop.py "$OUT" $(python3 -c "import sys;b=open(sys.argv[1],'rb').read(512);res=int.from_bytes(b[14:16],'little');spf=int.from_bytes(b[36:40],'little');print(($c-res-2*spf)+2)" "$OUT")
)SH");
  TImageSectors disk(img, 0);
  TFATGeometry g;
  ASSERT_TRUE(ReadGeometry(disk, 512, (40 << 20) / 512, g));
  TFATWalk w(disk, g);
  w.Run();  // must end
  size_t longNames = 0;
  for (auto& e : w.Entries) longNames += e.Path.rfind("a long name for entry number", 0) == 0;
  EXPECT_EQ(longNames, 30u) << "every entry of the looping root is read once";
  auto* f = Find(w, "f.bin");
  ASSERT_NE(f, nullptr);
  // The chain no longer ends at the size: the disk chain is refused and the clusters are found again by the
  // rules for files without a chain, which follow the (looping) chain only to unclaimed clusters.
  std::string want;
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 256; ++i) want.push_back(char(i));
  EXPECT_TRUE(w.Contents(*f->D) == want);
}

// A second copy equal to the first is held once (the tables of a large volume are a good part of a tree
// build's peak), with every answer as from two copies; copies that differ stay apart.
TEST(VirtualFAT, IdenticalCopiesAreHeldOnce) {
  TMemFAT m;
  for (Cardinal c = 10; c < 60; ++c) m.SetBoth(c, Word(c + 1));
  m.SetBoth(60, 0xFFFF);
  m.SetBoth(70, 12);  // a cross-link: 11 and 70 both point at 12
  const auto first = m.Load(true, false);
  const auto both = m.Load();
  EXPECT_EQ(both->DiskFATBytes(), first->DiskFATBytes());
  EXPECT_EQ(both->SecondDiskFATErrors(), both->FirstDiskFATErrors());
  EXPECT_EQ(both->FirstDiskFATErrors(), 1u);
  for (Cardinal c : {2u, 10u, 11u, 59u, 60u, 70u, 199u}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(both->DiskEntry(1, c), both->DiskEntry(0, c));
    Cardinal a = 0, b = 0;
    EXPECT_EQ(both->GetNextDiskFATCluster(c, b), first->GetNextDiskFATCluster(c, a));
    EXPECT_EQ(b, a);
    EXPECT_EQ(both->IsSomeChainPointsOnCluster(c), first->IsSomeChainPointsOnCluster(c));
  }
  m.Set(1, 30, 0);
  const auto apart = m.Load();
  EXPECT_GT(apart->DiskFATBytes(), first->DiskFATBytes());
  EXPECT_EQ(apart->DiskEntry(1, 30), 0u);
  EXPECT_EQ(apart->DiskEntry(0, 30), 31u);
}

// The owner of a cluster costs four bytes of the per-cluster table, with the owners themselves kept once each:
// files and folders by the thousand read back as written, a copied descriptor is an owner of its own, a
// cleared cluster has none, and so has every cluster after ClearVFAT.
TEST(VirtualFAT, OwnersTakeFourBytesACluster) {
  constexpr Cardinal T = 200000;
  TVirtualFAT v(fkFAT32, 0, 0, T, 1, 512, false, false, false);
  std::vector<TFATFileDescriptor> files(3000);
  std::vector<std::unique_ptr<TFATFolderReader>> folders;
  for (int i = 0; i < 40; ++i) folders.push_back(std::make_unique<TFATFolderReader>());
  auto ownerFor = [&](Cardinal C) {
    if (C % 7 == 0) return TFATClusterOwner();
    if (C % 5 == 0) return TFATClusterOwner::Folder(folders[C % folders.size()].get());
    return TFATClusterOwner::File(&files[C % files.size()]);
  };
  for (Cardinal c = 2; c < T; ++c) v.WriteItemToVirtualFAT(c, c + 1, ownerFor(c));
  // The same owners again, and one descriptor's copy taking clusters of its own.
  for (Cardinal c = 2; c < T; c += 3) v.WriteItemToVirtualFAT(c, c + 1, ownerFor(c));
  TFATFileDescriptor copy = files[11];
  for (Cardinal c = 50000; c < 50010; ++c) v.WriteItemToVirtualFAT(c, 0xFFFFFFFF, TFATClusterOwner::File(&copy));
  v.WriteItemToVirtualFAT(99, 0, TFATClusterOwner());
  for (Cardinal c = 2; c < T; ++c) {
    Cardinal next = 0;
    TFATClusterOwner o;
    v.ReadItemFromVirtualFAT(c, next, o);
    const bool copied = c >= 50000 && c < 50010;
    ASSERT_EQ(o, copied ? TFATClusterOwner::File(&copy) : c == 99 ? TFATClusterOwner() : ownerFor(c)) << c;
    ASSERT_EQ(next, copied ? 0xFFFFFFFF : c == 99 ? 0 : c + 1) << c;
  }
  // Four bytes of owner and four of next cluster; the few thousand owners add well under a byte a cluster.
  EXPECT_LE(v.VirtualFATBytes(), 9 * size_t(T));
  v.ClearVFAT();
  for (Cardinal c : {2u, 11u, 50000u, T - 1}) {
    Cardinal next = 1;
    TFATClusterOwner o = TFATClusterOwner::File(&copy);
    v.ReadItemFromVirtualFAT(c, next, o);
    EXPECT_TRUE(o.None()) << c;
    EXPECT_EQ(next, 0u) << c;
  }
  // Owners written after the clear read back too.
  v.WriteItemToVirtualFAT(12, 13, TFATClusterOwner::File(&files[12]));
  TFATClusterOwner o;
  Cardinal next = 0;
  v.ReadItemFromVirtualFAT(12, next, o);
  EXPECT_EQ(o, TFATClusterOwner::File(&files[12]));
}

// The disk copies of a large volume are read a chunk at a time, and a second copy takes room of its own only
// once it is seen to differ from the first: until then the tables hold one copy. Every entry reads back as on
// the disk wherever the copies part (first entry, across a read chunk's edge, the last entry), for each kind.
TEST(VirtualFAT, SecondCopyTakesRoomOnlyWhereItDiffers) {
  const struct {
    TFATKind Kind;
    Cardinal Clusters;
  } kinds[] = {{fkFAT12, 4000}, {fkFAT16, 40000}, {fkFAT32, 20000}};
  for (const auto& k : kinds) {
    const Cardinal width = k.Kind == fkFAT12 ? 12 : k.Kind == fkFAT16 ? 16 : 28;
    const Cardinal bytes = k.Kind == fkFAT12 ? (3 * k.Clusters + 1) / 2 : k.Kind == fkFAT16 ? 2 * k.Clusters
                                                                                             : 4 * k.Clusters;
    const Cardinal sectors = (bytes + 511) / 512;
    const Cardinal copy2 = 1 + sectors;
    auto put = [&](std::vector<Byte>& Disk, Cardinal Start, Cardinal C, Cardinal V) {
      Byte* p = Disk.data() + size_t(Start) * 512;
      if (k.Kind == fkFAT32) return SetLE32(p, 4 * C, V);
      if (k.Kind == fkFAT16) return SetLE16(p, 2 * C, Word(V));
      const Word old = GetLE16(p, 3 * C / 2);
      SetLE16(p, 3 * C / 2, Word((C & 1) ? (old & 0x000F) | (V << 4) : (old & 0xF000) | (V & 0xFFF)));
    };
    std::vector<Byte> disk(size_t(1 + 2 * sectors) * 512, 0);
    for (Cardinal c = 2; c < k.Clusters; ++c) {
      const Cardinal v = (c * 7919u) % k.Clusters;
      put(disk, 1, c, v);
      put(disk, copy2, c, v);
    }
    auto reader = [&](const std::vector<Byte>& Disk) -> TFATSectorReader {
      return [&Disk](TSector S, Cardinal N, Cardinal B, void* Buf, bool*) {
        std::memset(Buf, 0, size_t(N) * B);
        for (Cardinal i = 0; i < N; ++i)
          if (size_t(S + i + 1) * B <= Disk.size())
            std::memcpy(static_cast<Byte*>(Buf) + size_t(i) * B, Disk.data() + size_t(S + i) * B, B);
        return true;
      };
    };
    auto load = [&](const std::vector<Byte>& Disk, bool Second) {
      auto v = std::make_unique<TVirtualFAT>(k.Kind, 1, copy2, k.Clusters, 1, 512, true, Second, false);
      bool cancel = false;
      Int64 cur = 0;
      EXPECT_TRUE(v->CacheDiskFATs(reader(Disk), nullptr, v->GetCacheProgressCnt(), cur, cancel));
      return v;
    };
    SCOPED_TRACE(width);
    const auto one = load(disk, false);
    const size_t table = one->DiskFATBytes();
    TVirtualFAT fresh(k.Kind, 1, copy2, k.Clusters, 1, 512, true, true, false);
    EXPECT_EQ(fresh.DiskFATBytes(), table) << "the second copy takes no room before it is read";
    EXPECT_EQ(load(disk, true)->DiskFATBytes(), table);
    // A chunk of the read is 64 sectors: the entry that starts the second chunk.
    const Cardinal chunkEdge = 64 * 512 * 8 / width;
    for (Cardinal at : {2u, chunkEdge < k.Clusters ? chunkEdge : 3u, k.Clusters / 2, k.Clusters - 1}) {
      SCOPED_TRACE(at);
      std::vector<Byte> apart = disk;
      const Cardinal other = (at * 7919u + 1) % k.Clusters;
      put(apart, copy2, at, other);
      const auto v = load(apart, true);
      EXPECT_EQ(v->DiskFATBytes(), 2 * table);
      for (Cardinal c = 0; c < k.Clusters; ++c) {
        const Cardinal want = c < 2 ? v->DiskEntry(0, c) : c == at ? other : (c * 7919u) % k.Clusters;
        ASSERT_EQ(v->DiskEntry(1, c), want) << c;
        ASSERT_EQ(v->DiskEntry(0, c), c < 2 ? one->DiskEntry(0, c) : (c * 7919u) % k.Clusters) << c;
      }
    }
  }
}

// A large volume's tables keep resident only the clusters in use: a 4 GiB FAT32 volume of 512-byte clusters
// (8 million, 32 MiB a disk copy, 64 MiB of virtual FAT) with a few thousand clusters in use holds a few
// pages, and every entry still reads back as on the disk.
TEST(VirtualFAT, ALargeVolumesTablesKeepResidentOnlyTheClustersInUse) {
  constexpr Cardinal T = 8u << 20, kUsedFrom = 3000000, kUsed = 4000;
  const Cardinal sectors = Cardinal(4 * size_t(T) / 512);
  auto reader = [&](TSector S, Cardinal N, Cardinal B, void* Buf, bool*) {
    std::memset(Buf, 0, size_t(N) * B);
    // Both copies (at sectors 1 and 1 + sectors) chain the clusters in use one after another.
    for (Cardinal copyStart : {1u, 1u + sectors})
      for (Cardinal i = 0; i < N; ++i) {
        if (S + i < copyStart) continue;
        const size_t first = size_t(S + i - copyStart) * (B / 4);
        for (size_t e = 0; e < B / 4; ++e)
          if (const size_t c = first + e; c >= kUsedFrom && c < kUsedFrom + kUsed)
            SetLE32(static_cast<Byte*>(Buf) + size_t(i) * B, 4 * e,
                    c + 1 < kUsedFrom + kUsed ? Cardinal(c + 1) : 0x0FFFFFFFu);
      }
    return true;
  };
  const std::size_t before = ResidentBytes();
  TVirtualFAT v(fkFAT32, 1, 1 + sectors, T, 1, 512, true, true, false);
  bool cancel = false;
  Int64 cur = 0;
  ASSERT_TRUE(v.CacheDiskFATs(reader, nullptr, v.GetCacheProgressCnt(), cur, cancel));
  cur = 0;
  ASSERT_TRUE(v.CreateFATLinksLists(nullptr, v.GetCreateFATLinksListsCnt(), cur, cancel));
  std::vector<TFATFileDescriptor> files(10);
  for (Cardinal c = kUsedFrom; c < kUsedFrom + kUsed; ++c)
    v.WriteItemToVirtualFAT(c, c + 1, TFATClusterOwner::File(&files[c % files.size()]));
  EXPECT_LT(ResidentBytes() - before, std::size_t(16) << 20);
  for (Cardinal c : {2u, kUsedFrom - 1, kUsedFrom, kUsedFrom + kUsed - 1, kUsedFrom + kUsed, T - 1}) {
    SCOPED_TRACE(c);
    const bool used = c >= kUsedFrom && c < kUsedFrom + kUsed;
    EXPECT_EQ(v.DiskEntry(0, c), used ? (c + 1 < kUsedFrom + kUsed ? c + 1 : 0x0FFFFFFFu) : 0u);
    EXPECT_EQ(v.DiskEntry(1, c), v.DiskEntry(0, c));
    Cardinal next = 0;
    TFATClusterOwner o;
    v.ReadItemFromVirtualFAT(c, next, o);
    EXPECT_EQ(o, used ? TFATClusterOwner::File(&files[c % files.size()]) : TFATClusterOwner());
  }
  v.ClearVFAT();
  EXPECT_LT(ResidentBytes() - before, std::size_t(16) << 20);
}
