// Disks as large as users have, through the real window: a sparse disk of 3 TiB on a read-only loop device, its
// GPT (sgdisk) holding an NTFS and a FAT32 partition that start past the first 2 TiB, each with live and
// deleted files (tests/fixtures/make_large_disk.sh), once with 512-byte sectors (the partitions past sector
// 2^32) and once with 4 KiB sectors (losetup -b 4096: the same byte offsets, sector numbers times 4096).
// The Sleuth Kit reads every file of the fixture first; then the suite is started as a user starts it and:
//  - the deleted-files edition lists both volumes of the disk, each is scanned, its deleted files are listed as
//    they are on the volume (names, sizes) and saved byte-exact under their names;
//  - the lost-partitions edition shows the disk with both file systems its table gives; on the same disk with
//    its partition tables zeroed its search for lost volumes finds both at their own start and size, and each
//    is scanned alone (the region of the disk it covers: a scan of the whole 3 TiB takes most of an hour) and
//    gives all its files, live and deleted;
//  - on the 512-byte disk, the deleted-files session is closed with the program and continued at the next
//    start: the same files are listed and saved again with the same bytes;
//  - the deleted-files edition takes one NTFS volume of more than 2^32 sectors over a whole disk
//    (tests/fixtures/make_large_volume.sh: just over 2^32 sectors, and 3 TiB with its files and MFT records
//    past 2^32) with the volume scan, lists every removed file and saves it byte-exact, and continues its
//    session with the same result.
// Every step is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/ModulePages.h"
#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
#include "engine/jobs/KWClientThread.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/WindowSandbox.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;
using TFields = std::vector<std::string>;

// What the fixture holds (tests/fixtures/make_large_disk.sh).
struct TVolume {
  std::string Fs;
  uint64_t Start = 0, Sectors = 0;
};
struct TFile {
  std::string Fs, Md5, Path;
  bool Deleted = false;
  int64_t Size = 0;
};
struct TLargeDisk {
  fs::path Disk, Wiped;
  unsigned SectorSize = 512;
  std::vector<TVolume> Volumes;
  std::vector<TFile> Files;
  const TVolume* Volume(const std::string& Fs) const {
    for (const TVolume& V : Volumes)
      if (V.Fs == Fs) return &V;
    return nullptr;
  }
  std::vector<TFile> FilesOf(const std::string& Fs) const {
    std::vector<TFile> R;
    for (const TFile& F : Files)
      if (F.Fs == Fs) R.push_back(F);
    return R;
  }
  // The Sleuth Kit's options for a volume of the disk.
  std::string Tsk(const TVolume& V) const {
    return (SectorSize == 512 ? std::string() : "-b " + std::to_string(SectorSize) + " ") + "-o " + std::to_string(V.Start) +
           " " + Quote(Disk.string());
  }
};

// Empty Disk when the fixture failed (noted for KW_REQUIRE_BUILT). VolumeSectors: the disk of one volume over
// all of it (make_large_volume.sh) of that many sectors, else the disk of two volumes past 2 TiB.
TLargeDisk MakeLargeDisk(unsigned SectorSize, uint64_t VolumeSectors = 0) {
  const std::string Script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/" +
                             (VolumeSectors ? "make_large_volume.sh" : "make_large_disk.sh");
  const std::string Kind = VolumeSectors ? std::to_string(VolumeSectors) : std::to_string(SectorSize);
  const fs::path Dir = CachedFixture(
      KW_FIXTURE_DIR, (VolumeSectors ? "large-volume-" : "large-disk-") + Kind, ReadTextFile(Script) + "|" + Kind,
      [&](const fs::path&, const fs::path& Out, std::string& Why) {
        return ShellStep("bash " + Quote(Script) + " " + Quote(Out.string()) + " " + Kind, Why);
      });
  TLargeDisk L;
  if (Dir.empty()) return L;
  L.Disk = Dir / "disk.img";
  L.Wiped = Dir / "wiped.img";
  L.SectorSize = SectorSize;
  for (const auto& F : TabLines(ReadTextFile(Dir / "volumes.txt")))
    if (F.size() == 3) L.Volumes.push_back({F[0], std::stoull(F[1]), std::stoull(F[2])});
  for (const auto& F : TabLines(ReadTextFile(Dir / "manifest.txt")))
    if (F.size() == 5) L.Files.push_back({F[0], F[2], F[4], F[1] == "deleted", std::stoll(F[3])});
  return L;
}

