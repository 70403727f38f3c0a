// Every recovered file under its own name, through the real window: a disk (sfdisk) whose FAT32 volume mtools
// wrote and whose NTFS volume ntfs-3g wrote with the names people have, live and deleted
// (tests/fixtures/make_names_disk.sh): Cyrillic, CJK, Hangul, accented, emoji outside the BMP, 255-byte names,
// 30 folders of 50 characters, two trees differing in one character, what?.txt beside a real what_.txt,
// q?mark*star.txt, back\slash.txt and a name ending in a space. On a read-only loop device:
//  - the deleted-files edition saves each volume's deleted files into an ext4 folder, the lost-partitions edition
//    each volume's files; every name is the one The Sleuth Kit (tsk_recover -e, fls) gives, byte for byte, with
//    the bytes it reads, the deep path whole, the two trees apart;
//  - the lost-partitions edition saves the NTFS volume again onto an exFAT folder (exfat-fuse): the target page
//    names the names it cannot hold, which alone are cleaned, numbered past the real file's name they would
//    take (the real what_.txt keeps its own);
//  - the Mac edition saves the NTFS volume into a DMG image, which The Sleuth Kit reads with every name whole.
// Every step is saved as a picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/ModulePages.h"
#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFSUnicode.h"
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

struct TVolume {
  std::string Fs;
  uint64_t Start = 0, Sectors = 0;
};
struct TNamesDisk {
  fs::path Disk;
  std::vector<TVolume> Volumes;
};

TNamesDisk MakeNamesDisk() {
  const std::string Script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_names_disk.sh";
  const fs::path Dir = CachedFixture(KW_FIXTURE_DIR, "names-disk", ReadTextFile(Script),
                                     [&](const fs::path&, const fs::path& Out, std::string& Why) {
                                       return ShellStep("bash " + Quote(Script) + " " + Quote(Out.string()), Why);
                                     });
  TNamesDisk L;
  if (Dir.empty()) return L;
  L.Disk = Dir / "disk.img";
  for (const auto& F : TabLines(ReadTextFile(Dir / "volumes.txt")))
    if (F.size() == 3) L.Volumes.push_back({F[0], std::stoull(F[1]), std::stoull(F[2])});
  return L;
}

// What The Sleuth Kit recovers of a volume: every file tsk_recover -e writes (by its path, with its MD5), and
// of them those fls lists as deleted.
struct TTskVolume {
  std::map<std::string, std::string> Files;
  std::set<std::string> Deleted;
};
TTskVolume ReadWithTsk(const TNamesDisk& L, const TVolume& V, const fs::path& Into) {
  TTskVolume R;
  const std::string At = "-o " + std::to_string(V.Start) + " " + Quote(L.Disk.string());
  // A name over 255 bytes is one no Linux folder holds: tsk_recover says so and goes on.
  ShellRun("tsk_recover -e " + At + " " + Quote(Into.string()));
  R.Files = SavedSums(Into);
  for (const auto& F : TabLines(ShellOut("fls -r -p -d " + At)))
    if (F.size() >= 2 && F[0].find("/r") != std::string::npos && F[1].rfind("$OrphanFiles", 0) != 0)
      R.Deleted.insert(F[1]);
  return R;
}

std::string Listing(const std::map<std::string, std::string>& Files) {
  std::string S;
  for (const auto& [P, V] : Files) S += "\n  " + (P.size() > 120 ? "..." + P.substr(P.size() - 117) : P);
  return S;
}

// The saved files below the volume's own folder (the first part of each path).
std::map<std::string, std::string> BelowVolumeFolder(const fs::path& Target) {
  std::map<std::string, std::string> R;
  for (const auto& [P, Sum] : SavedSums(Target)) {
    const size_t Slash = P.find('/');
    R[Slash == std::string::npos ? "(outside the volume's folder) " + P : P.substr(Slash + 1)] = Sum;
  }
  return R;
}

struct TCase {
  const char* Name;
  bool LostPartitions;  // the lost-partitions edition, else the deleted-files one
  bool Mac = false;     // the Mac edition, saving the NTFS volume into a DMG image
};
void PrintTo(const TCase& C, std::ostream* Os) { *Os << C.Name; }

