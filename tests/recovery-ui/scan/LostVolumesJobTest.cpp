// The lost volumes page on the real job: a disk of two FAT16 volumes at cylinder boundaries (sfdisk,
// mkfs.fat) whose partition table is then zeroed; the lost-partitions edition's search finds both, the
// page lists them on their disk, and Show Files on one goes on to its files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/scan/UfrLostVolumes.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/OpenImageSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;

std::string ZeroedTableDisk() {
  return kwtest::Fixture("drisket-lost-fat16-pair",
                         "truncate -s 32M \"$OUT\"\n"
                         "printf 'start=63, size=16002, type=6\\nstart=16128, size=32130, type=6\\n' | "
                         "sfdisk -q --no-reread \"$OUT\" 2>/dev/null\n"
                         "truncate -s $((16002*512)) p1 && mkfs.fat -F 16 -s 1 -n LOSTONE -h 63 p1 >/dev/null\n"
                         "truncate -s $((32130*512)) p2 && mkfs.fat -F 16 -s 1 -n LOSTTWO -h 16128 p2 >/dev/null\n"
                         "printf 'one\\n' > a.txt && mcopy -i p1 a.txt ::A.TXT && mcopy -i p2 a.txt ::B.TXT\n"
                         "dd if=p1 of=\"$OUT\" bs=512 seek=63 conv=notrunc status=none\n"
                         "dd if=p2 of=\"$OUT\" bs=512 seek=16128 conv=notrunc status=none\n"
                         "dd if=/dev/zero of=\"$OUT\" bs=512 count=1 conv=notrunc status=none\n");
}

TEST(LostVolumesJob, TheSearchListsBothVolumesOnTheirDiskAndShowFilesOpensOne) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmls", "fsstat");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = ZeroedTableDisk();
  // The zeroed table hides the volumes from mmls.
  const auto Listed = kwdrisket::SleuthKitVolumes(Disk);
  EXPECT_TRUE(Listed.empty());
  const std::filesystem::path Folder = kwdrisket::ScratchFolder("lost-volumes-job");
  auto Form = std::make_unique<TfmHddMain>();
  Form->GetClient()->EnumOptions.DiscoverDrives = false;
  Form->SetSessionFolderName(Folder.string() + "/");
  Form->resize(860, 600);
  Form->show();
  Form->FormCreate();
  auto Devices = [&] { return qobject_cast<TfrHddDrives*>(Form->Frame()); };
  ASSERT_TRUE(WaitFor([&] { return Devices() && Devices()->StartButton->isEnabled(); }));
  kwdrisket::OpenImageThroughWizard(Devices(), Disk);
  ASSERT_TRUE(WaitFor([&] {
    return Devices() && Devices()->StartButton->isEnabled() && Devices()->DrivesList->topLevelItemCount() == 1;
  }));
  Devices()->DrivesList->setCurrentItem(Devices()->DrivesList->topLevelItem(0));
  const int DiskIndex = Devices()->FocusedRow()->DriveIndex;
  Devices()->StartButtonClick();
  auto Lost = [&] { return qobject_cast<TfrLostVolumes*>(Form->Frame()); };
  ASSERT_TRUE(WaitFor([&] { return Lost() && Lost()->ScanButton->isEnabled(); }, 300000))
      << "position " << Form->GetClient()->GetJobPosition();
  TfrLostVolumes* Page = Lost();
  // Both volumes, each on the image, where sfdisk had put them.
  ASSERT_EQ(Page->Rows().size(), 2u);
  TEngine* E = Form->GetClient()->GetEngine();
  const int64_t Starts[2] = {63, 16128};
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    // As large as the file system there says (fsstat reads it without a table).
    const std::string Fs = kwtest::ShellOut("fsstat -o " + std::to_string(Starts[r]) + " '" + Disk + "'");
    const size_t At = Fs.find("Total Range: 0 - ");
    ASSERT_NE(At, std::string::npos) << Fs;
    const int64_t Sectors = std::stoll(Fs.substr(At + 17)) + 1;
    const TLostVolumeRow& Row = Page->Rows()[r];
    EXPECT_EQ(Row.DiskIndex, DiskIndex);
    auto* V = dynamic_cast<TSL_SimpleVolume*>(E->Drives()->GetItem(Row.DriveIndex));
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->VolumeStart, Starts[r]);
    EXPECT_EQ(V->VolumeSize, Sectors);
    EXPECT_TRUE(Row.Name.startsWith(r == 0 ? QStringLiteral("LOSTONE") : QStringLiteral("LOSTTWO"))) << Row.Name.toStdString();
  }
  EXPECT_EQ(Page->SourceDiskIndex(), DiskIndex);
  EXPECT_TRUE(Page->MainTopLabel->text().startsWith(
      QStringLiteral("The following lost partitions were found during the quick scan on disk \"Image, ")));
  QDir().mkpath(QStringLiteral(KW_BIN_DIR "/../screenshots"));
  Page->DrivesList->setCurrentItem(Page->DrivesList->topLevelItem(1));
  QApplication::processEvents();
  EXPECT_TRUE(Form->grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/form-lost-volumes-page.png")));
  // Show Files on the second volume: the job scans that volume and goes on to its files.
  const int Second = Page->Rows()[1].DriveIndex;
  Page->ScanButtonClick();
  ASSERT_TRUE(WaitFor([&] {
    TKWClient* C = Form->GetClient();
    return C->GetJobPosition() == 15 && C->GetEngine() && !C->GetEngine()->Files()->Volumes().empty();
  }, 300000)) << "position " << Form->GetClient()->GetJobPosition();
  EXPECT_EQ(Form->GetClient()->GetDeviceIndex(), Second);
  Form.reset();
}

}  // namespace
