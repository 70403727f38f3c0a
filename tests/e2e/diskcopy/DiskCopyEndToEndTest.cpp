// Disk images made from the window on a real X server: the lost-partitions edition's devices page images a
// loop device (a disk made by sfdisk, mkfs.fat and mkntfs) into a sliced, compressed image through the disk
// copy wizard and opens it; the image then holds the same volumes and files as the source (The Sleuth Kit's
// `fls -r -p` on both), and a recovery from its row finds those volumes. A sector region is copied and compared with dd, and a source with unreadable sectors
// (a device-mapper error target where the kernel has one) brings up the read-error question, its answers
// filling the image as chosen. The wizard is driven with mouse and key events on its widgets; every page is
// saved as a picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "e2e/XSession.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"
#include "recovery-ui/imaging/UfriwcsProgress.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/Require.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/FoundVolumes.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;
using kwdrisket::FoundVolumes;
using kwdrisket::TFoundVolume;
using namespace kw;
using namespace kw::drisket;

std::string Q(const std::string& S) { return "'" + S + "'"; }

// A loop device over a file, detached when the object goes.
struct TLoop {
  explicit TLoop(const std::string& File) {
    Node = ShellOut("losetup -f --show " + Q(File));
    while (!Node.empty() && (Node.back() == '\n' || Node.back() == ' ')) Node.pop_back();
  }
  ~TLoop() {
    if (!Node.empty()) Shell("losetup -d " + Node);
  }
  std::string Node;
};

// Why device-mapper cannot make an error target here, or empty.
std::string MissingDeviceMapper() {
  if (MissingRoot().size()) return MissingRoot();
  if (!HaveTool("dmsetup")) return "dmsetup missing";
  return Shell("dmsetup version >/dev/null 2>&1") == 0 ? std::string() : "no device-mapper in this kernel";
}

// A test drive over a device node, read through the product's own path. Where the kernel has no
// device-mapper, the listed sectors fail as the medium's reader would report them (TEST-ONLY).
class TNodeDrives : public TDrives {
public:
  int AddNode(const std::string& Node, Int64 Sectors, const std::string& Name) {
    auto* List = FindDirectChild<TST_PhysicalDrives>();
    if (!List) List = new TST_PhysicalDrives(this);
    auto* D = new TST_PhysicalDrive(List);
    D->Name = Name;
    D->NTInterface = Node;
    D->DeviceSectorSize = 512;
    D->SectorSize = 512;
    D->SectCnt = Sectors;
    CreateIndex(false);
    return GetCount() - 1;
  }
  bool ReadSectors_Physical(Integer Index, TSector First, Cardinal Count, void* Buffer) override {
    for (TSector S = First; S < First + Count; ++S)
      if (Failing.count(S)) {
        SetReadError("Input/output error", S);
        return false;
      }
    return TDrives::ReadSectors_Physical(Index, First, Count, Buffer);
  }
  std::set<TSector> Failing;
};

class DiskCopyEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    KW_REQUIRE(MissingDesktopTools());
    KW_REQUIRE(MissingRoot());
    KW_REQUIRE_TOOLS("losetup", "sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat", "fls");
    ASSERT_TRUE(Session.Error().empty()) << Session.Error();
    for (const std::string& E : Session.Environment()) {
      const size_t Eq = E.find('=');
      setenv(E.substr(0, Eq).c_str(), E.substr(Eq + 1).c_str(), 1);
    }
    Folder = kwdrisket::ScratchFolder("e2e-diskcopy");
    setenv("KW_SESSION_FOLDER", (Folder / "sessions").c_str(), 1);
    static int Argc = 1;
    static char Name[] = "test_e2e_diskcopy";
    static char* Argv[] = {Name, nullptr};
    App = std::make_unique<QApplication>(Argc, Argv);
    Desktop = std::make_unique<TDesktop>(Session);
  }
  void TearDown() override {
    Desktop.reset();
    App.reset();
    unsetenv("KW_SESSION_FOLDER");
    fs::remove_all(Folder);
  }
  void Shot(const std::string& Page) {
    // Texts and layouts set a moment ago first, then every shown window painted now and on the screen.
    QCoreApplication::sendPostedEvents();
    for (QWidget* W : QApplication::topLevelWidgets())
      if (W->isVisible() && QTest::qWaitForWindowExposed(W)) W->repaint();
    if (auto* X11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) SyncDisplay(X11->display());
    Desktop->Screenshot("diskcopy-" + Page);
  }
  static void Click(QWidget* W) {
    ASSERT_TRUE(W->isEnabled()) << W->objectName().toStdString();
    // A check box answers on its box and text, not on the rest of its row.
    if (qobject_cast<QCheckBox*>(W))
      QTest::mouseClick(W, Qt::LeftButton, {}, QPoint(6, W->height() / 2));
    else
      QTest::mouseClick(W, Qt::LeftButton);
  }
  static void Type(QLineEdit* Edit, const std::string& Text) {
    Edit->selectAll();
    QTest::keyClick(Edit, Qt::Key_Delete);
    QTest::keyClicks(Edit, QString::fromStdString(Text));
  }
  // Runs the wizard over a source from its welcome page to its end, choosing as a user would; false when it
  // did not finish with an image. Region: first and last sector, or none for the whole disk.
  struct TChoice {
    std::string File, Prefix;
    int Compression = 1;  // 0 none, 1..3 as the combo's items
    bool Split = false;
    int64_t First = -1, Last = -1;
  };
  bool RunWizard(TfmImgWizard& W, const TChoice& C) {
    W.resize(500, 341);
    W.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&W));
    Shot(C.Prefix + "01-welcome");
    Click(qobject_cast<TfriwcsWelcome*>(W.Page())->AdvModeCB);
    Click(W.ButtonNext);
    auto* Dest = qobject_cast<TfriwcsDestination*>(W.Page());
    EXPECT_NE(Dest, nullptr);
    if (!Dest) return false;
    Type(Dest->FileNameEdit, C.File);
    if ((C.Compression != 0) != Dest->CompressCB->isChecked()) Click(Dest->CompressCB);
    if (C.Compression) Dest->CompressCombo->setCurrentIndex(C.Compression - 1);
    if (C.Split) Click(Dest->SplitCB);
    Shot(C.Prefix + "02-destination");
    Click(W.ButtonNext);
    auto* Area = qobject_cast<TfriwcsDiskArea*>(W.Page());
    EXPECT_NE(Area, nullptr);
    if (!Area) return false;
    if (C.First >= 0) {
      QTest::keyClick(Area->LastSectorEdit, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(Area->LastSectorEdit, QString::number(C.Last));
      QTest::keyClick(Area->StartSectorEdit, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(Area->StartSectorEdit, QString::number(C.First));
      QTest::keyClick(Area->StartSectorEdit, Qt::Key_Tab);
    }
    Shot(C.Prefix + "03-region");
    Click(W.ButtonNext);
    EXPECT_EQ(W.PageNumber(), 3);
    Shot(C.Prefix + "04-summary");
    Click(W.ButtonNext);
    EXPECT_EQ(W.PageNumber(), 4);
    auto* Progress = qobject_cast<TfriwcsProgress*>(W.Page());
    bool Shown = false;
    EXPECT_TRUE(kwdrisket::WaitFor(
        [&] {
          if (!Shown && W.PageNumber() == 4 && Progress->ProgressBar->AreaMax() > 0) {
            Shot(C.Prefix + "05-progress");
            Shown = true;
          }
          return W.PageNumber() == 5 || !W.isVisible();
        },
        600000));
    if (W.PageNumber() != 5) return false;
    Shot(C.Prefix + "06-done");
    Click(W.ButtonNext);
    return W.result() == QDialog::Accepted;
  }

  TXSession Session{1024, 768};
  fs::path Folder;
  std::unique_ptr<QApplication> App;
  std::unique_ptr<TDesktop> Desktop;
};

// The file lists of The Sleuth Kit for every partition mmls finds, in mmls order.
std::vector<std::string> FileLists(const std::string& Disk, const std::vector<kwdrisket::TTruthVolume>& Volumes) {
  std::vector<std::string> R;
  for (const auto& V : Volumes) R.push_back(ShellOut("fls -r -p -o " + std::to_string(V.Start) + " " + Q(Disk)));
  return R;
}

