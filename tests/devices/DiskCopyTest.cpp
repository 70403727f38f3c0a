// Disk copies: carrier images built from the format's layout by a helper here (no tool writes them), read
// back against the source disk; the header tests, the compressed sector and its bounds.
#include <zlib.h>

#include <algorithm>

#include "EnumTestSupport.h"
#include "engine/devices/KWDiskCopy.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TCopyEnvironment : ::testing::Environment {
  void SetUp() override { RegisterKWDiskCopy(); }
  void TearDown() override { UnregisterKWDiskCopy(); }
};
::testing::Environment* const kCopyEnvironment = ::testing::AddGlobalTestEnvironment(new TCopyEnvironment);

// Carrier image: the header, then the masked sectors Start..Start+Count-1 of Source; Compressed (or -1)
// is kept in the header as a zlib stream.
std::vector<uint8_t> MakeCarrier(const std::vector<uint8_t>& Source, int64_t Start, int64_t Count, int64_t Compressed,
                                 const std::string& Name = "Source disk", int CompressLevel = 9) {
  std::vector<uint8_t> c(512, 0);
  TDiskCopyHeader h{};
  std::memcpy(h.HeaderGUID, DiskCopySignature, 16);
  h.DiskCopyGUID.D1 = 0x1234;
  h.Version = 1;
  std::memcpy(h.DiskFriendlyName, Name.data(), std::min<size_t>(64, Name.size()));
  h.DiskSectorsCount = int64_t(Source.size() / 512);
  h.DiskHeads = 16;
  h.DiskSectorsPerTrack = 63;
  h.StartSector = Start;
  h.SectorsCount = Count;
  h.CompressedSector = Compressed;
  if (Compressed >= 0) {
    uLongf n = DISK_COPY_COMPRESSED_MAX;
    EXPECT_EQ(compress2(h.CompressedSectorData, &n, Source.data() + (Start + Compressed) * 512, 512, CompressLevel), Z_OK);
    h.CompressedSectorSize = uint16_t(n);
  }
  std::memcpy(c.data(), &h, 512);
  for (int64_t r = 0; r < Count; ++r) {
    if (r == Compressed) continue;
    std::vector<uint8_t> s(Source.begin() + (Start + r) * 512, Source.begin() + (Start + r + 1) * 512);
    TST_DiskCopy::UnmaskSector(std::span(s).first<512>());  // masking and unmasking are the same XOR
    c.insert(c.end(), s.begin(), s.end());
  }
  c.resize(c.size() + 512 * 8, 0);  // some slack after the copy
  return c;
}

uint32_t LE32Of(const std::vector<uint8_t>& B, size_t At) {
  uint32_t v;
  std::memcpy(&v, B.data() + At, 4);
  return v;
}

std::vector<uint8_t> PatternDisk(int64_t Sectors) {
  std::vector<uint8_t> d(size_t(Sectors) * 512);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t((i / 512) * 7 + (i % 512) / 64);  // compressible: a copy keeps one sector in 371 bytes
  return d;
}

int ImageIndex(TDrives& D, const fs::path& File) {
  TST_DiskImage* img = D.AddDiskImage(TRawDiskImageReader::DeviceNameFor(File.string()), false);
  std::string err;
  EXPECT_TRUE(img->Open(err)) << err;
  D.CreateIndex(false);
  return img->FInternalIndex;
}

}  // namespace

TEST(DiskCopy, ReadsTheCopiedRangeAndZerosAround) {
  const auto src = PatternDisk(1000);
  const fs::path dir = ScratchDir();
  for (int64_t compressed : {int64_t(-1), int64_t(5), int64_t(0), int64_t(99)}) {
    const fs::path f = dir / ("carrier" + std::to_string(compressed) + ".img");
    WriteFile(f, MakeCarrier(src, 100, 100, compressed));
    TDrives d;
    const int carrier = ImageIndex(d, f);
    TST_DiskCopy copy;
    ASSERT_TRUE(copy.Initialize(&d, carrier));
    EXPECT_EQ(copy.FriendlyName(), "Source disk");
    EXPECT_EQ(copy.SectorsCount(), 1000);
    EXPECT_EQ(copy.C(), 1000u / (16 * 63));
    std::vector<uint8_t> got(1000 * 512);
    // Whole disk in pieces that cross the range edges and the compressed sector.
    for (int64_t s = 0; s < 1000; s += 37) {
      const Cardinal n = Cardinal(std::min<int64_t>(37, 1000 - s));
      ASSERT_TRUE(copy.ReadSectors(s, n, got.data() + s * 512, nullptr)) << copy.LastReadError();
    }
    for (int64_t s = 0; s < 1000; ++s) {
      const bool inside = s >= 100 && s < 200;
      const bool same = std::equal(got.begin() + s * 512, got.begin() + (s + 1) * 512,
                                   inside ? src.begin() + s * 512 : std::vector<uint8_t>(512, 0).begin());
      ASSERT_TRUE(same) << "sector " << s << " compressed " << compressed;
    }
    std::vector<uint8_t> one(512);
    EXPECT_FALSE(copy.ReadSectors(1000, 1, one.data(), nullptr));
    EXPECT_EQ(copy.LastReadError(), "Read beyond end of drive.");
    EXPECT_FALSE(copy.ReadSectors(-1, 1, one.data(), nullptr));
  }
}