// A FUSE exFAT folder over a loop device of a file in Dir, gone at the end.
class TExFatFolder {
public:
  explicit TExFatFolder(const fs::path& Dir) : FMnt(Dir / "exfat") {
    fs::create_directories(FMnt);
    const fs::path Image = Dir / "exfat.img";
    ShellRun("truncate -s 96M " + Quote(Image.string()));
    if (ShellRun("mkfs.exfat -L NAMESX " + Quote(Image.string())).Status != 0) return;
    FLoop = std::make_unique<TLoopDevice>(Image);
    if (!FLoop->Ok()) return;
    FMounted = ShellRun("mount.exfat-fuse " + FLoop->Device() + " " + Quote(FMnt.string())).Status == 0;
  }
  ~TExFatFolder() {
    if (FMounted) ShellRun("fusermount -u " + Quote(FMnt.string()));
    FLoop.reset();
  }
  bool Mounted() const { return FMounted; }
  const fs::path& Path() const { return FMnt; }

private:
  fs::path FMnt;
  std::unique_ptr<TLoopDevice> FLoop;
  bool FMounted = false;
};

class RecoveryNames : public ::testing::TestWithParam<TCase>, protected TModulePages {
protected:
  RecoveryNames() : TModulePages("e2e-names", "recovery-names-" + std::string(GetParam().Name)) {}
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "fls",
                     "tsk_recover", "md5sum", "losetup", "mkfs.exfat", "mount.exfat-fuse", "fusermount");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    Dir = Sandbox.Sessions.parent_path() / ("e2e-names-" + std::to_string(getpid()));
    MakeOwnShell(Dir.string());
    RemoveEarlierPictures();
  }
  void TearDown() override {
    EndSuite(Desk, Suite);
    Loop.reset();
    fs::remove_all(Dir);
  }

  void SaveIntoImage(const TNamesDisk& L, const TTskVolume& Tsk);
  // The volume of the files page whose folder row names Fs checked and its files saved into Target; the target
  // page's question, when it asks one, is answered Yes and kept in Asked.
  void Save(const std::string& Fs, const fs::path& Target, const std::string& Picture, bool Dmg = false);

  std::unique_ptr<TLoopDevice> Loop;
  fs::path Dir;
  std::string Asked;
};

void RecoveryNames::Save(const std::string& Fs, const fs::path& Target, const std::string& Picture, bool Dmg) {
  Asked.clear();
  // Checked with the keyboard, as a user may do it (a continued saving keeps the check it had).
  auto Checked = [](const std::string& T) {
    return Enabled(T, "ProcessButton") && TextOf(T, "SelectedLabel").find("in <b>0</b> files") == std::string::npos;
  };
  for (int Attempt = 0; Attempt < 3 && !Checked(Page()); ++Attempt) {
    // The row near its start: the deep folders' names make the tree's rows wider than the view.
    const auto Row = TWindowSandbox::Row(Page(), "FoldersList", Fs);
    ASSERT_TRUE(Row) << "no folder row of the " << Fs << " volume\n" << Page();
    Desk->Click(Row->X + 60, Row->CentreY());
    Until([&](const std::string& T) { const auto R = TWindowSandbox::Row(T, "FoldersList", Fs); return R && R->Checked == 1; }, 3000);
    Desk->Key("space");
    Until(Checked, 4000);
  }
  ASSERT_TRUE(Checked(Page())) << "checking the " << Fs << " volume selected no files\n" << Page();
  Shot("checked-" + Picture);
  ASSERT_TRUE(Click("ProcessButton")) << "no Save Files button";
  ASSERT_FALSE(Until([](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpSaveTargetPage && Enabled(T, "StartButton") &&
                        Enabled(T, "DiskRadioButton");
               }, 60000).empty())
      << "no target page\n" << Page();
  TypeTarget(*Desk, PageSteps(), Target);
  if (HasFatalFailure()) return;
  if (Dmg) {
    // Into an image in the folder typed.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      const auto Box = Widget(Page(), "chkSaveToDMG");
      ASSERT_TRUE(Box) << "no DMG check box\n" << Page();
      if (Box->Checked == 1) break;
      ASSERT_TRUE(Click("chkSaveToDMG"));
      Until([](const std::string& T) { const auto B = Widget(T, "chkSaveToDMG"); return B && B->Checked == 1; }, 3000);
    }
    ASSERT_EQ(Widget(Page(), "chkSaveToDMG")->Checked, 1);
  }
  Shot("target-" + Picture);
  ASSERT_TRUE(Click("StartButton"));
  // The names the target cannot hold are asked about before the saving starts.
  const std::string Next = Until([](const std::string& T) {
    return TWindowSandbox::HasDialog(T, "PathMessage") || TWindowSandbox::Position(T) == kw::jpSaving ||
           TWindowSandbox::Position(T) == kw::jpDonePage;
  }, 60000);
  if (TWindowSandbox::HasDialog(Next, "PathMessage")) {
    Asked = Next;
    auto Box = Desk->WaitForWindow([&](const TWindow& W) { return W.Id != Main->Id && W.Pid == Main->Pid; }, 20000);
    ASSERT_TRUE(Box) << "no question box";
    Shot("names-question-" + Picture);
    Desk->Key(*Box, "alt+y");
  }
  const std::string Done = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDonePage && Enabled(T, "BackButton");
  }, 240000);
  ASSERT_FALSE(Done.empty()) << "the saving did not end; the job is at " << TWindowSandbox::Position(Page());
  Shot("done-" + Picture);
  ASSERT_TRUE(Click("BackButton"));
  ASSERT_FALSE(Until([](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpFilesPage && Enabled(T, "BackButton");
               }, 60000).empty())
      << "no way back to the files";
}

// What exFAT holds of a name: the characters Windows forbids cleaned, the rest as it is.
std::string OnExFat(const std::string& Path) {
  static const std::map<std::string, std::string> Cleaned = {{"what?.txt", "what_.1.txt"},
                                                             {"what?gone.txt", "what_gone.txt"},
                                                             {"q?mark*star.txt", "q_mark_star.txt"},
                                                             {"back\\slash.txt", "back_slash.txt"}};
  const auto It = Cleaned.find(Path);
  return It == Cleaned.end() ? Path : It->second;
}

// The Mac edition: the NTFS volume's files saved into a DMG image, read back by The Sleuth Kit, each under its
// name whole (decomposed, as HFS+ keeps names; a name over 255 units cut, its extension kept).
void RecoveryNames::SaveIntoImage(const TNamesDisk& L, const TTskVolume& Tsk) {
  const TVolume& V = L.Volumes.back();
  ASSERT_EQ(V.Fs, "NTFS");
  auto IsRow = [&](const TFields& R) {
    const std::string All = R[0] + " " + (R.size() > 2 ? R[2] : std::string());
    return All.find(Loop->Name()) != std::string::npos && All.find(V.Fs) != std::string::npos;
  };
  auto IsDisk = [&](const TFields& R) { return R[0].rfind("Loop device " + Loop->Name() + " ", 0) == 0; };
  // The Mac edition lists volumes, or the disk as the lost-partitions edition does.
  const bool Volumes = DeviceRow(Until([](const std::string& T) { return TWindowSandbox::Position(T) == kw::jpDevicesPage; },
                                       60000), IsRow) >= 0;
  const std::string Files = ShowFiles(Volumes ? std::function<bool(const TFields&)>(IsRow) : IsDisk, V.Fs,
                                      Volumes ? std::nullopt : std::optional<uint64_t>(V.Start));
  ASSERT_FALSE(Files.empty());
  const fs::path Folder = Dir / "image";
  Save(V.Fs, Folder, "dmg", true);
  if (HasFatalFailure()) return;
  const fs::path Image = Folder / "Orchardine.dmg";
  ASSERT_TRUE(fs::exists(Image)) << "no image in " << Folder;
  std::map<std::string, std::string> Read;
  for (const auto& F : TabLines(ShellOut("fls -r -p -o 64 " + Quote(Image.string())))) {
    if (F.size() < 2 || F[0].rfind("r/r", 0) != 0 || F[1].find("/$") != std::string::npos || F[1].rfind("$", 0) == 0) continue;
    std::string Inode = F[0].substr(F[0].find_first_of("0123456789"));
    Inode = Inode.substr(0, Inode.find_first_of(":-("));
    const size_t Slash = F[1].find('/');
    Read[Slash == std::string::npos ? F[1] : F[1].substr(Slash + 1)] =
        ShellOut("icat -o 64 " + Quote(Image.string()) + " " + Inode + " | md5sum").substr(0, 32);
  }
  ASSERT_FALSE(Read.empty()) << ShellOut("fls -r -p -o 64 " + Quote(Image.string()) + " 2>&1");
  for (const auto& [Path, Sum] : Tsk.Files) {
    const std::string Want = kw::WideToUtf8(kw::HFSPlusDecompose(kw::Utf8ToWide(Path)));
    const auto It = Read.find(Want);
    EXPECT_TRUE(It != Read.end()) << Path << " is not in the image under its name; it holds:" << Listing(Read);
    if (It != Read.end()) EXPECT_EQ(It->second, Sum) << Path << " in the image";
  }
  // A name of 404 bytes, which no Linux folder holds, is 204 units: the image holds it whole.
  std::string Whole;
  for (int I = 0; I < 200; ++I) Whole += "Я";
  EXPECT_TRUE(Read.count(kw::WideToUtf8(kw::HFSPlusDecompose(kw::Utf8ToWide(Whole + ".txt"))))) << Listing(Read);
}