// Sectors of a device of a tree, written to a file.
bool Dump(TDrives& Drives, int Index, int64_t First, int64_t Count, const fs::path& To) {
  std::ofstream Out(To, std::ios::binary);
  std::vector<uint8_t> Buffer(size_t(2048) * 512);
  for (int64_t S = First; S < First + Count;) {
    const Cardinal N = Cardinal(std::min<int64_t>(2048, First + Count - S));
    if (!Drives.ReadSectors(Index, TSector(S), N, Buffer.data(), nullptr)) return false;
    Out.write(reinterpret_cast<const char*>(Buffer.data()), std::streamsize(N) * 512);
    S += N;
  }
  return bool(Out);
}

std::string Dd(const std::string& Node, int64_t First, int64_t Count, const fs::path& To) {
  Shell("dd if=" + Q(Node) + " of=" + Q(To.string()) + " bs=512 skip=" + std::to_string(First) +
        " count=" + std::to_string(Count) + " status=none");
  return To.string();
}

bool SameFiles(const fs::path& A, const fs::path& B) { return Shell("cmp -s " + Q(A.string()) + " " + Q(B.string())) == 0; }

TEST_F(DiskCopyEndToEnd, DevicesPageImagesALoopDeviceIntoASlicedCompressedImageAndOpensIt) {
  const kwdrisket::TDrisketUnits Units;
  // The recovery disk, then 720 MB that do not compress: two slices of at most 640 MB.
  const std::string Recovery = kwdrisket::RecoveryDisk();
  ASSERT_FALSE(Recovery.empty());
  const fs::path Disk = Folder / "disk.img";
  ASSERT_EQ(Shell("cp " + Q(Recovery) + " " + Q(Disk.string()) + " && head -c 754974720 /dev/urandom >> " +
                  Q(Disk.string())),
            0);
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk.string());
  ASSERT_EQ(Truth.size(), 2u);
  const auto SourceFiles = FileLists(Disk.string(), Truth);
  TLoop Loop(Disk.string());
  ASSERT_FALSE(Loop.Node.empty());
  // The window lists this device alone: another test's loop device (a failing one) is neither read nor shown.
  const kwtest::TOwnDrives Own({fs::path(Loop.Node).filename().string()});
  ASSERT_TRUE(Own.Why().empty()) << Own.Why();

  auto Form = std::make_unique<TfmHddMain>();
  Form->GetClient()->EnumOptions.DiscoverDrives = true;
  Form->SetSessionFolderName((Folder / "sessions").string() + "/");
  fs::create_directories(Folder / "sessions");
  Form->resize(860, 600);
  Form->show();
  Form->FormCreate();
  auto Devices = [&] { return qobject_cast<TfrHddDrives*>(Form->Frame()); };
  auto Ready = [&] { return Devices() && Devices()->StartButton->isEnabled(); };
  ASSERT_TRUE(kwdrisket::WaitFor(Ready));
  TDrives* Drives = Form->GetClient()->GetEngine()->Drives();
  // The loop device's row.
  bool Found = false;
  for (int i = 0; i < Devices()->DrivesList->topLevelItemCount() && !Found; ++i) {
    Devices()->DrivesList->setCurrentItem(Devices()->DrivesList->topLevelItem(i));
    const TDeviceRow* Row = Devices()->FocusedRow();
    auto* D = Row ? dynamic_cast<TST_PhysicalDrive*>(Drives->GetItem(Row->DriveIndex)) : nullptr;
    Found = D && D->NTInterface == Loop.Node;
  }
  ASSERT_TRUE(Found) << Loop.Node << " is not listed";
  Shot("01-devices-page");

  const fs::path Kwi = Folder / "images" / "loop.kwi";
  fs::create_directories(Kwi.parent_path());
  // The wizard the button opened, filled as a user would; as it closes the page opens the copy.
  Click(Devices()->CopyDiskButton);
  auto* Wizard = kwtest::OpenDialog<TfmImgWizard>(Devices());
  ASSERT_NE(Wizard, nullptr);
  RunWizard(*Wizard, {Kwi.string(), "image-", 1, true});
  // The job lists the devices again, the new image among them.
  TST_DiskImage* Image = nullptr;
  ASSERT_TRUE(kwdrisket::WaitFor([&] {
    if (!Ready()) return false;
    Drives = Form->GetClient()->GetEngine()->Drives();
    for (Integer i = 0; i < Drives->GetCount(); ++i)
      if (auto* I = dynamic_cast<TST_DiskImage*>(Drives->GetItem(i)); I && I->FMainFile == Kwi.string()) Image = I;
    return Image != nullptr;
  }));
  Shot("07-devices-with-image");

  // Sliced and compressed.
  std::vector<std::string> Slices;
  ASSERT_TRUE(TDiskImageReader::ReadFilesList(Kwi.string(), Slices));
  EXPECT_EQ(Slices.size(), 2u);
  TDiskImageVolumeInfo Info;
  for (const auto& S : Slices) {
    EXPECT_LE(fs::file_size(S), 640000000u);
    std::ifstream F(S, std::ios::binary);
    char Header[512];
    F.read(Header, 512);
    EXPECT_EQ(Header[113], 1) << S;  // compression level "Fastest"
  }
  // The image's volumes lie where mmls puts them, and hold the files fls lists on the source.
  const int Index = Image->FInternalIndex;
  for (const auto& T : Truth) {
    bool Listed = false;
    for (Integer i = 0; i < Drives->GetCount(); ++i)
      if (auto* V = dynamic_cast<TSL_SimpleVolume*>(Drives->GetItem(i)); V && V->DiskIndex == Index)
        Listed = Listed || (V->VolumeStart == T.Start && V->VolumeSize == T.Sectors);
    EXPECT_TRUE(Listed) << T.FileSystem;
  }
  const fs::path Head = Folder / "image-head.bin";
  ASSERT_TRUE(Dump(*Drives, Index, 0, int64_t(fs::file_size(Recovery) / 512), Head));
  EXPECT_EQ(FileLists(Head.string(), Truth), SourceFiles);
  // The whole image reads back as the device.
  EXPECT_EQ(Drives->GetSectorsCount(Index), int64_t(fs::file_size(Disk) / 512));
  const fs::path Tail = Folder / "image-tail.bin";
  const int64_t Last = int64_t(fs::file_size(Disk) / 512) - 4096;
  ASSERT_TRUE(Dump(*Drives, Index, Last, 4096, Tail));
  EXPECT_TRUE(SameFiles(Tail, Dd(Loop.Node, Last, 4096, Folder / "dd-tail.bin")));

  // Recover from the image's row: the search finds the volumes on the copy where mmls puts them on the source.
  bool Chosen = false;
  for (int i = 0; i < Devices()->DrivesList->topLevelItemCount() && !Chosen; ++i) {
    Devices()->DrivesList->setCurrentItem(Devices()->DrivesList->topLevelItem(i));
    Chosen = Devices()->FocusedRow() && Drives->GetItem(Devices()->FocusedRow()->DriveIndex) == Image;
  }
  ASSERT_TRUE(Chosen);
  Click(Devices()->StartButton);
  ASSERT_TRUE(kwdrisket::WaitFor(
      [&] {
        auto* Page = qobject_cast<TfrPartitions*>(Form->Frame());
        return Page && Page->BackButton->isEnabled();
      },
      900000));
  Shot("08-partitions-page");
  const auto Volumes = FoundVolumes(Form->GetClient()->GetEngine());
  for (const auto& T : Truth)
    EXPECT_TRUE(std::any_of(Volumes.begin(), Volumes.end(),
                            [&](const TFoundVolume& V) { return V.Start == T.Start && V.Sectors == T.FsSectors; }))
        << T.FileSystem << " at " << T.Start;
  Form.reset();
}