TEST(DiskCopy, HeaderTests) {
  const auto src = PatternDisk(1000);
  const fs::path dir = ScratchDir();
  struct Case {
    const char* What;
    void (*Change)(TDiskCopyHeader&);
    const char* Refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"sound", [](TDiskCopyHeader&) {}, ""},
      {"version 2", [](TDiskCopyHeader& h) { h.Version = 2; }, "version"},
      {"signature", [](TDiskCopyHeader& h) { h.HeaderGUID[3] ^= 1; }, "no disk copy signature"},
      {"compressed = count", [](TDiskCopyHeader& h) { h.CompressedSector = h.SectorsCount; }, "compressed sector"},
      {"range past the disk", [](TDiskCopyHeader& h) { h.StartSector = 950; }, "copied range"},
      {"no heads", [](TDiskCopyHeader& h) { h.DiskHeads = 0; }, "geometry"},
      // Only 371 bytes of compressed data exist in the header.
      {"compressed size 372", [](TDiskCopyHeader& h) { h.CompressedSectorSize = 372; }, "compressed sector size"},
      {"compressed size 65535", [](TDiskCopyHeader& h) { h.CompressedSectorSize = 65535; }, "compressed sector size"},
      {"compressed size 371", [](TDiskCopyHeader& h) { h.CompressedSectorSize = 371; }, ""},
      // Sizes near the 64-bit limit must not wrap in the range or geometry arithmetic.
      {"start + count wraps",
       [](TDiskCopyHeader& h) {
         h.DiskSectorsCount = INT64_MAX;
         h.StartSector = INT64_MAX - 1;
         h.SectorsCount = INT64_MAX;
       },
       "copied range"},
      {"heads x sectors per track past 63 bits",
       [](TDiskCopyHeader& h) { h.DiskHeads = h.DiskSectorsPerTrack = 0xFFFFFFFF; }, ""},
  };
  for (const Case& c : cases) {
    auto carrier = MakeCarrier(src, 100, 100, 5);
    TDiskCopyHeader h;
    std::memcpy(&h, carrier.data(), 512);
    c.Change(h);
    std::memcpy(carrier.data(), &h, 512);
    const fs::path f = dir / "c.img";
    WriteFile(f, carrier);
    TDrives d;
    TST_DiskCopy copy;
    std::string refusal;
    const bool ok = *c.Refusal == 0;
    EXPECT_EQ(copy.Initialize(&d, ImageIndex(d, f), &refusal), ok) << c.What;
    EXPECT_EQ(refusal, c.Refusal) << c.What;
    std::vector<uint8_t> s(512 * 8);
    if (ok) EXPECT_FALSE(copy.ReadSectors(INT64_MAX - 2, 8, s.data(), nullptr)) << c.What;
  }
}

TEST(DiskCopy, DamagedCompressedSectorFailsOnlyThatSector) {
  auto src = PatternDisk(300);
  const fs::path f = ScratchDir() / "c.img";
  auto carrier = MakeCarrier(src, 0, 300, 5);
  TDiskCopyHeader h;
  std::memcpy(&h, carrier.data(), 512);
  // A stream that inflates to 511 bytes.
  uLongf n = DISK_COPY_COMPRESSED_MAX;
  ASSERT_EQ(compress2(h.CompressedSectorData, &n, src.data() + 5 * 512, 511, 9), Z_OK);
  h.CompressedSectorSize = uint16_t(n);
  std::memcpy(carrier.data(), &h, 512);
  WriteFile(f, carrier);
  TDrives d;
  TST_DiskCopy copy;
  ASSERT_TRUE(copy.Initialize(&d, ImageIndex(d, f)));
  std::vector<uint8_t> s(512 * 3);
  EXPECT_TRUE(copy.ReadSectors(2, 3, s.data(), nullptr));
  EXPECT_FALSE(copy.ReadSectors(4, 3, s.data(), nullptr));
  EXPECT_EQ(copy.LastReadError(), "Cannot decompress sector.");
  EXPECT_EQ(copy.LastReadErrorSector(), 5);
  EXPECT_TRUE(copy.ReadSectors(6, 3, s.data(), nullptr));
}

