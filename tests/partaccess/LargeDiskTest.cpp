// A disk of more than 2^32 sectors: a sparse 3 TiB file on a loop device, partitioned by sgdisk, with an
// NTFS volume at 1 MiB and a FAT16 volume past sector 2^32. Reads, the search and undo files take the far
// partition at its own sectors, never at the low 32 bits of them (where the NTFS volume lies).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PaTestUtil.h"
#include "RecoveryImages.h"
#include "partaccess/BootRecord.h"
#include "partaccess/DriveAccess.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/SectorDrive.h"
#include "partaccess/TessivarExports.h"

using namespace kw::tessivar;

namespace {

constexpr uint64_t kDiskSectors = 3ull << 31;           // 3 TiB of 512-byte sectors
constexpr uint64_t kNearStart = 2048;                    // NTFS, 16 MiB
constexpr uint64_t kNearSectors = 32768;
constexpr uint64_t kFarStart = (1ull << 32) + 2048;      // FAT16, 32 MiB
constexpr uint64_t kFarSectors = 65536;

// The loop device's sectors, with the holes of its image read as the zeros they are without a read: the
// search visits every MiB of 3 TiB, and reading them all through the device would take minutes.
class THoleSkippingDrive : public ISectorDrive {
 public:
  THoleSkippingDrive(std::unique_ptr<ISectorDrive> pDevice, const pa2::fs::path& oImage) : m_pDevice(std::move(pDevice)) {
    const int fd = open(oImage.c_str(), O_RDONLY | O_CLOEXEC);
    for (off_t at = 0; fd >= 0;) {
      const off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      m_oData.emplace_back(uint64_t(data) / 512, (uint64_t(hole) + 511) / 512);
      at = hole;
    }
    if (fd >= 0) close(fd);
  }
  std::string DriveText() const override { return m_pDevice->DriveText(); }
  uint64_t SizeInSectors() const override { return m_pDevice->SizeInSectors(); }
  uint64_t LastHead() const override { return m_pDevice->LastHead(); }
  uint64_t SectorsPerTrack() const override { return m_pDevice->SectorsPerTrack(); }
  bool ReadSectors(uint64_t iStart, uint64_t iCount, uint8_t* pOut) override {
    for (const auto& [first, end] : m_oData)
      if (first < iStart + iCount && iStart < end) return m_pDevice->ReadSectors(iStart, iCount, pOut);
    if (iStart > SizeInSectors() || iCount > SizeInSectors() - iStart) return false;
    std::memset(pOut, 0, iCount * 512);
    return true;
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }
  size_t DataRuns() const { return m_oData.size(); }

 private:
  std::unique_ptr<ISectorDrive> m_pDevice;
  std::vector<std::pair<uint64_t, uint64_t>> m_oData;  // [first, end) sectors that hold data
};

// iCount sectors of the device from iStart, as dd reads them.
std::string DdSectors(const std::string& sDevice, uint64_t iStart, uint64_t iCount) {
  const pa2::fs::path out = pa2::ScratchDir() / "dd.bin";
  const int r = pa2::Sh("dd if=" + sDevice + " of='" + out.string() + "' bs=512 skip=" + std::to_string(iStart) +
                        " count=" + std::to_string(iCount) + " status=none");
  return r == 0 ? patest::ReadFile(out) : std::string("dd failed");
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Start and length of each GPT partition as The Sleuth Kit's mmls lists them.
std::vector<std::pair<uint64_t, uint64_t>> MmlsPartitions(const pa2::fs::path& oImage) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::istringstream lines(pa2::ShOut("mmls -t gpt '" + oImage.string() + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string slot, kind;
    uint64_t start = 0, end = 0, length = 0;
    if (f >> slot >> kind >> start >> end >> length && kind.find_first_not_of("0123456789") == std::string::npos)
      out.emplace_back(start, length);
  }
  return out;
}

class LargeDiskAccess : public testing::Test {
 protected:
  void SetUp() override {
    KW_REQUIRE(kwtest::MissingRoot());
    KW_REQUIRE_TOOLS("sgdisk", "mkfs.fat", "mkntfs", "losetup", "partx", "mmls", "dd");
    image = dir.Path() / "disk3t.img";
    const std::string q = "'" + image.string() + "'";
    // The file system must hold a 3 TiB file; a sparse one costs only what is written.
    ASSERT_EQ(pa2::Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + q), 0)
        << "the scratch file system holds no 3 TiB file";
    ASSERT_EQ(pa2::Sh("sgdisk -o -n 1:" + std::to_string(kNearStart) + ":+" + std::to_string(kNearSectors) +
                      " -t 1:0700 -n 2:" + std::to_string(kFarStart) + ":+" + std::to_string(kFarSectors) +
                      " -t 2:0700 " + q + " >/dev/null"),
              0);
    const std::pair<pa2::fs::path, uint64_t> volumes[] = {{pa2::Volume("ntfs", kNearSectors, kNearStart), kNearStart},
                                                          {pa2::Volume("fat16", kFarSectors, 0), kFarStart}};
    for (const auto& [vol, start] : volumes)
      ASSERT_EQ(pa2::Sh("dd if='" + vol.string() + "' of=" + q + " bs=512 seek=" + std::to_string(start) +
                        " conv=notrunc,sparse status=none"),
                0);
    loop = std::make_unique<patest::LoopDevice>(image);
    KW_REQUIRE(loop->Missing());
    ASSERT_TRUE(loop->Ok()) << loop->Why();
  }

  // The loop device as the only row of the library's drive table, in this process.
  int32_t ListOwnDrive() {
    ClearDriveTable();
    const kwtest::TOwnDrives own({loop->Name()});
    if (!own.Why().empty() || !Initialize(0)) return -1;
    for (int32_t i = 0; DriveRow(i); ++i)
      if (DriveRow(i)->iObjectType == 1) return i;
    return -1;
  }
  void TearDown() override { ClearDriveTable(); }

  patest::TempDir dir;
  pa2::fs::path image;
  std::unique_ptr<patest::LoopDevice> loop;
};

}  // namespace

