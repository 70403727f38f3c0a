// PC partition entries decoded with their CHS/LBA checks, on tables made by sfdisk and on crafted entries;
// partition type names.
#include "partaccess/PcPartition.h"

#include "partaccess/DiskObject.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PartitionTypes.h"
#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kw::tessivar;
using namespace patest;

namespace {

// Checks how 16-byte partition table entries become partition records, and how those records are
// then tested, named and printed. Entry and Disk build an entry and a 255 x 63 geometry by hand;
// i386_entry2partition joins them into a record, whose error code, status and byte range are
// compared with values worked out beforehand. TraceCapture sends the library's trace log to a
// temporary folder, so a test can also compare the lines written. The sfdisk test takes the same
// decoding path with entries read from real images, as a check on the handmade ones.
pc_partition_entry Entry(uint8_t boot, uint32_t c, uint8_t h, uint8_t s, uint8_t type, uint32_t ec, uint8_t eh,
                         uint8_t es, uint32_t start, uint32_t count) {
  pc_partition_entry e{};
  e.boot_ind = boot;
  e.head = h;
  // The byte holds the sector in its low six bits and cylinder bits 8 and 9 in the top two.
  // Cylinder 500 (0x1F4) with sector 18 gives 0x40 | 0x12 = 0x52 here and 0xF4 in the cylinder
  // byte. A cylinder above 1023 loses its higher bits.
  e.sector = uint8_t((s & 0x3F) | ((c >> 2) & 0xC0));
  e.cyl = uint8_t(c);
  e.sys_ind = type;
  e.end_head = eh;
  e.end_sector = uint8_t((es & 0x3F) | ((ec >> 2) & 0xC0));
  e.end_cyl = uint8_t(ec);
  // The 32-bit numbers are stored low byte first whatever the host's byte order: 2048 becomes 00
  // 08 00 00.
  for (int i = 0; i < 4; ++i) {
    e.start_sect[i] = uint8_t(start >> (8 * i));
    e.nr_sects[i] = uint8_t(count >> (8 * i));
  }
  return e;
}

// Both the cylinder and the head are the last valid numbers, counted from 0, not totals: 2610
// means 2611 cylinders of 255 x 63 sectors. The size is multiplied in 64 bits, since that disk has
// about 21 GB.
disk_record Disk(uint32_t lastCylinder) {
  disk_record d;
  d.last_cylinder = lastCylinder;
  d.last_head = 254;
  d.sectors_per_track = 63;
  d.sector_size = 512;
  d.disk_size = d.disk_real_size = uint64_t(lastCylinder + 1) * 255 * 63 * 512;
  return d;
}

// The order matters at both ends. The folder member exists before the constructor body names it in
// the environment and opens the log, and the destructor body closes the log before the member
// removes the folder.
class TraceCapture {
 public:
  TraceCapture() {
    setenv("XDG_STATE_HOME", FHome.Path().c_str(), 1);
    FOpen = OpenTraceLog();
  }
  ~TraceCapture() { CloseTraceLog(); }
  bool Open() const { return FOpen; }
  // Reads the whole file again at each call, so a caller that wants only the new lines must cut
  // off what it had read before.
  std::string Text() const { return ReadFile(TraceFilePath()); }