TEST(DiskCopy, EnumerationFindsTheCopyOfAPartitionedDisk) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  std::vector<uint8_t> src;
  {
    const fs::path img = MbrDiskImage();
    std::ifstream f(img, std::ios::binary);
    src.resize(fs::file_size(img));
    f.read(reinterpret_cast<char*>(src.data()), std::streamsize(src.size()));
  }
  ASSERT_FALSE(src.empty());
  const fs::path dir = ScratchDir();
  // A copy of the first 40,000 sectors (the table, the FAT16 and the NTFS volume), sector 0 compressed.
  WriteFile(dir / "carrier.img", MakeCarrier(src, 0, 40000, 0, "ATA Fake Disk"));
  TFakeMachine m(dir / "m");
  m.Add({"sdb", dir / "carrier.img"}, 16);
  TDrives d;
  EnumDrives(d, m.Options);
  TST_PhysicalDrive* carrier = nullptr;
  for (int i = 0; i < d.GetCount(); ++i)
    if (d.GetItemType(i) == INDEX_PHYSICAL) carrier = dynamic_cast<TST_PhysicalDrive*>(d.GetItem(i));
  ASSERT_TRUE(carrier);
  TST_DiskCopy* copy = nullptr;
  for (int i = 0; i < carrier->GetChildrensCount(); ++i)
    if (auto* c = dynamic_cast<TST_DiskCopy*>(carrier->GetChildren(i))) copy = c;
  ASSERT_TRUE(copy) << EnumLogText(d);
  EXPECT_TRUE(copy->ValidMBR);
  EXPECT_EQ(copy->Signature, LE32Of(src, 440));
  EXPECT_EQ(copy->SectorsCount(), int64_t(src.size() / 512));
  // The copied NTFS boot sector and the FAT16 one read in place of the disk.
  std::vector<uint8_t> s(512);
  for (int64_t sector : {int64_t(0), int64_t(2048), int64_t(18432), int64_t(39999)}) {
    ASSERT_TRUE(copy->ReadSectors(sector, 1, s.data(), nullptr));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), src.begin() + sector * 512)) << sector;
  }
  // The copy survives a session round trip as a node (it reads nothing until found again).
  TMemoryStream ms;
  copy->SaveToStream(ms);
  ms.SetPosition(0);
  TST_DiskCopy loaded;
  loaded.LoadFromStream(ms, {});
  EXPECT_EQ(loaded.FriendlyName(), "ATA Fake Disk");
  EXPECT_EQ(loaded.DataSectorsCount(), 40000);
  EXPECT_FALSE(loaded.ReadSectors(0, 1, s.data(), nullptr));
  EXPECT_EQ(loaded.LastReadError(), "Drive not found.");
}

namespace {

std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream m;
  TStaticWriter w(m);
  w.Write(Tree);
  return m.Data();
}

std::vector<uint8_t> WholeFile(const fs::path& P) {
  std::vector<uint8_t> v(P.empty() ? 0 : fs::file_size(P));
  std::ifstream f(P, std::ios::binary);
  f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
  return v;
}

std::unique_ptr<TDrives> LoadDrives(const std::vector<uint8_t>& Bytes) {
  TMemoryStream m(Bytes);
  TStaticReader r(m);
  auto top = r.Read();
  auto* d = dynamic_cast<TDrives*>(top.get());
  if (d) top.release();
  return std::unique_ptr<TDrives>(d);
}

int FirstOfKind(TDrives& D, int Kind) {
  for (int i = 0; i < D.GetCount(); ++i)
    if (D.GetItemType(i) == Kind) return i;
  return -1;
}

// Simple volumes whose disk is Disk, as (start, size, file system, label).
std::vector<TVol> IndexedVolumesOn(TDrives& D, int Disk) {
  std::vector<TVol> r;
  for (int i = 0; i < D.GetCount(); ++i)
    if (D.GetItemType(i) == INDEX_SIMPLE)
      if (auto* v = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i)); v && v->DiskAssigned && v->DiskIndex == Disk)
        r.push_back({v->VolumeStart, v->VolumeSize, v->Sys, v->Name});
  return r;
}

}  // namespace

