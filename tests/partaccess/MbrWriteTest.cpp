// Boot-code templates, the master boot record compiled from them and written only after a verified
// undo file, loading backups as images, and the listing of partition-table entries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "RecoveryImages.h"
#include "partaccess/BootRecord.h"
#include "partaccess/DriveAccess.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/datapreventer.h"

using namespace kw::tessivar;

namespace {

// Fills the file with a pattern of period 7, A0 to A6. Since 512 leaves a remainder of 1 when
// divided by 7, each sector starts one step later than the one before it, so neighbouring sectors
// differ. An existing file of that name is overwritten.
pa2::fs::path WriteTemplate(const std::string& sName, size_t n) {
  const auto p = pa2::ScratchDir() / sName;
  std::vector<uint8_t> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = uint8_t(0xA0 + i % 7);
  // Sizes such as 100, 509 and 0 get no signature, and the check keeps the two writes inside the
  // vector.
  if (n >= 512) {
    t[510] = 0x55;
    t[511] = 0xAA;
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller can open the path.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), std::streamsize(n));
  return p;
}

// The drive table holds one row: the image file.
void UseImageAsDrive(const pa2::fs::path& img) {
  // With the table emptied first, the image lands in row 0, the row the tests pass to OpenRowDrive
  // and SaveBackupToPlace.
  ClearDriveTable();
  tag_localdriveinfo row;
  row.iObjectType = 1;
  std::snprintf(row.oIntName, sizeof row.oIntName, "%s", img.c_str());
  std::snprintf(row.oExtName, sizeof row.oExtName, "Image drive");
  row.iLength = pa2::fs::file_size(img);
  // A fatal assertion in a helper leaves only the helper. The calling test goes on and fails
  // later, when it opens row 0.
  ASSERT_TRUE(AddObjectInfo(row));
}

// Keeps the partition lines and the disk identifier as sfdisk reads them, independently of the
// code under test. Errors are discarded, so a failed sfdisk yields an empty string and a caller
// must check for that before comparing two results.
std::string SfdiskTable(const pa2::fs::path& img) {
  // The table lines without the device name, which differs between copies.
  return pa2::ShOut("sfdisk -d '" + img.string() + "' 2>/dev/null | grep -E 'start=|label-id' | sed 's/^[^:]*://'");
}

// The extended partition covers sectors 10240 to 40959 and holds the logical ones at 12288 and
// 22528. With the primaries at 2048 and 40960 that makes four partitions besides the container.
const char* kExtendedLayout =
    "label: dos\nstart=2048, size=8192, type=6\nstart=10240, size=30720, type=5\n"
    "start=12288, size=8192, type=b\nstart=22528, size=8192, type=83\nstart=40960, size=8192, type=7\n";

}  // namespace

// The loaded template is state shared through BootTemplateSize, so the order counts: the refusals
// are checked against the 8192-byte template loaded just before them.
TEST(BootRecord, TemplatesMustBeWholeSectors) {
  std::string msg;
  ASSERT_TRUE(LoadBootTemplate(WriteTemplate("t512.bin", 512).string(), msg));
  EXPECT_EQ(BootTemplateSize(), 512u);
  ASSERT_TRUE(LoadBootTemplate(WriteTemplate("t8192.bin", 8192).string(), msg));
  EXPECT_EQ(BootTemplateSize() / 512, 16u);
  // 1000 is more than one sector but not a multiple of 512, while 0 is a multiple and must still
  // be refused.
  for (size_t n : {1000u, 100u, 509u, 0u}) {
    EXPECT_FALSE(LoadBootTemplate(WriteTemplate("bad" + std::to_string(n) + ".bin", n).string(), msg)) << n;
    EXPECT_EQ(msg, "Wrong boot template: its size must be a whole number of 512-byte sectors");
    EXPECT_EQ(BootTemplateSize(), 8192u);  // the previous template stays
  }
  EXPECT_FALSE(LoadBootTemplate((pa2::ScratchDir() / "missing.bin").string(), msg));
  EXPECT_EQ(msg, "Can't read the boot template");
}

