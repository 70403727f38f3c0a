// Hand-made dynamic-disk databases, built from the record layouts, for what the real disks lack: a
// record spread over two VBLKs, partitions stored out of column order, disks named by both identifier
// layouts, incomplete VBLK groups, and copies of one group with different record counts.
#include "devices/VolumeSetsTestSupport.h"

#include <cstring>

using namespace kw;
using namespace kwtest;

namespace {

// All positions and sizes in these constants count 512-byte sectors, so an image is 4 MiB.
constexpr int64_t kSectors = 8192;
// The data area covers sectors 63 to 4062. The configuration area starts at 6144 and its 2048
// sectors end exactly at kSectors, so changing one of these numbers means checking the others.
constexpr int64_t kDataStart = 63, kDataSize = 4000, kCfgStart = 6144, kCfgSize = 2048;
const char* kGroupGuid = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";
const char* kDiskA = "10213243-5465-7687-98a9-cadbecfd0e1f";
const char* kDiskB = "d17c2c04-6afc-46c3-84b7-cdc2f3956c5c";
const char* kDiskC = "47980158-abc7-46e3-a95f-7c00f8539073";

// Writes the low n bytes of v, highest byte first; higher bytes are dropped. Be(p, 0x2CC, 4) gives
// 00 00 02 CC.
void Be(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// Builds one record by chained calls that append fields in the order the layout needs. Each
// appender returns the record itself, and Done must come last because it needs the final size.
struct TRecord {
  std::vector<uint8_t> b;
  // The header is 8 bytes: flags at byte 2, kind at byte 3, and bytes 4 to 7 kept free for the
  // length that Done fills in.
  TRecord(char Kind, uint8_t Flags) { b = {0, 0, Flags, uint8_t(Kind), 0, 0, 0, 0}; }
  // A number is stored as a byte count followed by that many big-endian bytes, using as few as
  // possible: 0x20 becomes 01 20, 300 becomes 02 01 2C, and 0 still takes one byte, 01 00. The n <
  // 8 test comes first so that the shift never reaches 64 bits.
  TRecord& Num(uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    b.push_back(uint8_t(n));
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // The length goes into a single byte, so a string may have at most 255 characters. An empty one
  // leaves just a zero byte.
  TRecord& Str(const std::string& s) {
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  TRecord& Raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  TRecord& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  TRecord& Be64(int64_t v) {
    uint8_t x[8];
    Be(x, uint64_t(v), 8);
    b.insert(b.end(), x, x + 8);
    return *this;
  }
  std::vector<uint8_t> Done() {
    // The stored length leaves out the 8 header bytes.
    Be(b.data() + 4, b.size() - 8, 4);
    return b;
  }
};

// The 16 bytes whose hexadecimal digits spell a GUID text, as a "D" disk record stores them.
std::vector<uint8_t> Spelled(const std::string& Text) {
  std::string hex;
  for (char c : Text)
    if (c != '-') hex += c;
  std::vector<uint8_t> r;
  // Bytes follow the order of the text, with no swapping in the first three GUID fields:
  // "10213243-5465" gives 10 21 32 43 54 65. The text must hold 32 hexadecimal digits.
  for (size_t i = 0; i < 32; i += 2) r.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return r;
}

std::vector<uint8_t> VolumeRec(uint64_t Id, const std::string& Name, int64_t Size) {
  std::vector<uint8_t> mid(22, 0);
  std::memcpy(&mid[1], "ACTIVE", 6);
  mid[15] = 3;
  return TRecord('Q', 0).Num(Id).Str(Name).Str("gen").Raw(mid).Num(1).Zeros(16).Num(uint64_t(Size)).Zeros(4)
      .Raw({7}).Raw(Spelled("f8528b30-cbe8-4ce0-9188-e60e39afcc72")).Done();
}
std::vector<uint8_t> ComponentRec(uint64_t Id, uint64_t Parent, uint8_t Type, uint64_t Children, uint64_t Stripe) {
  // Flag 0x10 and the two numbers appended at the end go together, and both depend on a nonzero
  // Stripe. Children has to equal the number of partition records that name this Id as Parent.
  TRecord r('2', Stripe ? 0x10 : 0);
  r.Num(Id).Str("comp").Str("ACTIVE").Raw({Type}).Zeros(4).Num(Children).Zeros(16).Num(Parent).Zeros(1);
  if (Stripe) r.Num(Stripe).Num(Children);
  return r.Done();
}
std::vector<uint8_t> PartitionRec(uint64_t Id, const std::string& Name, int64_t Start, int64_t Size, uint64_t Parent,
                                  uint64_t Disk, uint64_t Index) {
  // Start takes a fixed 8 bytes while Size is length-prefixed. Parent is a component Id and Disk a
  // disk record Id; Start is relative to the disk's data area, so 50 means absolute sector 113.
  return TRecord('3', 0x08).Num(Id).Str(Name).Zeros(12).Be64(Start).Be64(0).Num(uint64_t(Size)).Num(Parent).Num(Disk)
      .Num(Index).Done();
}

// The database of the group: a striped volume whose 100-character name spreads its record over two
// VBLKs, its partitions listed column 1 first; disk 1 as a "D" record, disk 2 as a "4" record.
std::vector<std::vector<uint8_t>> StripedDatabase() {
  // Records refer to each other by Id: the partitions point to component 0x11, that points to
  // volume 0x10, and the disks are 0x20 and 0x21. The volume's 64 sectors are two columns of 32.
  // It must stay the first record, because the incomplete-group test drops part of record 0.
  return {VolumeRec(0x10, "Striped" + std::string(93, 'x'), 64),
          ComponentRec(0x11, 0x10, COMPONENT_TYPE_STRIPE, 2, 8),
          PartitionRec(0x13, "Disk2-01", 100, 32, 0x11, 0x21, 1),
          PartitionRec(0x12, "Disk1-01", 50, 32, 0x11, 0x20, 0),
          TRecord('D', 0).Num(0x20).Str("Disk1").Raw(Spelled(kDiskA)).Zeros(29).Done(),
          TRecord('4', 0).Num(0x21).Str("Disk2").Str(kDiskB).Str("").Zeros(12).Done(),
          TRecord('E', 0).Num(0x30).Str("Dg0").Zeros(44).Done()};
}

// A simple volume on disk 3, added by a later copy of the database.
std::vector<std::vector<uint8_t>> LargerDatabase() {
  auto r = StripedDatabase();
  // These records are appended, so the striped volume keeps its place as the first. The totals
  // become 2 volumes, 2 components, 3 partitions and 3 disks, against 1, 1, 2 and 2.
  r.push_back(VolumeRec(0x40, "Simple", 16));
  r.push_back(ComponentRec(0x41, 0x40, COMPONENT_TYPE_SPANNED, 1, 0));
  r.push_back(PartitionRec(0x42, "Disk3-01", 10, 16, 0x41, 0x22, 0));
  r.push_back(TRecord('4', 0).Num(0x22).Str("Disk3").Str(kDiskC).Str("").Zeros(12).Done());
  return r;
}

// One disk laid out as Windows lays out an MBR dynamic disk: a type 0x42 partition, the PRIVHEAD in
// sector 6 and again near the end of the configuration area, two TOCBLOCKs, the VMDB 17 sectors into the
// area and VBLKs of 128 bytes after it. DropGroup removes the second VBLK of that VBLK group.
fs::path MakeDisk(const fs::path& Dir, const std::string& Name, const char* DiskGuid,
                  const std::vector<std::vector<uint8_t>>& Records, int DropGroup = -1) {
  std::vector<uint8_t> img(size_t(kSectors) * 512, 0);
  img[446 + 4] = 0x42;
  const uint32_t first = 63, length = uint32_t(kSectors - 63);  // little-endian, as every MBR
  std::memcpy(&img[446 + 8], &first, 4);
  std::memcpy(&img[446 + 12], &length, 4);
  img[510] = 0x55;
  img[511] = 0xAA;
  uint8_t* ph = &img[6 * 512];
  std::memcpy(ph, "PRIVHEAD", 8);
  Be(ph + 8, 0x000002CC, 4);
  Be(ph + 12, 0x0002000C, 4);
  // This identifier is the only content in which images built from the same records differ; it
  // ties an image to its disk record. The 36 characters are copied without a terminator.
  std::memcpy(ph + 48, DiskGuid, 36);
  std::memcpy(ph + 176, kGroupGuid, 36);
  std::memcpy(ph + 240, "Hand-Dg0", 8);
  Be(ph + 283, kDataStart, 8);
  Be(ph + 291, kDataSize, 8);
  Be(ph + 299, kCfgStart, 8);
  Be(ph + 307, kCfgSize, 8);
  Be(ph + 315, 2, 8);
  Be(ph + 323, 4, 8);
  Be(ph + 331, 1, 4);
  Be(ph + 335, 1, 4);
  Be(ph + 339, 1481, 8);
  Be(ph + 347, 224, 8);
  // The copies are taken only after all PRIVHEAD fields are set. They land in sectors 8000 and
  // 8191, the latter being the last of the image.
  for (int64_t copy : {kCfgStart + 1856, kCfgStart + 2047}) std::memcpy(&img[size_t(copy) * 512], ph, 512);
  for (int64_t toc : {kCfgStart + 1, kCfgStart + 2}) {
    uint8_t* t = &img[size_t(toc) * 512];
    std::memcpy(t, "TOCBLOCK", 8);
    Be(t + 8, 1, 4);
    std::memcpy(t + 0x24, "config", 6);
    // Offsets here count from the start of the configuration area. The 17 must match where the
    // VMDB is written below, and the log follows directly: 17 + 1481 = 1498.
    Be(t + 0x2E, 17, 8);
    Be(t + 0x36, 1481, 8);
    std::memcpy(t + 0x46, "log", 3);
    Be(t + 0x50, 1498, 8);
    Be(t + 0x58, 224, 8);
  }
  uint8_t* vm = &img[size_t(kCfgStart + 17) * 512];
  std::memcpy(vm, "VMDB", 4);
  Be(vm + 4, 200, 4);
  // The 128 must equal the step between VBLKs in the loop below, and the 512 on the next line the
  // distance from the VMDB to the first VBLK.
  Be(vm + 8, 128, 4);
  Be(vm + 12, 512, 4);
  Be(vm + 18, 4, 2);
  Be(vm + 20, 10, 2);
  std::memcpy(vm + 53, kGroupGuid, 36);
  // Committed record counts of volumes, components, partitions and disks.
  uint32_t counts[4] = {0, 0, 0, 0};
  for (const auto& r : Records) {
    const char k = char(r[3]);
    // Any other kind, such as 'E', selects the last slot but adds 0 to it. Records are counted,
    // not VBLKs, so a dropped VBLK leaves the totals unchanged.
    counts[k == 'Q' ? 0 : k == '2' ? 1 : k == '3' ? 2 : 3] += (k == 'Q' || k == '2' || k == '3' || k == '4' || k == 'D');
  }
  for (int i = 0; i < 4; ++i) Be(vm + 133 + 4 * i, counts[i], 4);
  size_t at = size_t(kCfgStart + 18) * 512;
  uint32_t seq = 1;
  for (size_t g = 0; g < Records.size(); ++g) {
    const auto& rec = Records[g];
    // Each 128-byte VBLK has a 16-byte header and carries 112 bytes of record, so this rounds up.
    // The striped volume's record is 178 bytes: (178 + 111) / 112 = 2.
    const size_t parts = (rec.size() + 111) / 112;
    for (size_t k = 0; k < parts; ++k) {
      // A skipped part uses up neither a sequence number nor space, so the VBLKs after it stay
      // contiguous. A record that fits in one VBLK is not affected, and the default of -1 matches
      // no group.
      if (int(g) == DropGroup && k == 1) continue;
      uint8_t* v = &img[at];
      std::memcpy(v, "VBLK", 4);
      Be(v + 4, seq++, 4);
      Be(v + 8, g + 1, 4);
      Be(v + 12, k, 2);
      // The total stays 2 even when the second part is dropped, which is what marks the group as
      // incomplete.
      Be(v + 14, parts, 2);
      // The last piece is usually shorter; the rest of its VBLK keeps the zeros of the image.
      std::memcpy(v + 16, rec.data() + k * 112, std::min<size_t>(112, rec.size() - k * 112));
      at += 128;
    }
  }
  const fs::path p = Dir / Name;
  WriteFile(p, img);
  return p;
}

// Volume sector s holds s in every 8-byte word; the striped volume places stripe k (8 sectors) on
// column k mod 2 at row k div 2.
void FillStripes(const fs::path& A, const fs::path& B) {
  auto a = ReadFile(A), b = ReadFile(B);
  for (uint64_t s = 0; s < 64; ++s) {
    // Sector 20 is in stripe 2, so column 0, row 1, offset 1 * 8 + 4 = 12, which is sector 63 + 50
    // + 12 = 125 of A. Sector 8 opens stripe 1 and goes to sector 163 of B.
    const uint64_t stripe = s / 8, col = stripe % 2, off = (stripe / 2) * 8 + s % 8;
    auto& img = col == 0 ? a : b;
    // The 50 and 100 repeat the partition starts in StripedDatabase and have to change with them.
    const uint64_t disk = uint64_t(kDataStart) + (col == 0 ? 50 : 100) + off;
    for (int w = 0; w < 64; ++w) std::memcpy(&img[disk * 512 + size_t(w) * 8], &s, 8);
  }
  WriteFile(A, a);
  WriteFile(B, b);
}

struct TGroups {
  std::unique_ptr<TDrives> Drives = std::make_unique<TDrives>();
  // Not owned by this struct: it is created with the drive tree as its parent and is used only
  // while Drives lives.
  TST_LDMGroups* Groups = nullptr;
};

std::unique_ptr<TGroups> Read(const std::vector<fs::path>& Disks) {
  auto r = std::make_unique<TGroups>();
  // A failed open is reported but does not stop the read.
  for (int i : OpenRawImages(*r->Drives, Disks)) EXPECT_GE(i, 0);
  r->Groups = new TST_LDMGroups(r->Drives.get());
  ReadLDMGroups(*r->Drives, r->Groups);
  // The index is built last, once the groups are in the tree, because the tests address volumes by
  // InternalIndex.
  r->Drives->CreateIndex(false);
  return r;
}

TEST(LDMHandMade, SplitRecordsOrderAndBothIdentifierLayouts) {
  const fs::path dir = ScratchDir();
  const auto a = MakeDisk(dir, "a.img", kDiskA, StripedDatabase());
  const auto b = MakeDisk(dir, "b.img", kDiskB, StripedDatabase());
  FillStripes(a, b);
  auto r = Read({a, b});
  ASSERT_EQ(r->Groups->GetGroupsCount(), 1);
  TST_LDMGroup* g = r->Groups->GetGroups(0);
  EXPECT_EQ(g->GroupId, ParseGUIDText(kGroupGuid));
  EXPECT_EQ(g->GroupName, "Hand-Dg0");
  ASSERT_EQ(g->GetVolumesCount(), 1);
  TST_LDMVolume* v = g->GetVolume(0);
  EXPECT_EQ(v->Data.Name, "Striped" + std::string(93, 'x'));
  // The name ends at byte 110 of the record and still fits in the first VBLK. The size is at bytes
  // 155 and 156, so this check depends on the second VBLK being joined on.
  EXPECT_EQ(v->Data.Size, 64);
  EXPECT_TRUE(v->Good);
  EXPECT_TRUE(v->AllDisksFound);
  TST_LDMComponent* c = v->GetComponents(0);
  ASSERT_EQ(c->GetPartitionsCount(), 2);
  // Column order must win over stored order, as the record for column 1 comes first in the
  // database.
  EXPECT_EQ(c->GetPartitions(0)->Data.Name, "Disk1-01");
  EXPECT_EQ(c->GetPartitions(1)->Data.Name, "Disk2-01");
  EXPECT_EQ(c->GetPartitions(0)->Disk.Name, "Disk1");
  EXPECT_EQ(DeviceFileOf(*r->Drives, c->GetPartitions(0)->DiskNo), "a.img");  // "D" record, stored layout
  EXPECT_EQ(DeviceFileOf(*r->Drives, c->GetPartitions(1)->DiskNo), "b.img");  // "4" record, text layout
  EXPECT_EQ(c->GetPartitions(1)->DiskLogicalStart, kDataStart);
  auto* img = dynamic_cast<TST_DiskImage*>(r->Drives->GetItem(c->GetPartitions(0)->DiskNo));
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(img->FDynInfo.GotDynamicInfo);
  EXPECT_EQ(img->FDynInfo.LogicalSize, kDataSize);
  std::vector<uint8_t> buf(64 * 512);
  ASSERT_TRUE(r->Drives->ReadSectors(v->InternalIndex, 0, 64, buf.data(), nullptr));
  for (uint64_t s = 0; s < 64; ++s) {
    uint64_t got;
    // Every word of a sector holds the same number, so one from the middle is enough. Reading 64
    // sectors crosses all eight stripes and would show swapped columns or rows.
    std::memcpy(&got, &buf[s * 512 + 256], 8);
    EXPECT_EQ(got, s);
  }
}

TEST(LDMHandMade, LdmtoolReadsTheSameDatabase) {
  KW_REQUIRE_TOOLS("ldmtool");
  KW_REQUIRE(fs::exists(kPython) ? "" : std::string("not installed: ") + kPython);
  const fs::path dir = ScratchDir();
  const auto a = MakeDisk(dir, "a.img", kDiskA, LargerDatabase());
  const auto b = MakeDisk(dir, "b.img", kDiskB, LargerDatabase());
  const auto c = MakeDisk(dir, "c.img", kDiskC, LargerDatabase());
  FillStripes(a, b);
  // The script runs after the stripes are filled, and leaves ldm.txt and one .vol file per volume
  // in the image directory; both are read below.
  ASSERT_TRUE(RunOk(std::string(kPython) + " " + Quote(LayoutTool()) + " ldm " + Quote(dir.string()) + " " +
                    Quote(dir.string()) + " 2>/dev/null"));
  auto r = Read({a, b, c});
  ASSERT_EQ(r->Groups->GetGroupsCount(), 1);
  TST_LDMGroup* g = r->Groups->GetGroups(0);
  // ldmtool's view, one line per group, volume and partition.
  std::ifstream summary(dir / "ldm.txt");
  std::string line;
  // The lines depend on their order: a part line belongs to the latest volume line, and parts
  // counts its position there, restarting at 0 for each volume.
  TST_LDMVolume* v = nullptr;
  int volumes = 0, parts = 0;
  while (std::getline(summary, line)) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind;
    if (kind == "group") {
      std::string guid;
      in >> guid;
      EXPECT_EQ(g->GroupId, ParseGUIDText(guid));
    } else if (kind == "volume") {
      std::string type;
      int64_t size = 0, chunk = 0;
      in >> name >> type >> size >> chunk;
      // Cleared first, so that a name found only by ldmtool fails the assertion instead of being
      // compared with the previous volume.
      v = nullptr;
      for (int i = 0; i < g->GetVolumesCount(); ++i)
        if (g->GetVolume(i)->Data.Name == name) v = g->GetVolume(i);
      ASSERT_NE(v, nullptr) << name;
      ++volumes;
      parts = 0;
      EXPECT_EQ(v->Data.Size, size);
      EXPECT_EQ(v->GetComponents(0)->Data.ComponentType, type == "striped" ? COMPONENT_TYPE_STRIPE : COMPONENT_TYPE_SPANNED);
      if (chunk) {
        EXPECT_EQ(v->GetComponents(0)->Data.StripeSize, chunk);
      }
      // The bytes of the volume as ldmtool places them.
      std::vector<uint8_t> buf(size_t(size) * 512);
      ASSERT_TRUE(r->Drives->ReadSectors(v->InternalIndex, 0, uint32_t(size), buf.data(), nullptr));
      EXPECT_EQ(buf, ReadFile(dir / (std::string(kGroupGuid) + "-" + name + ".vol"))) << name;
    } else if (kind == "part") {
      std::string device, guid;
      int64_t start = 0, size = 0, dataStart = 0;
      in >> name >> device >> start >> size >> dataStart >> guid;
      ASSERT_NE(v, nullptr);
      TSL_LDMPartition* p = v->GetComponents(0)->GetPartitions(parts++);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Data.Name, name);
      EXPECT_EQ(p->Data.Start, start);
      EXPECT_EQ(p->Data.Size, size);
      EXPECT_EQ(p->DiskLogicalStart, dataStart);
      EXPECT_EQ(DeviceFileOf(*r->Drives, p->DiskNo), device);
    }
  }
  // Without this count an empty summary would pass, since the loop would compare nothing.
  EXPECT_EQ(volumes, 2);
}

TEST(LDMHandMade, TheTreeSavesLoadsBackAndReadsTheVolumeAgain) {
  const fs::path dir = ScratchDir();
  const auto a = MakeDisk(dir, "a.img", kDiskA, StripedDatabase());
  const auto b = MakeDisk(dir, "b.img", kDiskB, StripedDatabase());
  FillStripes(a, b);
  auto r = Read({a, b});
  TMemoryStream m;
  {
    // The inner block ends the writer's life before the stream's bytes are taken.
    TStaticWriter w(m);
    w.Write(*r->Drives);
  }
  TMemoryStream in(m.Data());
  TStaticReader reader(in);
  std::unique_ptr<TStaticTree> loaded = reader.Read();
  // The cast only gives a view of the tree; loaded keeps ownership and must outlive drives.
  auto* drives = dynamic_cast<TDrives*>(loaded.get());
  ASSERT_NE(drives, nullptr);
  // The loaded tree opens its images and builds its index again before any volume is looked up or
  // read.
  drives->OpenDiskImages({});
  drives->CreateIndex(false);
  auto* groups = drives->FindDirectChild<TST_LDMGroups>();
  ASSERT_NE(groups, nullptr);
  ASSERT_EQ(groups->GetGroupsCount(), 1);
  TST_LDMVolume* v = groups->GetGroups(0)->GetVolume(0);
  ASSERT_NE(v, nullptr);
  // Confirms that the rebuilt index leads to an LDM volume before sectors are read through it.
  ASSERT_EQ(drives->GetItemType(v->InternalIndex), INDEX_LDM);
  EXPECT_EQ(v->GetComponents(0)->GetPartitions(1)->DiskLogicalStart, kDataStart);
  auto* img = dynamic_cast<TST_DiskImage*>(drives->GetItem(0));
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->FDynInfo.DiskId, ParseGUIDText(kDiskA));
  std::vector<uint8_t> buf(64 * 512);
  ASSERT_TRUE(drives->ReadSectors(v->InternalIndex, 0, 64, buf.data(), nullptr));
  for (uint64_t s = 0; s < 64; ++s) {
    uint64_t got;
    std::memcpy(&got, &buf[s * 512 + 8], 8);
    EXPECT_EQ(got, s);
  }
}

TEST(LDMHandMade, IncompleteGroupsGiveAnEmptyGroup) {
  const fs::path dir = ScratchDir();
  // Record 0 is the two-part volume record. Its second VBLK is missing on both disks, so neither
  // copy can supply it.
  const auto a = MakeDisk(dir, "a.img", kDiskA, StripedDatabase(), 0);
  const auto b = MakeDisk(dir, "b.img", kDiskB, StripedDatabase(), 0);
  auto r = Read({a, b});
  ASSERT_EQ(r->Groups->GetGroupsCount(), 1);
  EXPECT_EQ(r->Groups->GetGroups(0)->GetVolumesCount(), 0);
  EXPECT_EQ(r->Groups->GetGroups(0)->GroupId, TGUID{});
  EXPECT_EQ(r->Groups->GetGroups(0)->GroupName, "");
  // The disks are still known as dynamic disks.
  auto* img = dynamic_cast<TST_DiskImage*>(r->Drives->GetItem(0));
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(img->FDynInfo.GotDynamicInfo);
}

TEST(LDMHandMade, TheCopyWithMoreRecordsIsKept) {
  const fs::path dir = ScratchDir();
  const auto a = MakeDisk(dir, "a.img", kDiskA, StripedDatabase());
  const auto c = MakeDisk(dir, "c.img", kDiskC, LargerDatabase());
  const auto b = MakeDisk(dir, "b.img", kDiskB, StripedDatabase());
  // The larger copy is in the middle, so simply keeping the first or the last copy read would fail
  // here.
  auto r = Read({a, c, b});
  ASSERT_EQ(r->Groups->GetGroupsCount(), 1);
  TST_LDMGroup* g = r->Groups->GetGroups(0);
  ASSERT_EQ(g->GetVolumesCount(), 2);
  TST_LDMVolume* simple = g->GetVolume(1);
  EXPECT_EQ(simple->Data.Name, "Simple");
  ASSERT_EQ(simple->GetComponentsCount(), 1);
  // Disk 3 is named only in the larger database, so finding c.img shows that its disk records were
  // used as well.
  EXPECT_EQ(DeviceFileOf(*r->Drives, simple->GetComponents(0)->GetPartitions(0)->DiskNo), "c.img");
  EXPECT_TRUE(g->GetVolume(0)->AllDisksFound);
}

TEST(LDMHandMade, SmallDevicesAndPlainDisksHaveNoDatabase) {
  const fs::path dir = ScratchDir();
  WriteFile(dir / "plain.img", std::vector<uint8_t>(size_t(kSectors) * 512, 0));
  // Half the size of the other image, 2 MiB. Both are all zeros, without even an MBR signature.
  WriteFile(dir / "tiny.img", std::vector<uint8_t>(4096 * 512, 0));
  auto r = Read({dir / "plain.img", dir / "tiny.img"});
  EXPECT_EQ(r->Groups->GetGroupsCount(), 0);
  TST_LDMGroup g;
  // Asks for one disk directly too, since the group count alone would not show what this call
  // returns.
  EXPECT_FALSE(GetLDMInfoForPhysicalDiskOrDiskImage(*r->Drives, 0, g));
}

}  // namespace