// A copy found at enumeration is a disk of its own: indexed after all images, named, identified, read in
// place of its disk with the volumes on it, and kept in a saved device tree.
TEST(DiskCopy, CopyIsADeviceWithItsOwnVolumes) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  const std::vector<uint8_t> src = WholeFile(MbrDiskImage());
  ASSERT_FALSE(src.empty());
  const fs::path dir = ScratchDir();
  // The table, the FAT16 and the NTFS volume and the first extended table: 40,000 sectors, sector 7 compressed.
  WriteFile(dir / "carrier.img", MakeCarrier(src, 0, 40000, 7, "ATA Fake Disk"));
  // An image that is itself the carrier of a small copy.
  WriteFile(dir / "image-carrier.img", MakeCarrier(PatternDisk(1000), 100, 100, -1, "Small disk"));
  TFakeMachine m(dir / "m");
  m.Add({"sdb", dir / "carrier.img"}, 16);
  TDrives d;
  d.AddDiskImage(TRawDiskImageReader::DeviceNameFor((dir / "image-carrier.img").string()), false);
  EnumDrives(d, m.Options);
  ASSERT_GE(d.GetCount(), 4) << EnumLogText(d);
  // Drive, image, then the copies in the order of their carriers.
  EXPECT_EQ(d.GetItemType(0), INDEX_PHYSICAL);
  EXPECT_EQ(d.GetItemType(1), INDEX_DISK_IMAGE);
  ASSERT_EQ(d.GetItemType(2), INDEX_DISK_COPY);
  ASSERT_EQ(d.GetItemType(3), INDEX_DISK_COPY);
  const int copy = 2, small = 3;
  auto* node = dynamic_cast<TST_DiskCopy*>(d.GetItem(copy));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Owner(), d.GetItem(0));
  EXPECT_EQ(node->InternalIndex, copy);
  EXPECT_EQ(dynamic_cast<TST_DiskCopy*>(d.GetItem(small))->Owner(), d.GetItem(1));
  EXPECT_FALSE(d.GetIsThisVolume(copy));
  EXPECT_EQ(d.GetFriendlyName(copy), "Disk Copy (ATA Fake Disk)");
  EXPECT_EQ(d.GetFriendlyName(small), "Disk Copy (Small disk)");
  EXPECT_EQ(d.GetLocationStr(copy), d.GetFriendlyName(0));
  EXPECT_EQ(d.GetLocationStr(small), d.GetFriendlyName(1));
  EXPECT_EQ(d.GetSectorsCount(copy), int64_t(src.size() / 512));
  EXPECT_EQ(d.GetSectorSize(copy), 512u);
  EXPECT_EQ(d.GetHeads(copy), 16u);
  EXPECT_EQ(d.GetSectorsPerTrack(copy), 63u);
  EXPECT_EQ(d.GetSerialNumber(copy), GUIDToText(node->DiskCopyGUID()));
  EXPECT_TRUE(d.GetCanBeARAIDMember(copy));
  const TItemID copyId = d.GetItemIdByIndex(copy);
  ASSERT_EQ(copyId.size(), 18u);
  EXPECT_EQ(copyId[0], INDEX_DISK_COPY);
  EXPECT_EQ(copyId[1], ITEMID_GUID);
  EXPECT_EQ(d.GetItemIndexById(copyId), copy);
  EXPECT_TRUE(d.IsDeviceAvailableForRead(copyId));
  // The copy is no source to save onto, and neither is its carrier's node.
  const auto copySources = d.GetSourceFiles(copy);
  for (const auto& f : d.GetSourceFiles(0))
    EXPECT_NE(std::find(copySources.begin(), copySources.end(), f), copySources.end()) << f;
  EXPECT_TRUE(TDrives::ExtentsIntersect(d.GetExtentList(copy), d.GetExtentList(0)));

  // Read in place of the disk, across the compressed sector and the end of the copied range.
  std::vector<uint8_t> got(64 * 512);
  ASSERT_TRUE(d.ReadSectors(copy, 0, 16, got.data(), nullptr));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 16 * 512, src.begin()));
  ASSERT_TRUE(d.ReadSectors(copy, 39990, 20, got.data(), nullptr));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10 * 512, src.begin() + 39990 * 512));
  EXPECT_TRUE(std::all_of(got.begin() + 10 * 512, got.begin() + 20 * 512, [](uint8_t b) { return b == 0; }));

  // The volumes on the copy: those whose sectors were copied, recognised and labelled through the copy.
  const std::vector<TVol> want = {{2048, 16384, "FAT16", "PRIMFAT16"}, {18432, 20480, "NTFS", "NtfsVol"}};
  EXPECT_EQ(IndexedVolumesOn(d, copy), want) << EnumLogText(d);
  EXPECT_EQ(VolumesOf(node), want);
  EXPECT_TRUE(IndexedVolumesOn(d, 0).empty());
  EXPECT_NE(d.GetVolumesStr(copy).find("NtfsVol"), std::string::npos) << d.GetVolumesStr(copy);
  int ntfs = -1;
  for (int i = 0; i < d.GetCount(); ++i)
    if (auto* v = d.GetItemType(i) == INDEX_SIMPLE ? dynamic_cast<TSL_SimpleVolume*>(d.GetItem(i)) : nullptr)
      if (v->Sys == "NTFS") ntfs = i;
  ASSERT_GE(ntfs, 0);
  EXPECT_EQ(d.GetItemParent(ntfs), copy);
  EXPECT_EQ(d.GetLocationStr(ntfs), "Disk Copy (ATA Fake Disk)");
  ASSERT_TRUE(d.ReadSectors(ntfs, 0, 4, got.data(), nullptr));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4 * 512, src.begin() + 18432 * 512));
  {
    TDiskStream s(&d, ntfs);
    std::vector<uint8_t> bytes(1000);
    ASSERT_EQ(s.Seek64(3 * 512 + 100, soFromBeginning), 3 * 512 + 100);
    ASSERT_EQ(s.Read64(bytes.data(), 1000), 1000);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), src.begin() + 18432 * 512 + 3 * 512 + 100));
  }
  const TItemID ntfsId = d.GetItemIdByIndex(ntfs);
  // A volume id without a GUID path carries its disk's id: here that of the copy.
  ASSERT_EQ(ntfsId.size(), 50u + copyId.size());
  EXPECT_EQ(ntfsId[42], 1);
  EXPECT_TRUE(std::equal(copyId.begin(), copyId.end(), ntfsId.begin() + 50));

  // Saved and loaded: the same index, names and ids; the copy reads nothing until it is found again.
  auto loaded = LoadDrives(SaveTree(d));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->GetCount(), d.GetCount());
  for (int i = 0; i < d.GetCount(); ++i) {
    EXPECT_EQ(loaded->GetItemType(i), d.GetItemType(i)) << i;
    EXPECT_EQ(loaded->GetFriendlyName(i), d.GetFriendlyName(i)) << i;
  }
  EXPECT_EQ(loaded->GetItemIndexById(copyId), copy);
  EXPECT_EQ(loaded->GetItemIndexById(ntfsId), ntfs);
  EXPECT_EQ(IndexedVolumesOn(*loaded, copy), want);
  {
    TDrives::TReadLock lock(*loaded);
    EXPECT_FALSE(loaded->InternalReadSectors(copy, 0, 1, got.data(), nullptr));
    EXPECT_EQ(loaded->LastReadError, "Drive not found.");
  }
  // Enumerated again, the loaded tree finds the copy on its carrier and reads through it.
  EnumDrives(*loaded, m.Options);
  const int again = loaded->GetItemIndexById(ntfsId);
  ASSERT_GE(again, 0) << EnumLogText(*loaded);
  EXPECT_EQ(loaded->GetItemParent(again), loaded->GetItemIndexById(copyId));
  ASSERT_TRUE(loaded->ReadSectors(again, 0, 1, got.data(), nullptr));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, src.begin() + 18432 * 512));
}

// Removing an image takes its disk copies, and the volumes on them, out of the index.
TEST(DiskCopy, RemovedImageTakesItsCopiesAlong) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mkntfs");
  const std::vector<uint8_t> src = WholeFile(MbrDiskImage());
  const fs::path dir = ScratchDir();
  WriteFile(dir / "carrier.img", MakeCarrier(src, 0, 40000, -1, "On an image"));
  TFakeMachine m(dir / "m");
  m.Options.DiscoverDrives = false;
  TDrives d;
  TST_DiskImage* img = d.AddDiskImage(TRawDiskImageReader::DeviceNameFor((dir / "carrier.img").string()), false);
  EnumDrives(d, m.Options);
  const int copy = FirstOfKind(d, INDEX_DISK_COPY);
  ASSERT_GE(copy, 0) << EnumLogText(d);
  EXPECT_EQ(IndexedVolumesOn(d, copy).size(), 2u);
  const int count = d.GetCount();
  d.RemoveDiskImage(img);
  EXPECT_EQ(img, nullptr);
  ASSERT_EQ(d.GetCount(), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(d.GetItemType(i), INDEX_DELETED) << i;
}