// Takes one image through the whole sequence: load a template, read the drive's record, compile,
// back up, write, undo. Each refused write in between must leave the disk as it was, and the last
// comparison covers the entire image.
TEST(BootRecord, WriteOnlyAfterAVerifiedUndoFileAndUndoRestoresExactly) {
  const auto img = pa2::CopyOf(pa2::Disk("mbr", 65536, kExtendedLayout, {}), "mbr.img");
  const auto original = pa2::ScratchDir() / "mbr-original.img";
  // This second copy is never written and serves as the reference for cmp. Overwriting lets the
  // test run again in the same scratch directory.
  pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
  const std::string sBefore = SfdiskTable(img);
  // Two failed sfdisk runs would both give an empty string and make the later comparison pass
  // without proof.
  ASSERT_FALSE(sBefore.empty());
  UseImageAsDrive(img);
  // The verified backup is remembered outside this test, so one left by an earlier test has to go
  // before the no-backup refusal can be checked.
  ForgetVerifiedBackup();
  std::string why, msg;
  // 4096 bytes are 8 sectors, which sets the number of sectors a backup must cover below.
  auto tmpl = WriteTemplate("t4k.bin", 4096);
  ASSERT_TRUE(LoadBootTemplate(tmpl.string(), msg));
  {
    auto d = OpenRowDrive(0, false, why);
    ASSERT_TRUE(d) << why;
    ASSERT_TRUE(ReadBootRecordFrom(*d, msg)) << msg;
  }
  ASSERT_TRUE(CompileBootImage(1));
  EXPECT_FALSE(CompileBootImage(3));
  // Compiled again after the refused mode, so the checks below look at the result of a successful
  // call.
  ASSERT_TRUE(CompileBootImage(1));
  // The expected bytes are read straight from the two files, not through the code under test.
  const auto oTemplate = pa2::ReadAt(tmpl, 0, 4096);
  const auto oSector0 = pa2::ReadAt(img, 0, 512);
  const auto& oImage = BootImage();
  ASSERT_EQ(oImage.size(), 4096u);
  // The first 440 bytes are boot code and come from the template. The next 70, up to offset 509,
  // are the disk signature with its two following bytes (6) and four table entries of 16 bytes
  // (64).
  EXPECT_EQ(0, std::memcmp(oImage.data(), oTemplate.data(), 440));
  // The disk signature and the table are the drive's.
  EXPECT_EQ(0, std::memcmp(oImage.data() + 440, oSector0.data() + 440, 70));
  // From offset 510 on, the template supplies the 55 AA signature and sectors 1 to 7, 3586 bytes
  // in all.
  EXPECT_EQ(0, std::memcmp(oImage.data() + 510, oTemplate.data() + 510, 4096 - 510));

  {
    auto w = OpenRowDrive(0, true, why);
    ASSERT_TRUE(w) << why;
    // No backup yet: nothing is written.
    EXPECT_FALSE(WriteBootImage(*w, 0, msg));
    EXPECT_EQ(msg, "No verified backup of the Boot Record. The MBR isn't updated.");
    EXPECT_EQ(pa2::Sh("cmp -s '" + img.string() + "' '" + original.string() + "'"), 0);
    // A backup of too few sectors, or of another drive, does not count either.
    const auto folder = pa2::ScratchDir() / "mbr-undo";
    // Undo files of an earlier run would otherwise show up in the list that is searched further
    // down.
    pa2::fs::remove_all(folder);
    pa2::fs::create_directories(folder);
    // Four sectors from sector 0 cover only half of the 8-sector image.
    ASSERT_EQ(SaveBackupToPlace(*w, 0, 0, 4, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1);
    EXPECT_FALSE(WriteBootImage(*w, 0, msg));
    // The range is right and the bytes come from the same open drive, but the backup is recorded
    // for drive 1 while the write names drive 0.
    ASSERT_EQ(SaveBackupToPlace(*w, 1, 0, 8, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1);
    EXPECT_FALSE(WriteBootImage(*w, 0, msg));
    // The right backup, but the disk changed after it: refused.
    ASSERT_EQ(SaveBackupToPlace(*w, 0, 0, 8, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1);
    uint8_t b = 0x77;
    // Byte 2560 lies in sector 5, within the 8 sectors backed up. It is changed in the file
    // directly, behind the open drive.
    pa2::WriteAt(img, 5 * 512, &b, 1);
    EXPECT_FALSE(WriteBootImage(*w, 0, msg));
    EXPECT_EQ(msg, "The Boot Record changed since its backup. The MBR isn't updated.");
    auto orig5 = pa2::ReadAt(original, 5 * 512, 1);
    // With the original byte back, the disk equals its backup again, so the same backup can serve
    // the write below.
    pa2::WriteAt(img, 5 * 512, orig5.data(), 1);
    // Now the write goes through; the same write again changes nothing and is no error.
    ASSERT_TRUE(WriteBootImage(*w, 0, msg)) << msg;
    // By now the disk no longer equals its backup. It already holds the image, and that is enough
    // for success.
    EXPECT_TRUE(WriteBootImage(*w, 0, msg)) << msg;
  }
  // sfdisk sees the same table; the boot code and the sectors after it are the template's.
  EXPECT_EQ(SfdiskTable(img), sBefore);
  EXPECT_EQ(pa2::ReadAt(img, 0, 440), std::vector<uint8_t>(oTemplate.begin(), oTemplate.begin() + 440));
  // Sectors 1 to 7 lie in the gap before the first partition at 2048, so replacing them touches no
  // partition data.
  EXPECT_EQ(pa2::ReadAt(img, 512, 4096 - 512), std::vector<uint8_t>(oTemplate.begin() + 512, oTemplate.end()));
  // The undo file brings every byte back.
  InitUndoFilesList(1, (pa2::ScratchDir() / "mbr-undo").c_str(), nullptr, nullptr);
  // UINT32_MAX stands for not found and is ruled out before the index is used.
  uint32_t idx = UINT32_MAX;
  for (uint32_t i = 0; i < UndoFileNames().size(); ++i) {
    TUndoInfo info;
    ASSERT_TRUE(DescribeUndoFile(i, info, msg));
    // The folder holds three undo files and two of them cover 8 sectors, so the count alone is
    // ambiguous. The name of the last verified backup picks the one saved for drive 0.
    if (info.sCount == "8" && UndoFileNames()[i] == pa2::fs::path(LastVerifiedBackup().sFile).filename().string()) idx = i;
  }
  ASSERT_NE(idx, UINT32_MAX);
  {
    // The block closes the drive before cmp reads the image.
    auto w = OpenRowDrive(0, true, why);
    ASSERT_EQ(ApplyUndoFile(idx, w.get(), msg), 1) << msg;
  }
  EXPECT_EQ(pa2::Sh("cmp '" + img.string() + "' '" + original.string() + "'"), 0);
  ClearDriveTable();
}

TEST(BootRecord, TableOfTheSearchIsWrittenAfterItsBackup) {
  // The table of a disk is zeroed; the search finds its partitions and the compiled record restores them.
  const auto source = pa2::Disk("layoutB", 120000,
                                "label: dos\nstart=2048, size=32768, type=7\nstart=34816, size=16384, type=83\n"
                                "start=51200, size=65536, type=e\n",
                                {{"ntfs", 2048, 32768}, {"ext2", 34816, 16384}, {"fat16", 51200, 65536}});
  // Taken from the untouched source, because the copy loses its table below.
  const auto oExpected = pa2::SfdiskEntries(source);
  const auto img = pa2::CopyOf(source, "search-mbr.img");
  pa2::ZeroSectorZero(img);
  UseImageAsDrive(img);
  std::string why, msg;
  auto d = OpenRowDrive(0, true, why);
  ASSERT_TRUE(d) << why;
  TScanThreadParams p{};
  p.iPrecigionType = 3;
  TSearchOptions o;
  // No pause between the stages of the search, so the test does not wait.
  o.iStagePauseMs = 0;
  RunPartitionSearch(&p, d.get(), o);
  // Must be exact, since the compiled table is built from these results.
  ASSERT_EQ(p.iFoundItems, 3u);
  ASSERT_TRUE(LoadBootTemplate(WriteTemplate("t512b.bin", 512).string(), msg));
  // Sector 0 is all zeros at this point, so the entries compiled with mode 2 can come only from
  // the search.
  ASSERT_TRUE(ReadBootRecordFrom(*d, msg));
  ASSERT_TRUE(CompileBootImage(2));
  const auto folder = pa2::ScratchDir() / "search-undo";
  pa2::fs::create_directories(folder);
  // The template is 512 bytes, so one sector covers the whole image. What gets saved is the zeroed
  // sector.
  ASSERT_EQ(SaveBackupToPlace(*d, 0, 0, 1, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1) << msg;
  ASSERT_TRUE(WriteBootImage(*d, 0, msg)) << msg;
  d.reset();
  const auto oAfter = pa2::SfdiskEntries(img);
  // Equal sizes are asserted first because the loop indexes both lists with the same i.
  ASSERT_EQ(oAfter.size(), oExpected.size());
  for (size_t i = 0; i < oAfter.size(); ++i) {
    EXPECT_EQ(oAfter[i].iStart, oExpected[i].iStart);
    EXPECT_EQ(oAfter[i].iSize, oExpected[i].iSize);
    EXPECT_EQ(oAfter[i].iType, oExpected[i].iType);
  }
  ClearDriveTable();
}

TEST(BootRecord, BackupFilesLoadOnlyWhenIntactAndOfTheFirstSectors) {
  const auto img = pa2::CopyOf(pa2::Disk("mbr", 65536, kExtendedLayout, {}), "load.img");
  pa2::TFileDrive d(img);
  const auto folder = pa2::ScratchDir() / "load-undo";
  pa2::fs::remove_all(folder);
  pa2::fs::create_directories(folder);
  std::string msg;
  // An intact backup, but of sector 100, so it must be refused for its position alone.
  ASSERT_EQ(SaveBackupToPlace(d, 0, 100, 1, folder.c_str(), "Backup of FAT Boot Block", 1, "", "", msg), 1);
  // Copied now because the next save replaces the last verified backup.
  const std::string sOther = LastVerifiedBackup().sFile;
  ASSERT_EQ(SaveBackupToPlace(d, 0, 0, 1, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1);
  const std::string sFirst = LastVerifiedBackup().sFile;
  EXPECT_FALSE(LoadBackupImage(sOther, msg));
  EXPECT_EQ(msg, "The Backup file doesn't hold the first sectors of a drive");
  // A one-sector undo file is 1024 bytes long: a 512-byte header, then the data.
  auto bytes = pa2::ReadAt(sFirst, 0, 1024);
  ASSERT_TRUE(LoadBackupImage(sFirst, msg));
  EXPECT_EQ(msg, "Done");
  // The loaded image is the saved data without the header.
  EXPECT_EQ(BootImage(), std::vector<uint8_t>(bytes.begin() + 512, bytes.end()));
  const auto bad = pa2::ScratchDir() / "bad.undo";
  // Byte 700 is byte 188 of the data. The header keeps its old checksum, which no longer fits.
  bytes[700] ^= 1;
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 1024);
  EXPECT_FALSE(LoadBackupImage(bad.string(), msg));
  EXPECT_EQ(msg, "The content of Undo file was modified");
  // Only the header is left, so the file is too short for the sector it declares and gets a
  // different message from changed data.
  std::ofstream(bad, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), 512);
  EXPECT_FALSE(LoadBackupImage(bad.string(), msg));
  EXPECT_EQ(msg, "The content of Backup file is wrong");
  EXPECT_FALSE(LoadBackupImage((folder / "none.undo").string(), msg));
  EXPECT_EQ(msg, "Can't open the Backup file");
}

// Compares the list with sfdisk's own reading, then alters single table bytes in copies to check
// how the chain of logical tables is followed.
TEST(BootRecord, PartitionsListGivesLogicalPartitionsAtTheirDiskSectors) {
  const auto img = pa2::Disk("mbr", 65536, kExtendedLayout, {});
  pa2::TFileDrive d(img);
  TPartitionsList l;
  ASSERT_TRUE(ListPartitions(d, l));
  std::vector<std::tuple<unsigned, uint32_t, uint32_t>> got, want;
  for (int i = 0; i < 32; ++i)
    if (l.iIsDataValid[i]) got.emplace_back(l.iPartititionType[i], l.iStartOffset[i], l.iPartitionLength[i]);
  for (const auto& e : pa2::SfdiskEntries(img))
    if (e.iType != 5) want.emplace_back(e.iType, uint32_t(e.iStart), uint32_t(e.iSize));
  // Sorting both sides by start sector keeps the comparison free of the order in which each reader
  // lists its entries.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return std::get<1>(a) < std::get<1>(b); });
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return std::get<1>(a) < std::get<1>(b); });
  // A logical entry stores its start relative to its own table. The second one holds 2048 in the
  // table at sector 20480 and must be listed at 22528.
  EXPECT_EQ(got, want);
  EXPECT_EQ(FoundPartitionsList().size(), want.size());

  // A chain whose last link points back at an earlier table ends instead of looping.
  const auto loop = pa2::CopyOf(img, "ebr-loop.img");
  auto ebr2 = pa2::ReadAt(loop, 20480ull * 512, 512);  // the second logical table
  // Entry 2 of the second table: a link back to the extended start (relative 0 is the first table).
  const uint8_t link[16] = {0, 1, 1, 0, 5, 1, 1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0};
  // Offset 462 is 446 plus one 16-byte entry, the slot that links to the next logical table.
  std::memcpy(ebr2.data() + 462, link, 16);
  pa2::WriteAt(loop, 20480ull * 512, ebr2.data(), 512);
  pa2::TFileDrive dl(loop);
  ASSERT_TRUE(ListPartitions(dl, l));
  int n = 0;
  for (int i = 0; i < 32; ++i) n += l.iIsDataValid[i];
  // Two primaries and two logical partitions, each counted once. Following the link again would
  // add repeats.
  EXPECT_EQ(n, 4);

  // A type 0x0F extended entry is listed like a primary partition and not followed.
  const auto f = pa2::CopyOf(img, "ebr-0f.img");
  auto mbr = pa2::ReadAt(f, 0, 512);
  // Offset 466 is the type byte of the second entry, the extended one.
  mbr[446 + 16 + 4] = 0x0F;
  pa2::WriteAt(f, 0, mbr.data(), 512);
  pa2::TFileDrive df(f);
  ASSERT_TRUE(ListPartitions(df, l));
  n = 0;
  for (int i = 0; i < 32; ++i) n += l.iIsDataValid[i];
  // Only the three entries of the first table remain. The list object is reused, so this also
  // needs the flags of the earlier four partitions to be cleared.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(l.iPartititionType[1], 0x0F);
}

// The backup is made once and then spoiled on disk in several ways. WriteBootImage has to notice
// from the file itself, since what it remembers about the backup stays the same.
TEST(BootRecord, WriteReadsTheUndoFileBackJustBeforeWriting) {
  const auto img = pa2::CopyOf(pa2::Disk("mbr", 65536, kExtendedLayout, {}), "mbr-readback.img");
  const auto original = pa2::ScratchDir() / "mbr-readback-original.img";
  pa2::fs::copy_file(img, original, pa2::fs::copy_options::overwrite_existing);
  UseImageAsDrive(img);
  std::string why, msg;
  ASSERT_TRUE(LoadBootTemplate(WriteTemplate("t-readback.bin", 1024).string(), msg)) << msg;
  auto w = OpenRowDrive(0, true, why);
  ASSERT_TRUE(w) << why;
  ASSERT_TRUE(ReadBootRecordFrom(*w, msg)) << msg;
  ASSERT_TRUE(CompileBootImage(1));
  const auto folder = pa2::ScratchDir() / "mbr-readback-undo";
  pa2::fs::remove_all(folder);
  pa2::fs::create_directories(folder);
  ASSERT_EQ(SaveBackupToPlace(*w, 0, 0, 2, folder.c_str(), "Backup of Boot Block with MBR", 1, "", "", msg), 1) << msg;
  const pa2::fs::path undo = LastVerifiedBackup().sFile;
  // Header plus two sectors of data, matching the 1024-byte template. These bytes are the base for
  // every spoiled file and for the final restore.
  const auto saved = pa2::ReadAt(undo, 0, 3 * 512);
  ASSERT_EQ(saved.size(), 3u * 512);

  // The same file rewritten with CRCs that match: its data, its drive text or its range changed.
  auto forged = [&](const std::function<void(std::vector<uint8_t>&, std::string&, uint64_t&)>& change) {
    std::vector<uint8_t> data(saved.begin() + 512, saved.end());
    std::string text = UndoDriveText(saved.data());
    uint64_t start = 0;
    change(data, text, start);
    std::vector<uint8_t> f(512 + data.size());
    std::memcpy(f.data() + 512, data.data(), data.size());
    // The header is written after the data is in place, because it is computed from the bytes
    // behind it. The result is consistent in itself and gets past the checksum test.
    WriteUndoHeader(start, data.size() / 512, "Backup of Boot Block with MBR", text.c_str(), f.data() + 512,
                    1700000000, f.data());
    return f;
  };
  const struct {
    const char* Name;
    std::function<void()> Spoil;
    const char* Message;
  } cases[] = {
      {"removed", [&] { pa2::fs::remove(undo); },
       "The backup of the Boot Record cannot be read back (Cannot open the Undo file). The MBR isn't updated."},
      {"a byte changed", [&] { auto b = saved; b[700] ^= 1; kwtest::WriteFile(undo, b); },
       "The backup of the Boot Record cannot be read back (The content of Undo file was modified). The MBR isn't "
       "updated."},
      {"another drive's", [&] {
         // The image has 65,536 sectors, also 33.6 MB, so the size in this text is right and the
         // drive name is what differs.
         auto f = forged([](auto&, std::string& t, uint64_t&) { t = "Other drive, [33.6 MB]"; });
         kwtest::WriteFile(undo, f);
       },
       "The backup of the Boot Record no longer holds this drive's first sectors. The MBR isn't updated."},
      {"other sectors", [&] {
         auto f = forged([](auto&, std::string&, uint64_t& s) { s = 1; });
         kwtest::WriteFile(undo, f);
       },
       "The backup of the Boot Record no longer holds this drive's first sectors. The MBR isn't updated."},
      {"other data", [&] {
         // The data starts at sector 0, so this is the type byte of the first table entry: 06
         // becomes F9. The file is valid but disagrees with the disk.
         auto f = forged([](std::vector<uint8_t>& d, auto&, uint64_t&) { d[446 + 4] ^= 0xFF; });
         kwtest::WriteFile(undo, f);
       },
       "The Boot Record changed since its backup. The MBR isn't updated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removing a file that is already gone is no error, which matters for the first case and for
    // the round after it.
    pa2::fs::remove(undo);
    c.Spoil();
    EXPECT_FALSE(WriteBootImage(*w, 0, msg));
    EXPECT_EQ(msg, c.Message);
    EXPECT_EQ(pa2::Sh("cmp -s '" + img.string() + "' '" + original.string() + "'"), 0);
  }
  // The file as saved: the write goes through.
  kwtest::WriteFile(undo, saved);
  // The refusals did not cancel the backup. Once its file is restored, it counts again without a
  // new save.
  ASSERT_TRUE(WriteBootImage(*w, 0, msg)) << msg;
  // A nonzero result shows that the disk really changed, so the equal comparisons above were not
  // caused by a write that never happens.
  EXPECT_NE(pa2::Sh("cmp -s '" + img.string() + "' '" + original.string() + "'"), 0);
  w.reset();
  ClearDriveTable();
}