TEST_F(DiskCopyEndToEnd, SectorRegionEqualsDdOfTheSameRange) {
  const kwdrisket::TDrisketUnits Units;
  const std::string Recovery = kwdrisket::RecoveryDisk();
  ASSERT_FALSE(Recovery.empty());
  TLoop Loop(Recovery);
  ASSERT_FALSE(Loop.Node.empty());
  TNodeDrives Drives;
  const int Index = Drives.AddNode(Loop.Node, Int64(fs::file_size(Recovery) / 512), "Loop test disk");
  const fs::path Kwi = Folder / "region.kwi";
  TfmImgWizard W(iwkDiskCopy, &Drives, nullptr);
  ASSERT_TRUE(W.PrepareCopy(Drives.GetItemIdByIndex(Index)));
  // Across the FAT32 volume's start, uncompressed.
  ASSERT_TRUE(RunWizard(W, {Kwi.string(), "region-", 0, false, 1000, 9999}));
  TDrives Back;
  TST_DiskImage* Image = Back.AddDiskImage(Kwi.string(), false);
  std::string Error;
  ASSERT_TRUE(Image->Open(Error)) << Error;
  Back.CreateIndex(false);
  EXPECT_EQ(Image->FImageStartSector, 1000u);
  EXPECT_EQ(Image->FImageSectorsCount, 9000u);
  ASSERT_TRUE(Dump(Back, Image->FInternalIndex, 1000, 9000, Folder / "region.bin"));
  EXPECT_TRUE(SameFiles(Folder / "region.bin", Dd(Loop.Node, 1000, 9000, Folder / "dd-region.bin")));
}