 private:
  TempDir FHome;
  bool FOpen = false;
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The faulty cases start from one good entry, 0/32/33 to 1/102/37, and spoil one field or shrink
// the disk. The exception is the entry with both sector 0 and head 255, which shows that the
// sector is reported ahead of the head. A wrong start also leaves a BAD_RS trace line, even where
// the error code names the field more exactly; a wrong end leaves none.
TEST(PcPartitionTest, EntryTableOfCases) {
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  struct Case {
    const char* Name;
    uint32_t LastCylinder;
    pc_partition_entry E;
    uint32_t Status;  // asked
    uint32_t Error, StatusOut, Kind;
    const char* Trace;  // the BAD_RS line expected, or ""
  } cases[] = {
      // LBA 2048 is 0/32/33 on 255 x 63; its last sector 22527 is 1/102/37.
      {"consistent", 2610, Entry(0, 0, 32, 33, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_NOERR, STATUS_PRIM, 0, ""},
      {"bootable", 2610, Entry(0x80, 0, 32, 33, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_NOERR, STATUS_PRIM_BOOT, 0, ""},
      {"bootable extended", 2610, Entry(0x80, 0, 32, 33, 0x05, 1, 102, 37, 2048, 20480), 1, BAD_NOERR, STATUS_EXT,
       kKindExtended, ""},
      {"status kept", 2610, Entry(0x80, 0, 32, 33, 0x0C, 1, 102, 37, 2048, 20480), STATUS_LOG, BAD_NOERR, STATUS_LOG, 0,
       ""},
      {"start sector 0 before a bad head", 2610, Entry(0, 0, 255, 0, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_SS,
       STATUS_PRIM, 0, "BAD_RS"},
      {"end sector 0", 2610, Entry(0, 0, 32, 33, 0x0C, 1, 102, 0, 2048, 20480), 1, BAD_ES, STATUS_PRIM, 0, ""},
      {"start head", 2610, Entry(0, 0, 255, 33, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_SH, STATUS_PRIM, 0, "BAD_RS"},
      {"end head", 2610, Entry(0, 0, 32, 33, 0x0C, 1, 255, 37, 2048, 20480), 1, BAD_EH, STATUS_PRIM, 0, ""},
      {"start cylinder", 1, Entry(0, 2, 32, 33, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_SC, STATUS_PRIM, 0, "BAD_RS"},
      {"end cylinder", 0, Entry(0, 0, 32, 33, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_EC, STATUS_PRIM, 0, ""},
      {"relative sector", 2610, Entry(0, 0, 32, 34, 0x0C, 1, 102, 37, 2048, 20480), 1, BAD_RS, STATUS_PRIM, 0,
       "BAD_RS LBA=2048 2049\n"},
      {"sector count", 2610, Entry(0, 0, 32, 33, 0x0C, 1, 102, 36, 2048, 20480), 1, BAD_SCOUNT, STATUS_PRIM, 0, ""},
      // Beyond sector 16,450,559 (cylinder 1024): 1023/254/63 stands for any position.
      {"beyond 1024 cylinders", 2610, Entry(0, 1023, 254, 63, 0x83, 1023, 254, 63, 17000000, 2000000), 1, BAD_NOERR,
       STATUS_PRIM, 0, ""},
      // Sector 17,000,000 is 1058/51/18: its cylinder modulo 1024 is 34.
      {"cylinder modulo 1024", 2610, Entry(0, 34, 51, 18, 0x83, 1023, 254, 63, 17000000, 2000000), 1, BAD_NOERR,
       STATUS_PRIM, 0, ""},
      {"wrong cylinder beyond 1024", 2610, Entry(0, 500, 51, 18, 0x83, 1023, 254, 63, 17000000, 2000000), 1, BAD_RS,
       STATUS_PRIM, 0, "BAD_RS LBA=17000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The geometry belongs to the case: with last cylinder 0, the good entry's end in cylinder 1
    // is already outside the disk.
    disk_record d = Disk(c.LastCylinder);
    partition_record* p = alloc_partition(&i386_arch);
    strcpy(p->info, "left over");
    // The log grows across the cases, so its text before the call is the mark from which this
    // case's own lines are cut.
    const std::string before = trace.Text();
    // The answer is 0 for faulty entries too; the fault is found in errcode alone.
    EXPECT_EQ(i386_entry2partition(0, &d, 0, p, &c.E, c.Status, 1, 0, 0), 0);
    const std::string lines = trace.Text().substr(before.size());
    EXPECT_EQ(p->errcode, c.Error) << errmsg_i386_entry2partition(p->errcode);
    EXPECT_EQ(p->status, c.StatusOut);
    EXPECT_EQ(p->kind, c.Kind);
    // Offset and size follow the entry's LBA fields even when its CHS fields are wrong, so they
    // are checked in the faulty cases as well.
    EXPECT_EQ(p->part_offset, uint64_t(entry_start_sector(&c.E)) * 512);
    EXPECT_EQ(p->part_size, uint64_t(entry_sector_count(&c.E)) * 512);
    EXPECT_EQ(p->part_type_i386, c.E.sys_ind);
    EXPECT_EQ(p->order, 1u);
    EXPECT_EQ(p->arch, &i386_arch);
    EXPECT_STREQ(p->info, "") << "the record is reset first";
    EXPECT_EQ(Count(lines, "BAD_RS"), *c.Trace ? 1u : 0u) << lines;
    if (*c.Trace) EXPECT_NE(lines.find(c.Trace), std::string::npos) << lines;
    delete p;
  }
  EXPECT_STREQ(errmsg_i386_entry2partition(BAD_RS), "\nBad relative sector.");
  EXPECT_STREQ(errmsg_i386_entry2partition(BAD_SCOUNT), "\nBad sector count.");
  // An unknown code gives an empty text and a trace line, which the next check looks for while the
  // log is still open.
  EXPECT_STREQ(errmsg_i386_entry2partition(42), "");
  EXPECT_NE(trace.Text().find("errmsg_i386_entry2partition: unhandled error\n"), std::string::npos);
}

// Heads and cylinders count from 0, sectors from 1. Sector 17,000,000 is 1058 x 16065 + 51 x 63 +
// 17, hence 1058/51/18.
TEST(PcPartitionTest, OffsetsAndChs) {
  disk_record d = Disk(2610);
  const struct {
    uint64_t Offset;
    uint32_t C, H, S;
  } cases[] = {{0, 0, 0, 1}, {511, 0, 0, 1}, {512, 0, 0, 2}, {62 * 512, 0, 0, 63}, {63 * 512, 0, 1, 1},
               {16065ull * 512, 1, 0, 1}, {17000000ull * 512, 1058, 51, 18}};
  for (const auto& c : cases) {
    chs_t chs;
    offset_to_chs(&d, c.Offset, &chs);
    EXPECT_EQ(chs.cylinder, c.C) << c.Offset;
    EXPECT_EQ(chs.head, c.H) << c.Offset;
    EXPECT_EQ(chs.sector, c.S) << c.Offset;
    EXPECT_EQ(chs_cylinder_of_offset(&d, c.Offset), c.C);
    EXPECT_EQ(chs_head_of_offset(&d, c.Offset), c.H);
    EXPECT_EQ(chs_sector_of_offset(&d, c.Offset), c.S);
    // The way back drops the position inside the sector: offset 511 becomes 0/0/1 and returns as
    // 0.
    EXPECT_EQ(offset_of_chs(&d, &chs), c.Offset / 512 * 512);
    EXPECT_EQ(lba_of_chs(&d, c.C, c.H, c.S), c.Offset / 512);
  }
}

TEST(PcPartitionTest, CheckStepAndDisplayLine) {
  TraceCapture trace;
  ASSERT_TRUE(trace.Open());
  disk_record d = Disk(2610);
  partition_record p;
  for (uint32_t type : {0x01u, 0x0Cu, 0x83u, 0xEBu}) {
    p.part_type_i386 = type;
    EXPECT_EQ(check_part_i386(0, &d, 0, &p, 0), 1) << type;
  }
  for (uint32_t type : {0x07u, 0x05u, 0xFDu, 0x42u}) {
    p.part_type_i386 = type;
    EXPECT_EQ(check_part_i386(0, &d, 0, &p, 0), 0) << type;
  }
  // Of the four types answered with 0, only 0x42 is logged as having no test.
  EXPECT_EQ(Count(trace.Text(), "no test"), 1u);
  EXPECT_NE(trace.Text().find("check_part_i386 255 type 42: no test\n"), std::string::npos);

  const pc_partition_entry e = Entry(0x80, 0, 32, 33, 0x0C, 1, 102, 37, 2048, 20480);
  i386_entry2partition(0, &d, 0, &p, &e, STATUS_PRIM, 1, 0, 0);
  char line[200];
  // Mode 3 puts the order number and the boot mark in front; mode 0 further down leaves both out.
  aff_part_aux(line, 3, &d, &p);
  EXPECT_STREQ(line, " 1 * FAT32 LBA                0  32 33     1 102 37      20480");
  // Type 0x08 has no name, so the line falls back to the hexadecimal number, while the file system
  // name is added in brackets.
  p.part_type_i386 = 0x08;
  strcpy(p.fsname, "FAT32");
  aff_part_aux(line, 0, &d, &p);
  EXPECT_STREQ(line, " Sys=08                   0  32 33     1 102 37      20480 [FAT32]");
  strcpy(p.info, "found");
  log_partition(0, &d, &p);
  // The log adds a second line with the info text and the size in both units: 20480 sectors are
  // 10,485,760 bytes, cut to 10 MB and exactly 10 MiB.
  EXPECT_NE(trace.Text().find(std::string(" 1 * Sys=08") + "                   0  32 33     1 102 37      20480 [FAT32]\n"
                              "     found, 10 MB / 10 MiB\n"),
            std::string::npos)
      << trace.Text();
}

// Tables written by sfdisk decode without a single error: primaries, a logical partition in its extended
// boot record, and partitions past cylinder 1024 whose CHS fields sfdisk fills with 1023/254/63.
TEST(PcPartitionTest, SfdiskTablesDecodeCleanly) {
  struct Part {
    uint64_t Base;  // byte offset of the table's sector
    int Slot;
    // The decoder is asked for STATUS_PRIM each time; the boot flag or the container type turns
    // that into the other values expected here.
    uint32_t Status, Type;
    uint64_t Start, Size;  // sectors from the disk's start
  };
  struct Case {
    std::string Recipe;
    // Sets the last cylinder expected below: 64 MiB holds 8 full cylinders, so the partial one is
    // number 8; 10240 MiB gives 1305, well past 1024.
    unsigned SizeMiB;
    std::vector<Part> Parts;
  } cases[] = {
      {kFourPartitionRecipe,
       64,
       {{0, 0, STATUS_PRIM_BOOT, 0x06, 2048, 20480},
        {0, 1, STATUS_PRIM, 0x07, 22528, 20480},
        {0, 2, STATUS_EXT, 0x05, 43008, 131072 - 43008},
        {43008 * 512ull, 0, STATUS_PRIM, 0x0B, 45056, 8192}}},
      {"label: dos\nstart=2048, size=16000000, type=c\nstart=17000000, size=2000000, type=83\n",
       10240,
       {{0, 0, STATUS_PRIM, 0x0C, 2048, 16000000}, {0, 1, STATUS_PRIM, 0x83, 17000000, 2000000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SizeMiB);
    std::string why;
    const fs::path image = SfdiskImage(c.Recipe, c.SizeMiB, &why);
    KW_REQUIRE_BUILT(image);
    disk_record* d = FileTestAvailability(0, image.c_str(), 0, &i386_arch, 0);
    ASSERT_NE(d, nullptr);
    // The last, partial cylinder counts: the extended partition ends in it.
    EXPECT_EQ(d->last_cylinder, uint32_t(uint64_t(c.SizeMiB) * 1024 * 1024 / (255 * 63 * 512)));
    for (const Part& part : c.Parts) {
      uint8_t sector[512];
      ASSERT_EQ(d->pread(0, d, 512, sector, part.Base), 0);
      pc_partition_entry e;
      // The four 16-byte entries start at byte 446, so slot 1 is at 462. Copying avoids reading a
      // structure at an unaligned address.
      memcpy(&e, sector + 446 + 16 * part.Slot, 16);
      partition_record p;
      // An entry's start counts from the sector that holds its table, so the base is passed along:
      // the logical partition stores 2048, and 43008 + 2048 gives 45056.
      i386_entry2partition(0, d, part.Base, &p, &e, STATUS_PRIM, uint32_t(part.Slot + 1), 0, 0);
      SCOPED_TRACE(part.Start);
      EXPECT_EQ(p.errcode, BAD_NOERR) << errmsg_i386_entry2partition(p.errcode);
      EXPECT_EQ(p.status, part.Status);
      EXPECT_EQ(p.part_type_i386, part.Type);
      EXPECT_EQ(p.part_offset, part.Start * 512);
      EXPECT_EQ(p.part_size, part.Size * 512);
    }
    free_disk(0, d);
  }
}

TEST(PartitionTypesTest, Names) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x00, "No partition"}, {0x08, nullptr},     {0xAF, "HFS"},    {0xEE, "EFI GPT"},
      {0x07, "HPFS - NTFS"},  {0x68, "Novell"},    {0xF4, "SpeedStor"}, {0xFF, "Xenix bad block"},
      {0x13, nullptr},        {0xFC, nullptr},     {0x100, nullptr},
  };
  for (const auto& [type, name] : cases) {
    const char* got = lookup_i386_type_name(type);
    // A null answer is the rule for types without a name, including 0x100, which must not wrap
    // round to type 0.
    if (name == nullptr)
      EXPECT_EQ(got, nullptr) << type;
    else
      EXPECT_STREQ(got, name) << type;
  }
}