TEST_P(RecoveryNames, EveryFileIsSavedUnderTheNameTheSleuthKitGives) {
  const TCase& C = GetParam();
  const TNamesDisk L = MakeNamesDisk();
  KW_REQUIRE_BUILT(L.Disk);
  ASSERT_EQ(L.Volumes.size(), 2u);
  std::map<std::string, TTskVolume> Tsk;
  for (const TVolume& V : L.Volumes) {
    Tsk[V.Fs] = ReadWithTsk(L, V, Dir / ("tsk-" + V.Fs));
    ASSERT_FALSE(Tsk[V.Fs].Files.empty()) << V.Fs;
  }
  // The fixture's names as The Sleuth Kit reads them.
  const std::string Deep = [] {
    std::string P;
    for (int I = 1; I <= 30; ++I) {
      char Head[16];
      std::snprintf(Head, sizeof Head, "level-%02d-", I);
      P += Head + std::string(41, 'd') + "/";
    }
    return P;
  }();
  for (const std::string& P : {Deep + "leaf-long.txt", std::string("Удалённый файл.txt"), std::string("what_.txt")})
    EXPECT_TRUE(Tsk["FAT32"].Files.count(P)) << P << Listing(Tsk["FAT32"].Files);
  for (const std::string& P : {std::string("what?.txt"), std::string("q?mark*star.txt"), std::string("trail space.txt "),
                               std::string("\U0001F600 party \U0001F389.txt"), std::string(251, 'N') + ".txt"})
    EXPECT_TRUE(Tsk["NTFS"].Files.count(P)) << P << Listing(Tsk["NTFS"].Files);

  Loop = std::make_unique<TLoopDevice>(L.Disk, "-r");
  KW_REQUIRE(Loop->Missing());
  ASSERT_TRUE(Loop->Ok()) << Loop->Why();
  Sandbox.AddBlockDevice(Loop->Name());
  StartOnDevicesPage(Session, Dir.string(), Sandbox, Suite, Desk, Main,
                     C.Mac ? "btnMac" : C.LostPartitions ? "btnHddButton" : "btnDividedeButton",
                     [](const std::string& T) { return Enabled(T, "OpenImageButton"); });
  if (HasFatalFailure()) return;
  Shot("devices-page");

  if (C.Mac) {
    SaveIntoImage(L, Tsk["NTFS"]);
    if (HasFatalFailure()) return;
    CloseShell(*Desk, *Main, *Suite);
    return;
  }
  for (const TVolume& V : L.Volumes) {
    SCOPED_TRACE(V.Fs);
    auto IsRow = [&](const TFields& R) {
      const std::string All = R[0] + " " + (R.size() > 2 ? R[2] : std::string());
      if (C.LostPartitions) return R[0].rfind("Loop device " + Loop->Name() + " ", 0) == 0;
      return All.find(Loop->Name()) != std::string::npos && All.find(V.Fs) != std::string::npos;
    };
    const std::string Files = ShowFiles(IsRow, V.Fs, C.LostPartitions ? std::optional<uint64_t>(V.Start) : std::nullopt);
    ASSERT_FALSE(Files.empty());
    const fs::path Target = Dir / ("saved-" + V.Fs);
    Save(V.Fs, Target, V.Fs);
    if (HasFatalFailure()) return;
    const auto Saved = BelowVolumeFolder(Target);
    // Every file The Sleuth Kit saves, under the same path byte for byte, with the same bytes: the deleted-files
    // edition its deleted files.
    size_t Compared = 0;
    for (const auto& [Path, Sum] : Tsk[V.Fs].Files) {
      if (!C.LostPartitions && !Tsk[V.Fs].Deleted.count(Path)) continue;
      ++Compared;
      // The Sleuth Kit cuts a FAT long name of 255 characters (mtools wrote it whole, its listing shows it so).
      const std::string Want = Path.rfind("LLLL", 0) == 0 ? std::string(251, 'L') + ".txt" : Path;
      const auto It = Saved.find(Want);
      EXPECT_TRUE(It != Saved.end()) << Want << " is not saved under its name; saved:" << Listing(Saved);
      if (It != Saved.end()) EXPECT_EQ(It->second, Sum) << Path << " saved with other bytes";
    }
    EXPECT_GE(Compared, C.LostPartitions ? 14u : 3u);
    if (C.LostPartitions && V.Fs == "NTFS") {
      // A name of 404 bytes, which no Linux folder holds: cut at a character's end, its extension kept, and
      // the target page named it.
      EXPECT_TRUE(Saved.count([] {
        std::string S;
        for (int I = 0; I < 125; ++I) S += "Я";
        return S + ".txt";
      }())) << Listing(Saved);
      EXPECT_NE(Asked.find("cannot hold 1 of the names"), std::string::npos) << Asked;

      // Onto exFAT: only the names it refuses are cleaned, and none takes a real file's name.
      TExFatFolder ExFat(Dir);
      ASSERT_TRUE(ExFat.Mounted());
      Save(V.Fs, ExFat.Path() / "saved", "exfat");
      if (HasFatalFailure()) return;
      EXPECT_NE(Asked.find("what?.txt"), std::string::npos) << "the question does not name what?.txt:\n" << Asked;
      EXPECT_EQ(Asked.find("what_.txt"), std::string::npos) << "the question names a name exFAT holds:\n" << Asked;
      const auto OnTarget = BelowVolumeFolder(ExFat.Path() / "saved");
      for (const auto& [Path, Sum] : Tsk[V.Fs].Files) {
        const auto It = OnTarget.find(OnExFat(Path));
        EXPECT_TRUE(It != OnTarget.end()) << Path << " is not on exFAT as " << OnExFat(Path) << "; there:" << Listing(OnTarget);
        if (It != OnTarget.end()) EXPECT_EQ(It->second, Sum) << Path << " on exFAT holds another file's bytes";
      }
    }
    if (&V != &L.Volumes.back())
      BackToDevices(*Desk, *Main, Sandbox, PageSteps(),
                    [&](int Position) { return C.LostPartitions && Position == kw::jpLostVolumesPage; });
    if (HasFatalFailure()) return;
  }
  CloseShell(*Desk, *Main, *Suite);
}

INSTANTIATE_TEST_SUITE_P(Editions, RecoveryNames,
                         ::testing::Values(TCase{"DeletedFiles", false}, TCase{"LostPartitions", true},
                                           TCase{"MacDrives", false, true}),
                         [](const ::testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace kwtest