// Whether Name is Original's name, or the name a deleted short entry keeps (its first letter lost), in any case.
bool SameName(const std::string& Name, const std::string& Original) {
  auto Lower = [](std::string S) {
    for (char& C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
    return S;
  };
  const std::string N = Lower(Name), O = Lower(Original);
  return N == O || (N.size() == O.size() && !N.empty() && N.substr(1) == O.substr(1));
}

// The entry of Listed (path in the volume, or under a folder of the saving's own, -> value) for an original
// path: the same name in a folder that ends with the original's folder.
template <class T>
std::optional<T> EntryFor(const std::map<std::string, T>& Listed, const std::string& Original) {
  const fs::path O(Original);
  const std::string Want = O.parent_path().string();
  for (const auto& [Path, Value] : Listed) {
    const fs::path P(Path);
    const std::string Folder = P.parent_path().string();
    // The folder's last parts, as many as the original's folder has.
    const size_t Cut = Folder.size() > Want.size() ? Folder.size() - Want.size() : 0;
    const bool SameFolder = Want.empty() ? Folder.find('/') == std::string::npos
                                         : SameName(Folder, Want) || (Cut > 0 && Folder[Cut - 1] == '/' &&
                                                                      SameName(Folder.substr(Cut), Want));
    if (SameFolder && SameName(P.filename().string(), O.filename().string())) return Value;
  }
  return std::nullopt;
}

std::string Listing(const std::map<std::string, std::string>& Files) {
  std::string S;
  for (const auto& [P, V] : Files) S += "\n  " + P + " " + V;
  return S;
}

struct TCase {
  const char* Name;
  unsigned SectorSize;
  bool LostPartitions;  // the lost-partitions edition, else the deleted-files one
  bool Continue;        // the session closed with the program and continued at the next start
  uint64_t DiskSectors = 0;  // a disk of one volume over all of it, of this many sectors
};
void PrintTo(const TCase& C, std::ostream* Os) { *Os << C.Name; }

class LargeDisk : public ::testing::TestWithParam<TCase>, protected TModulePages {
protected:
  LargeDisk() : TModulePages("e2e-large", "large-disk-" + std::string(GetParam().Name)) { LostVolumesOnly = true; }
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("sgdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mmd", "mdel", "mmls", "fls", "icat",
                     "md5sum", "losetup", "blockdev", "truncate");
    if (GetParam().DiskSectors) KW_REQUIRE_TOOLS("ntfsfallocate", "ntfsinfo", "istat");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    Dir = Sandbox.Sessions.parent_path() / ("e2e-large-" + std::to_string(getpid()));
    MakeOwnShell(Dir.string());
    RemoveEarlierPictures();
  }
  void TearDown() override {
    EndSuite(Desk, Suite);
    Loop.reset();
    WipedLoop.reset();
    fs::remove_all(Dir);
  }

  void StartSuite(const std::string& Tile) {
    StartOnDevicesPage(Session, Dir.string(), Sandbox, Suite, Desk, Main, Tile,
                       [](const std::string& T) { return Enabled(T, "OpenImageButton"); });
  }
  void CloseSuite();
  // The files page's folders and files: "/<volume>/<path>" -> "file|folder deleted|live size".
  static std::map<std::string, std::string> Shown(const std::string& Text);
  // The volume of the files page whose folder row names Fs checked and its files saved into Target.
  void Save(const std::string& Fs, const fs::path& Target);
  // Back on each page, every question answered Yes, up to the devices page (or the lost volumes page when
  // Lost is set and the way leads through it).
  void BackToDevices(bool Lost = false) {
    kwtest::BackToDevices(*Desk, *Main, Sandbox, PageSteps(),
                          [Lost](int Position) { return Lost && Position == kw::jpLostVolumesPage; });
  }
  // What the files page shows of the volume Fs and what was saved of it into Target, against the fixture.
  void ExpectFiles(const TLargeDisk& L, const std::string& Fs, const std::map<std::string, std::string>& Listed,
                   const fs::path& Target);

  std::unique_ptr<TLoopDevice> Loop, WipedLoop;
  fs::path Dir;
};

void LargeDisk::CloseSuite() {
  CloseShell(*Desk, *Main, *Suite);
  EndSuite(Desk, Suite);
}

std::map<std::string, std::string> LargeDisk::Shown(const std::string& Text) {
  std::map<std::string, std::string> R;
  std::string Folder;
  for (const auto& L : TWindowSandbox::Lines(Text)) {
    if (L[0] == "folder" && L.size() == 2) Folder = L[1];
    if (L[0] != "item" || L.size() != 6) continue;
    R[Folder + "/" + L[5]] = L[1] + (L[2] == "#808080" ? " deleted " : " live ") + L[3];
  }
  return R;
}