TEST_F(LargeDiskAccess, ReadsAndTheSearchTakeAPartitionPast2To32AtItsOwnSectors) {
  ASSERT_TRUE(loop->AddPartitions()) << loop->Why();
  const int32_t id = ListOwnDrive();
  ASSERT_GE(id, 0);
  EXPECT_EQ(DriveRow(id)->iLength, kDiskSectors * 512);
  EXPECT_EQ(FormatSizeText(DriveRow(id)->iLength), "3.3 TB");
  // The partition rows hold the byte offsets of the GPT's entries, the far one past 2 TiB.
  ASSERT_TRUE(DriveRow(id + 2));
  EXPECT_EQ(DriveRow(id + 1)->iOffset, kNearStart * 512);
  EXPECT_EQ(DriveRow(id + 2)->iObjectType, 3);
  EXPECT_EQ(DriveRow(id + 2)->iOffset, kFarStart * 512);
  EXPECT_EQ(DriveRow(id + 2)->iLength, kFarSectors * 512);
  std::string why;
  std::unique_ptr<ISectorDrive> drive = OpenRowDrive(id, false, why);
  ASSERT_TRUE(drive) << why;
  EXPECT_EQ(drive->SizeInSectors(), kDiskSectors);

  // Drive reads past 2^32 give the bytes dd gives, not those of the low 32 bits of the sector.
  const std::string far = DdSectors(loop->Device(), kFarStart, 4);
  ASSERT_EQ(far.size(), 2048u);
  EXPECT_NE(far, DdSectors(loop->Device(), kNearStart, 4));
  std::vector<uint8_t> buf(2048);
  ASSERT_TRUE(drive->ReadSectors(kFarStart, 4, buf.data()));
  EXPECT_EQ(Bytes(buf), far);
  char msg[256] = {};
  ASSERT_TRUE(ReadHddSector(id, kFarStart, buf.data(), msg, sizeof msg)) << msg;
  EXPECT_EQ(Bytes(buf).substr(0, 512), far.substr(0, 512));
  // The last sector reads; the first past the end does not.
  EXPECT_TRUE(drive->ReadSectors(kDiskSectors - 1, 1, buf.data()));
  EXPECT_EQ(Bytes(buf).substr(0, 512), DdSectors(loop->Device(), kDiskSectors - 1, 1));
  EXPECT_FALSE(drive->ReadSectors(kDiskSectors, 1, buf.data()));

  // The search over the whole disk at every MiB finds both volumes at their starts; the far one in the
  // wide form, since no MBR entry addresses it.
  THoleSkippingDrive source(std::move(drive), image);
  ASSERT_GT(source.DataRuns(), 0u);
  TScanThreadParams p{};
  p.iPrecigionType = 3;
  std::vector<TPartitionRawInfo> hits;
  TSearchOptions o;
  o.iStagePauseMs = 0;
  o.pAllHits = &hits;
  RunPartitionSearch(&p, &source, o);
  EXPECT_STREQ(p.oNotifyMsg, "Found 2 partitions.");
  EXPECT_EQ(p.iErrorCode, kScanErrorNone);
  ASSERT_EQ(hits.size(), 2u);
  const TPartitionRawInfo& near = p.oPartitionInfo.PartitionItem[0];
  const TPartitionRawInfo& wide = p.oPartitionInfo.PartitionItem[1];
  EXPECT_FALSE(EntryBeyondMbr(near));
  EXPECT_EQ(near.iType, 0x07);
  EXPECT_EQ(near.iStartOffset, kNearStart);
  EXPECT_EQ(near.iLength, kNearSectors);
  // The same places as The Sleuth Kit reads from the GPT.
  const auto mmls = MmlsPartitions(image);
  ASSERT_EQ(mmls.size(), 2u);
  EXPECT_EQ(mmls[0], std::make_pair(uint64_t(near.iStartOffset), uint64_t(near.iLength)));
  EXPECT_EQ(mmls[1], std::make_pair(EntryStart(wide), EntryLength(wide)));
  EXPECT_TRUE(EntryBeyondMbr(wide));
  EXPECT_EQ(wide.iType, 0x0E);
  EXPECT_EQ(EntryStart(wide), kFarStart);
  EXPECT_EQ(EntryLength(wide), kFarSectors);
  // The progress fields hold the size shifted into 32 bits.
  EXPECT_EQ(p.iMaxPos, uint32_t(kDiskSectors >> 1));

  // Such a table is never compiled into an MBR: the MBR would address other sectors.
  const pa2::fs::path code = dir.Path() / "boot.bin";
  std::string sCode(512, '\xC3');
  sCode[510] = '\x55';
  sCode[511] = '\xAA';
  kwtest::WriteFile(code, sCode);
  std::string message;
  ASSERT_TRUE(LoadBootTemplate(code.string(), message)) << message;
  std::unique_ptr<ISectorDrive> again = OpenRowDrive(id, false, why);
  ASSERT_TRUE(again) << why;
  ASSERT_TRUE(ReadBootRecordFrom(*again, message)) << message;
  EXPECT_TRUE(CompileBootImage(1));
  EXPECT_FALSE(CompileBootImage(2, &message));
  EXPECT_EQ(message, "The partition found at sector 4294969344 lies beyond the 2 TiB an MBR can address. The MBR "
                     "cannot be compiled.");
  ResetBootRecordState();
}

