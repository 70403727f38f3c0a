// The exports of the search, boot-record and undo work through the built library, on a loop device
// over an image whose table was zeroed: search, compile the found table, back up, write, undo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "RecoveryImages.h"
#include "PaTestUtil.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/TessivarExports.h"

namespace {

// Takes a disk whose partition table was wiped through the whole recovery, using the library's
// exports alone. One child process searches the disk, compiles the found table, backs up the boot
// record and writes the new one; a second child loads the library afresh and undoes the write.
// Only the image and the undo folder carry results from the first child to the second. The test
// program itself compares the image after each child, once through sfdisk and once byte by byte.
constexpr uint64_t kExportDiskSectors = 123457;

// Looks every 50 ms, so 120 seconds make 2400 tries. The search thread changes the flag meanwhile,
// hence the read through LoadField. On false the search may still be running.
bool WaitForEnd(TScanThreadParams& p, int iSeconds) {
  for (int i = 0; i < iSeconds * 20; ++i) {
    if (kw::tessivar::LoadField(p.bIsThreadActive) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(SearchExports, SearchCompileBackupWriteAndUndoOnALoopDevice) {
  // The partitions follow each other without a gap: 2048 + 32768 = 34816, and 34816 + 16384 =
  // 51200. The table types match the volumes placed there.
  const auto source = pa2::Disk("exports", kExportDiskSectors,
                                "label: dos\nstart=2048, size=32768, type=7\nstart=34816, size=16384, type=83\n"
                                "start=51200, size=65536, type=e\n",
                                {{"ntfs", 2048, 32768}, {"ext2", 34816, 16384}, {"fat16", 51200, 65536}});
  // Read from the cached source, because the working copy loses its table just below.
  const auto oExpected = pa2::SfdiskEntries(source);
  ASSERT_EQ(oExpected.size(), 3u);
  const auto img = pa2::CopyOf(source, "exports.img");
  pa2::ZeroSectorZero(img);
  const auto zeroed = pa2::ScratchDir() / "exports-zeroed.img";
  // Keeps the wiped state for the final comparison, so it must be copied before the library gets
  // to write.
  pa2::fs::copy_file(img, zeroed, pa2::fs::copy_options::overwrite_existing);
  patest::LoopDevice loop(img);
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();

  // The profile and a template beside the program that loads the library.
  patest::ProfileFolder profile;
  // The boot code name must be that of the template written next, and both must be in place before
  // the child loads the library.
  profile.WriteIni("[Profile]\nBackupType=1\n[Test System]\nStandard boot code=pa2-test-mbr.bin\n");
  const std::string code = profile.WriteTemplate("pa2-test-mbr.bin", '\xC3');
  const auto undoFolder = pa2::ScratchDir() / "exports-undo";
  // Emptied first, so the backup made below is the only undo file and has index 0.
  pa2::fs::remove_all(undoFolder);
  pa2::fs::create_directories(undoFolder);
  patest::TempDir state;

  // The body runs in a forked child: variables it changes keep their old values here, and only the
  // error text comes back. A failed PA_CHECK adds to that text and lets the body go on.
  const std::string err = patest::RunWithLibrary(state.Path(), [&](patest::Lib& lib, std::string& e) {
    const int32_t id = patest::InitAndFindLoopDrive(lib, loop, e);
    if (id < 0) return;
    PA_CHECK(e, LIBFN(lib, IsDriveSystemDrive)(id) == 0);

    // A search that is stopped: bounded wait, "Stopped".
    TScanThreadParams s{};
    s.iDriveId = uint32_t(id);
    s.iPrecigionType = 3;
    PA_CHECK(e, LIBFN(lib, StartScan)(&s) == 1);
    PA_CHECK(e, LIBFN(lib, TerminateScan)(&s) == 1);
    // Checked without waiting: the job must have ended by the time TerminateScan returns.
    PA_CHECK(e, s.bIsThreadActive == 0);
    PA_CHECK(e, std::string(s.oNotifyMsg) == "Stopped");

    // Search at the highest precision and wait for the job.
    TScanThreadParams p{};
    p.iDriveId = uint32_t(id);
    p.iPrecigionType = 3;
    PA_CHECK(e, LIBFN(lib, StartScan)(&p) == 1);
    PA_CHECK(e, p.hThread != nullptr);
    PA_CHECK(e, WaitForEnd(p, 120));
    PA_CHECK(e, p.iErrorCode == 0);
    PA_CHECK(e, p.iFoundItems == 3);
    PA_CHECK(e, std::string(p.oNotifyMsg) == "Found 3 partitions.");
    // A fresh structure, so the partitions can only come from what the library kept of the last
    // search.
    TScanThreadParams q{};
    q.iPartitionType = 2;
    PA_CHECK(e, LIBFN(lib, GetPartitionContent)(&q) == 1);
    for (int k = 0; k < 3; ++k) {
      PA_CHECK(e, q.oPartitionInfo.PartitionItem[k].iStartOffset == oExpected[k].iStart);
      PA_CHECK(e, q.oPartitionInfo.PartitionItem[k].iLength == oExpected[k].iSize);
    }

    char msg[256] = {};
    // Starting at -1 shows that the call really sets both values.
    int32_t iStart = -1, iCount = -1;
    PA_CHECK(e, LIBFN(lib, SelectBootId)(0, 0, &iStart, &iCount, msg, sizeof msg) == 1);
    PA_CHECK(e, iStart == 0 && iCount == 1);
    PA_CHECK(e, LIBFN(lib, SelectBootId)(0, 1, &iStart, &iCount, msg, sizeof msg) == 0);
    PA_CHECK(e, std::string(msg) == "Wrong boot type");
    // Selects the valid boot type again after the refused call, before the boot record is read,
    // compiled and written.
    PA_CHECK(e, LIBFN(lib, SelectBootId)(0, 0, &iStart, &iCount, msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, ReadBootRecord)(id, msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, CompileMbr)(2, msg, sizeof msg) == 1);
    // Without its undo file the write is refused.
    PA_CHECK(e, LIBFN(lib, WriteMbr)(id, msg, sizeof msg) == 0);
    PA_CHECK(e, std::string(msg) == "No verified backup of the Boot Record. The MBR isn't updated.");
    // The backup is the one step between the refused write and the accepted one. It covers the
    // range SelectBootId gave, sector 0 and a count of 1.
    PA_CHECK(e, LIBFN(lib, SaveBackupFile)(id, 0, uint64_t(iCount), undoFolder.c_str(),
                                                 "Backup of Boot Block with MBR", 1, "", "", msg, sizeof msg) == 1);
    PA_CHECK(e, LIBFN(lib, WriteMbr)(id, msg, sizeof msg) == 1);
    TPartitionsList l{};
    PA_CHECK(e, LIBFN(lib, GetPartitionsList)(id, &l) == 1);
    PA_CHECK(e, l.iIsDataValid[0] == 1 && l.iIsDataValid[2] == 1 && l.iIsDataValid[3] == 0);
    PA_CHECK(e, l.iStartOffset[1] == oExpected[1].iStart);
  });
  EXPECT_EQ(err, "");
  // sfdisk reads the table the search found.
  const auto oAfter = pa2::SfdiskEntries(img);
  ASSERT_EQ(oAfter.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(oAfter[i].iStart, oExpected[i].iStart);
    EXPECT_EQ(oAfter[i].iSize, oExpected[i].iSize);
    EXPECT_EQ(oAfter[i].iType, oExpected[i].iType);
  }

  // The undo file, listed, described and applied, brings the zeroed table back byte for byte.
  const std::string err2 = patest::RunWithLibrary(state.Path(), [&](patest::Lib& lib, std::string& e) {
    const int32_t id = patest::InitAndFindLoopDrive(lib, loop, e);
    if (id < 0) return;
    char name[64] = {};
    // Index 0 is the backup of the first child; index 1 must find nothing.
    PA_CHECK(e, LIBFN(lib, GetUndoFileName)(1, undoFolder.c_str(), "", "", 0, name, sizeof name) == 1);
    PA_CHECK(e, LIBFN(lib, GetUndoFileName)(1, undoFolder.c_str(), "", "", 1, name, sizeof name) == 0);
    char notify[128], date[64], drive[128], start[32], count[32], msg[256];
    PA_CHECK(e, LIBFN(lib, GetUndoFileInfo)(0, notify, sizeof notify, date, sizeof date, drive, sizeof drive,
                                                      start, sizeof start, count, sizeof count, msg, sizeof msg) == 1);
    PA_CHECK(e, std::string(notify) == "Backup of Boot Block with MBR");
    PA_CHECK(e, std::string(start) == "0" && std::string(count) == "1");
    // 123457 sectors are 63,209,984 bytes, shown in decimal megabytes.
    PA_CHECK(e, std::string(drive).find(", [63.2 MB]") != std::string::npos);
    PA_CHECK(e, LIBFN(lib, AplyUndoFile)(0, nullptr, nullptr, nullptr, 0, id, msg, sizeof msg) == 1);
    PA_CHECK(e, std::string(msg) == "The Undo operation is done.");
  });
  EXPECT_EQ(err2, "");
  // Covers the whole image, so a change left anywhere outside the boot record would show up too.
  EXPECT_EQ(pa2::Sh("cmp '" + img.string() + "' '" + zeroed.string() + "'"), 0);

}