// A disk of more than 2^32 sectors (a sparse 3 TiB file under a loop device): a region past 2 TiB is imaged at its
// own address. The disk holds other bytes 2^32 sectors lower, which a copy that wrapped would take.
TEST_F(DiskCopyEndToEnd, RegionPastTwoTiBOfAThreeTiBDiskEqualsDd) {
  const fs::path Disk = Folder / "3tib.img";
  const int64_t Total = (int64_t(3) << 40) / 512, First = (int64_t(1) << 32) + 500, Count = 4000;
  ASSERT_EQ(Shell("truncate -s 3T " + Q(Disk.string())), 0);
  for (const int64_t At : {First - 100, First - 100 - (int64_t(1) << 32)})
    ASSERT_EQ(Shell("head -c 2254848 /dev/urandom | dd of=" + Q(Disk.string()) + " bs=512 seek=" + std::to_string(At) +
                    " conv=notrunc status=none"),
              0);
  ASSERT_LT(int64_t(std::stoll(ShellOut("du -k " + Q(Disk.string())))), int64_t(64) << 10) << "the file is not sparse";
  TLoop Loop(Disk.string());
  ASSERT_FALSE(Loop.Node.empty());
  TNodeDrives Drives;
  const int Index = Drives.AddNode(Loop.Node, Total, "3 TiB test disk");
  const fs::path Kwi = Folder / "past-2tib.kwi";
  TfmImgWizard W(iwkDiskCopy, &Drives, nullptr);
  ASSERT_TRUE(W.PrepareCopy(Drives.GetItemIdByIndex(Index)));
  ASSERT_TRUE(RunWizard(W, {Kwi.string(), "past-2tib-", 1, false, First, First + Count - 1}));
  TDrives Back;
  TST_DiskImage* Image = Back.AddDiskImage(Kwi.string(), false);
  std::string Error;
  ASSERT_TRUE(Image->Open(Error)) << Error;
  Back.CreateIndex(false);
  EXPECT_EQ(Image->FImageStartSector, TSector(First));
  EXPECT_EQ(Image->FImageSectorsCount, TSector(Count));
  EXPECT_EQ(Back.GetSectorsCount(Image->FInternalIndex), Total);
  ASSERT_TRUE(Dump(Back, Image->FInternalIndex, First, Count, Folder / "past-2tib.bin"));
  EXPECT_TRUE(SameFiles(Folder / "past-2tib.bin", Dd(Loop.Node, First, Count, Folder / "dd-past-2tib.bin")));
  EXPECT_FALSE(SameFiles(Folder / "past-2tib.bin", Dd(Loop.Node, First - (int64_t(1) << 32), Count, Folder / "dd-low.bin")));
}