TEST_F(LargeDiskAccess, UndoFileOfSectorsPast2To32SavesDescribesAndWritesThemBack) {
  const std::string original = DdSectors(loop->Device(), kFarStart, 4);
  ASSERT_EQ(original.size(), 2048u);
  const pa2::fs::path undo = dir.Path() / "undo";
  pa2::fs::create_directories(undo);
  patest::ProfileFolder profile;
  profile.WriteIni("[Profile]\nBackupType=1\n");
  patest::TempDir state;
  const std::string device = loop->Device();
  const std::string err = patest::RunWithLibrary(state.Path(), [&](patest::Lib& lib, std::string& e) {
    const int32_t id = patest::InitAndFindLoopDrive(lib, *loop, e);
    if (id < 0) return;
    TDriveInfo info{};
    PA_CHECK(e, LIBFN(lib, GetDriveInfo)(id, &info) == 1);
    PA_CHECK(e, std::string(info.iDriveLength) == "3.3 TB");
    char msg[256] = {};
    PA_CHECK(e, LIBFN(lib, SaveBackupFile)(id, kFarStart, 4, undo.c_str(), "far sectors", 1, "", "", msg,
                                           sizeof msg) == 1);
    // The saved sectors are gone from the disk, then the undo file brings them back.
    PA_CHECK(e, pa2::Sh("dd if=/dev/zero of=" + device + " bs=512 seek=" + std::to_string(kFarStart) +
                        " count=4 conv=notrunc status=none") == 0);
    PA_CHECK(e, DdSectors(device, kFarStart, 4) == std::string(2048, '\0'));
    char name[64] = {};
    PA_CHECK(e, LIBFN(lib, GetUndoFileName)(1, undo.c_str(), "", "", 0, name, sizeof name) == 1);
    char notify[128], date[64], text[128], start[32], count[32];
    PA_CHECK(e, LIBFN(lib, GetUndoFileInfo)(0, notify, sizeof notify, date, sizeof date, text, sizeof text, start,
                                            sizeof start, count, sizeof count, msg, sizeof msg) == 1);
    PA_CHECK(e, std::string(start) == "4294969344" && std::string(count) == "4");
    PA_CHECK(e, std::string(text).find(", [3.3 TB]") != std::string::npos);
    PA_CHECK(e, LIBFN(lib, AplyUndoFile)(0, nullptr, nullptr, nullptr, 0, id, msg, sizeof msg) == 1);
    PA_CHECK(e, std::string(msg) == "The Undo operation is done.");
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(DdSectors(loop->Device(), kFarStart, 4), original);
  // The stored start is the whole 64-bit sector, at its place in the header.
  std::vector<pa2::fs::path> files;
  for (const auto& f : pa2::fs::directory_iterator(undo)) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string header = patest::ReadFile(files[0]).substr(0, 512);
  uint64_t stored = 0;
  std::memcpy(&stored, header.data() + 159, 8);
  EXPECT_EQ(stored, kFarStart);
}