void LargeDisk::Save(const std::string& Fs, const fs::path& Target) {
  TPageDriver Driver(*Desk, Sandbox);
  ASSERT_TRUE(Driver.SelectRow("FoldersList", Fs)) << "no folder row of the " << Fs << " volume\n" << Page();
  // A continued session keeps the check it had.
  if (TextOf(Page(), "SelectedLabel").find("in <b>0</b> files") != std::string::npos) Desk->Key("space");
  ASSERT_FALSE(Until([](const std::string& T) {
                 return Enabled(T, "ProcessButton") &&
                        TextOf(T, "SelectedLabel").find("in <b>0</b> files") == std::string::npos;
               }, 10000).empty())
      << "checking the " << Fs << " volume selected no files\n" << Page();
  Shot("checked-" + Fs);
  ASSERT_TRUE(Click("ProcessButton")) << "no Save Files button";
  ASSERT_FALSE(Until([](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && Enabled(T, "StartButton") &&
                        Enabled(T, "DiskRadioButton");
               }, 60000).empty())
      << "no target page\n" << Page();
  TypeTarget(*Desk, PageSteps(), Target);
  if (HasFatalFailure()) return;
  Shot("target-" + Fs);
  ASSERT_TRUE(Click("StartButton"));
  const std::string Done = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDonePage && Enabled(T, "BackButton");
  }, 240000);
  ASSERT_FALSE(Done.empty()) << "the saving did not end; the job is at " << TWindowSandbox::Position(Page());
  Shot("done-" + Fs);
  ASSERT_TRUE(Click("BackButton"));
  ASSERT_FALSE(Until([](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpFilesPage && Enabled(T, "BackButton");
               }, 60000).empty())
      << "no way back to the files";
}

void LargeDisk::ExpectFiles(const TLargeDisk& L, const std::string& Fs, const std::map<std::string, std::string>& Listed,
                            const fs::path& Target) {
  SCOPED_TRACE(Fs);
  // The page's entries of the volume: "/<volume>/<path>" with the volume's folder row naming its file system.
  std::map<std::string, std::string> OnPage;
  for (const auto& [Path, What] : Listed) {
    const size_t Second = Path.find('/', 1);
    if (Second == std::string::npos || Path.substr(1, Second - 1).find(Fs) == std::string::npos) continue;
    OnPage[Path.substr(Second + 1)] = What;
  }
  const auto Saved = SavedSums(Target);
  for (const TFile& F : L.FilesOf(Fs)) {
    // The deleted-files edition shows the deleted files alone.
    if (!GetParam().LostPartitions && !F.Deleted) continue;
    const auto Entry = EntryFor(OnPage, F.Path);
    EXPECT_TRUE(Entry) << F.Path << " is not on the files page, which lists:" << Listing(OnPage);
    const std::string Want = std::string("file ") + (F.Deleted ? "deleted " : "live ") + std::to_string(F.Size);
    if (Entry) EXPECT_EQ(*Entry, Want) << F.Path;
    const auto Got = EntryFor(Saved, F.Path);
    EXPECT_TRUE(Got) << F.Path << " was not saved to " << Target << ", which holds:" << Listing(Saved);
    if (Got) EXPECT_EQ(*Got, F.Md5) << F.Path << " saved with other bytes";
  }
}

TEST_P(LargeDisk, VolumesPastTwoTebibytesAreFoundAndTheirFilesSavedByteExact) {
  const TCase& C = GetParam();
  const TLargeDisk L = MakeLargeDisk(C.SectorSize, C.DiskSectors);
  KW_REQUIRE_BUILT(L.Disk);
  if (C.DiskSectors) {
    // One volume more than 2^32 sectors long, with 116 files removed among 234.
    ASSERT_EQ(L.Volumes.size(), 1u);
    EXPECT_GT(L.Volumes[0].Sectors, uint64_t(UINT32_MAX) + 1);
    ASSERT_EQ(L.Files.size(), 234u);
  } else {
    ASSERT_EQ(L.Volumes.size(), 2u);
    ASSERT_EQ(L.Files.size(), 7u);
    // Every volume starts where a 32-bit count of 512-byte sectors cannot reach.
    for (const TVolume& V : L.Volumes) EXPECT_GT(V.Start * C.SectorSize / 512, uint64_t(UINT32_MAX)) << V.Fs;
  }

  // The Sleuth Kit reads the table and every file, live and deleted, with the bytes that were written.
  {
    const std::string Table =
        ShellOut("mmls " + (C.SectorSize == 512 ? std::string() : "-b " + std::to_string(C.SectorSize) + " ") +
                 Quote(L.Disk.string()));
    for (const TVolume& V : L.Volumes) {
      char Row[64];
      std::snprintf(Row, sizeof Row, "%010llu   %010llu", static_cast<unsigned long long>(V.Start),
                    static_cast<unsigned long long>(V.Start + V.Sectors - 1));
      EXPECT_NE(Table.find(Row), std::string::npos) << V.Fs << " is not where mmls puts it:\n" << Table;
    }
    for (const TVolume& V : L.Volumes) {
      std::map<std::string, std::string> Read;
      for (const auto& F : TabLines(ShellOut("fls -r -p " + L.Tsk(V)))) {
        if (F.size() < 2 || (F[0].rfind("r/r", 0) != 0 && F[0].rfind("-/r", 0) != 0)) continue;
        const std::string Head = F[0];
        std::string Inode = Head.substr(Head.find_first_of("0123456789"));
        Inode = Inode.substr(0, Inode.find_first_of(":-("));
        Read[F[1]] = (Head.find('*') != std::string::npos ? "deleted " : "live ") + Inode;
      }
      for (const TFile& F : L.FilesOf(V.Fs)) {
        const auto Got = EntryFor(Read, F.Path);
        ASSERT_TRUE(Got) << F.Path << " is not listed by fls:" << Listing(Read);
        EXPECT_EQ(Got->substr(0, Got->find(' ')), F.Deleted ? "deleted" : "live") << F.Path;
        EXPECT_EQ(ShellOut("icat " + L.Tsk(V) + " " + Got->substr(Got->find(' ') + 1) + " | md5sum").substr(0, 32), F.Md5)
            << F.Path;
      }
    }
  }

  const std::string Options = "-r" + (C.SectorSize == 512 ? std::string() : " -b " + std::to_string(C.SectorSize));
  Loop = std::make_unique<TLoopDevice>(L.Disk, Options);
  KW_REQUIRE(Loop->Missing());
  ASSERT_TRUE(Loop->Ok()) << Loop->Why();
  ASSERT_EQ(ShellOut("blockdev --getss " + Loop->Device()), std::to_string(C.SectorSize) + "\n");
  // The devices as the only drives of the machine the window sees: the lost-partitions edition gets the disk
  // whose partition tables are gone beside it.
  Sandbox.AddBlockDevice(Loop->Name());
  const std::string Disk = "Loop device " + Loop->Name() + " ";
  std::string Wiped = Disk;
  if (C.LostPartitions) {
    WipedLoop = std::make_unique<TLoopDevice>(L.Wiped, Options);
    ASSERT_TRUE(WipedLoop->Ok()) << WipedLoop->Why();
    Sandbox.AddBlockDevice(WipedLoop->Name());
    Wiped = "Loop device " + WipedLoop->Name() + " ";
  }
  StartSuite(C.LostPartitions ? "btnHddButton" : "btnDividedeButton");
  if (HasFatalFailure()) return;
  Shot("devices-page");
  const std::string Devices = Page();

  if (C.LostPartitions) {
    // The disk's row tells both of its partitions' file systems, as its partition table has them.
    const int Row = DeviceRow(Devices, [&](const TFields& R) { return R[0].rfind(Disk, 0) == 0; });
    ASSERT_GE(Row, 0) << "no row of the disk\n" << Devices;
    for (const auto& R : TWindowSandbox::Lines(Devices, "row"))
      if (R.size() >= 4 && R[3].rfind(Disk, 0) == 0) {
        // An empty information column ends the dump's line before its field.
        const std::string Info = R.size() >= 6 ? R[5] : std::string();
        for (const TVolume& V : L.Volumes)
          EXPECT_NE(Info.find(V.Fs), std::string::npos)
              << "the disk's row does not tell its " << V.Fs << " partition: \"" << Info << "\"";
      }
  }

  // Each volume in turn: the deleted-files edition lists it as a row of its own; the lost-partitions edition
  // finds it on the disk without tables among the lost volumes and scans it alone.
  std::map<std::string, std::map<std::string, std::string>> Pages;
  for (const TVolume& V : L.Volumes) {
    SCOPED_TRACE(V.Fs);
    auto IsRow = [&](const TFields& R) {
      if (C.LostPartitions) return R[0].rfind(Wiped, 0) == 0;
      const std::string All = R[0] + " " + (R.size() > 2 ? R[2] : std::string());
      return All.find(Loop->Name()) != std::string::npos && All.find(V.Fs) != std::string::npos;
    };
    const std::string Files = ShowFiles(IsRow, V.Fs, C.LostPartitions ? std::optional<uint64_t>(V.Start) : std::nullopt);
    if (C.LostPartitions && &V == &L.Volumes.front()) {
      // Both volumes at their own start and size, in the disk's sectors.
      std::string All;
      for (const auto& P : LostVolumes) All += "\n  " + (P.size() >= 5 ? P[2] + "+" + P[3] + " " + P[4] : std::string("?"));
      for (const TVolume& W : L.Volumes) {
        bool Listed = false;
        for (const auto& P : LostVolumes)
          // An NTFS file system leaves the partition's last sector to its boot sector's copy.
          Listed = Listed || (P.size() >= 4 && std::stoull(P[2]) == W.Start &&
                              (std::stoull(P[3]) == W.Sectors || std::stoull(P[3]) + 1 == W.Sectors));
        EXPECT_TRUE(Listed) << W.Fs << " at " << W.Start << "+" << W.Sectors << " is not a lost volume; found:" << All;
      }
    }
    if (Files.empty()) {
      // A search that found no volume finds none the next time either.
      if (C.LostPartitions && LostVolumes.empty()) break;
      BackToDevices();
      if (HasFatalFailure()) return;
      continue;
    }
    Pages[V.Fs] = Shown(Files);
    Save(V.Fs, Dir / ("saved-" + V.Fs));
    if (HasFatalFailure()) return;
    ExpectFiles(L, V.Fs, Pages[V.Fs], Dir / ("saved-" + V.Fs));
    if (&V != &L.Volumes.back()) BackToDevices(C.LostPartitions);
    if (HasFatalFailure()) return;
  }
  if (!C.Continue || Pages.size() != L.Volumes.size()) {
    CloseSuite();
    return;
  }

  // The session of the last volume, closed with the program and continued at the next start: the same files
  // listed, saved again with the same bytes.
  const std::string Last = L.Volumes.back().Fs;
  const std::string Before = TextOf(Page(), "TotalLabel");
  CloseSuite();
  StartSuite("btnDividedeButton");
  if (HasFatalFailure()) return;
  auto Previous = [](const TFields& R) { return R.size() > 2 && R[2].rfind("Results for disk", 0) == 0; };
  const std::string Offered = Until([&](const std::string& T) { return DeviceRow(T, Previous) >= 0; }, 30000);
  ASSERT_FALSE(Offered.empty()) << "the previous session is not offered\n" << Page();
  Shot("previous-session-offered");
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).SelectRowAt("DrivesList", DeviceRow(Offered, Previous)));
  ASSERT_FALSE(Until([](const std::string& T) { return TextOf(T, "StartButton") == "Continue..."; }, 10000).empty())
      << Page();
  ASSERT_TRUE(Click("StartButton"));
  const std::string Again = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpFilesPage && Enabled(T, "BackButton") &&
           !TWindowSandbox::Lines(T, "folder").empty();
  }, 180000);
  ASSERT_FALSE(Again.empty()) << "the session did not come back to its files; the job is at "
                              << TWindowSandbox::Position(Page()) << "\n" << Page();
  Shot("session-continued");
  EXPECT_EQ(TextOf(Again, "TotalLabel"), Before);
  EXPECT_EQ(Shown(Again), Pages[Last]);
  Save(Last, Dir / "saved-continued");
  if (HasFatalFailure()) return;
  ExpectFiles(L, Last, Shown(Again), Dir / "saved-continued");
  CloseSuite();
}

INSTANTIATE_TEST_SUITE_P(Disks, LargeDisk,
                         ::testing::Values(TCase{"DeletedFiles512", 512, false, true},
                                           TCase{"LostPartitions512", 512, true, false},
                                           TCase{"DeletedFiles4096", 4096, false, false},
                                           TCase{"LostPartitions4096", 4096, true, false},
                                           TCase{"DeletedFilesVolumeJustOver2To32", 512, false, true, 0x100001000ull},
                                           TCase{"DeletedFilesVolume3TiB", 512, false, true, 0x180000000ull}),
                         [](const ::testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kwtest