TEST_F(DiskCopyEndToEnd, UnreadableSectorsAreAskedAboutAndFilledAsChosen) {
  const kwdrisket::TDrisketUnits Units;
  const std::string Recovery = kwdrisket::RecoveryDisk();
  ASSERT_FALSE(Recovery.empty());
  TLoop Loop(Recovery);
  ASSERT_FALSE(Loop.Node.empty());
  const int64_t Sectors = int64_t(fs::file_size(Recovery) / 512);
  // Sectors 5000..5007 fail: through a device-mapper error target where the kernel has one.
  const int64_t BadFirst = 5000, BadCount = 8;
  TNodeDrives Drives;
  std::string Node = Loop.Node;
  const bool Mapper = MissingDeviceMapper().empty();
  const std::string MapName = "kwtest-err-" + std::to_string(getpid());
  if (Mapper) {
    const std::string Table = "0 " + std::to_string(BadFirst) + " linear " + Loop.Node + " 0\n" +
                              std::to_string(BadFirst) + " " + std::to_string(BadCount) + " error\n" +
                              std::to_string(BadFirst + BadCount) + " " + std::to_string(Sectors - BadFirst - BadCount) +
                              " linear " + Loop.Node + " " + std::to_string(BadFirst + BadCount) + "\n";
    ASSERT_EQ(Shell("printf '" + Table + "' | dmsetup create " + MapName), 0);
    Node = "/dev/mapper/" + MapName;
  } else {
    for (int64_t S = BadFirst; S < BadFirst + BadCount; ++S) Drives.Failing.insert(TSector(S));
  }
  struct TUnmap {
    bool On;
    std::string Name;
    ~TUnmap() {
      if (On) Shell("dmsetup remove " + Name);
    }
  } Unmap{Mapper, MapName};
  const int Index = Drives.AddNode(Node, Sectors, "Failing test disk");
  const fs::path Kwi = Folder / "failing.kwi";
  TfmImgWizard W(iwkDiskCopy, &Drives, nullptr);
  ASSERT_TRUE(W.PrepareCopy(Drives.GetItemIdByIndex(Index)));
  // The read-error question is the real dialog: Retry the first time, then Ignore for the rest of the copy.
  int Questions = 0;
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    auto* Dlg = qobject_cast<TfmReadErrorDlg*>(QApplication::activeModalWidget());
    if (!Dlg || !Dlg->isVisible()) return;
    Answer.stop();
    ++Questions;
    EXPECT_TRUE(Dlg->AbortButton->isEnabled());
    EXPECT_TRUE(Dlg->TitleLabel->text().contains(QStringLiteral("Failing test disk")));
    Desktop->Screenshot("diskcopy-failing-read-error-" + std::to_string(Questions));
    if (Questions == 1) {
      QTest::mouseClick(Dlg->RetryButton, Qt::LeftButton);
    } else {
      QTest::mouseClick(Dlg->cbDontShowAnymore, Qt::LeftButton);
      QTest::mouseClick(Dlg->IgnoreButton, Qt::LeftButton);
    }
    Answer.start();
  });
  Answer.start(100);
  ASSERT_TRUE(RunWizard(W, {Kwi.string(), "failing-", 2, false}));
  Answer.stop();
  EXPECT_EQ(Questions, 2);
  EXPECT_EQ(W.CopyOutcome().BadSectors, BadCount);
  // The image holds zeros in place of the bad sectors and the disk everywhere else.
  TDrives Back;
  TST_DiskImage* Image = Back.AddDiskImage(Kwi.string(), false);
  std::string Error;
  ASSERT_TRUE(Image->Open(Error)) << Error;
  Back.CreateIndex(false);
  ASSERT_TRUE(Dump(Back, Image->FInternalIndex, 0, Sectors, Folder / "failing.bin"));
  const fs::path Expected = Folder / "expected.bin";
  ASSERT_EQ(Shell("cp " + Q(Recovery) + " " + Q(Expected.string()) + " && dd if=/dev/zero of=" + Q(Expected.string()) +
                  " bs=512 seek=" + std::to_string(BadFirst) + " count=" + std::to_string(BadCount) +
                  " conv=notrunc status=none"),
            0);
  EXPECT_TRUE(SameFiles(Folder / "failing.bin", Expected));
}

}  // namespace
}  // namespace kwtest

// Allocations that system libraries keep for the life of the process (the desktop integration's D-Bus
// connection, the font configuration) while the windows run in this process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }
