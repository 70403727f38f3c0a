// A job that ends on its own, from the edition's form on the real job: a previous session whose header
// reads but whose body is broken tells its error, the window stays responsive and comes back to a devices
// page the user can act on, and the broken file is offered neither now nor at the next start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/foundation/KWStreams64.h"
#include "engine/session/KWSessionFile.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;
namespace fs = std::filesystem;

// A session file at the files page whose header is right and whose tree is garbage.
void WriteBrokenSession(const fs::path& File) {
  TFileStream64 F(File.string(), fmCreate);
  ASSERT_EQ(WriteSessionHeader(F, 15, "BROKENDISK", 7), 0);
  const std::string Garbage(4096, '\x5a');
  F.WriteBuffer(Garbage.data(), Int64(Garbage.size()));
}

// The longest time between two turns of the GUI thread's event loop while it runs.
struct TLoopTurns {
  TLoopTurns() {
    Clock.start();
    QObject::connect(&Tick, &QTimer::timeout, [this] {
      Longest = std::max(Longest, Clock.restart());
    });
    Tick.start(5);
  }
  QTimer Tick;
  QElapsedTimer Clock;
  qint64 Longest = 0;
};

struct TForm {
  explicit TForm(const fs::path& Folder) : Form(std::make_unique<TfmFRMain>()) {
    Form->GetClient()->EnumOptions.DiscoverDrives = false;
    Form->SetSessionFolderName(Folder.string() + "/");
    Form->ErrorQuestion = [this](const QString& Text) {
      Errors << Text;
      return false;
    };
    Form->resize(860, 600);
    Form->show();
    Form->FormCreate();
  }
  TfrHddDrives* Devices() const { return qobject_cast<TfrHddDrives*>(Form->Frame()); }
  bool DevicesReady() const { return Devices() && Devices()->StartButton->isEnabled(); }
  bool OffersPrevious() const {
    auto* List = Devices()->DrivesList;
    for (int i = 0; i < List->topLevelItemCount(); ++i)
      if (List->topLevelItem(i)->text(0).startsWith(QStringLiteral("Continue Previous Recovery"))) return true;
    return false;
  }
  std::unique_ptr<TfmFRMain> Form;
  QStringList Errors;
};

TEST(JobEnd, ABrokenPreviousSessionTellsItsErrorAndLeadsBackToTheDevicesWithoutOfferingItAgain) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Folder = kwdrisket::ScratchFolder("broken-session");
  WriteBrokenSession(Folder / "frlast.kwb");
  {
    TForm R(Folder);
    ASSERT_TRUE(WaitFor([&] { return R.DevicesReady(); }, 60000));
    ASSERT_TRUE(R.OffersPrevious());
    TLoopTurns Turns;
    R.Form->RequestOpenLastSession();
    ASSERT_TRUE(WaitFor([&] { return !R.Errors.isEmpty(); }, 60000));
    EXPECT_TRUE(R.Errors.front().contains(QStringLiteral("(40027)"))) << R.Errors.front().toStdString();
    // The job has ended: the window goes back to a page the user can act on.
    ASSERT_TRUE(WaitFor([&] { return R.DevicesReady() && R.Form->GetClient()->GetJobPosition() == jpDevicesPage; },
                        60000));
    EXPECT_FALSE(R.OffersPrevious());
    EXPECT_FALSE(fs::exists(Folder / "frlast.kwb"));
    EXPECT_EQ(R.Errors.size(), 1);
    // Nothing held the GUI thread on the way (generous for a loaded sanitizer run).
    EXPECT_LT(Turns.Longest, 1000);
    // And its loop turns now.
    QElapsedTimer Clock;
    Clock.start();
    bool Turned = false;
    QTimer::singleShot(0, [&] { Turned = true; });
    ASSERT_TRUE(WaitFor([&] { return Turned; }, 5000));
    EXPECT_LT(Clock.elapsed(), 100);
  }
  // The next start does not bring the broken file back either.
  TForm Next(Folder);
  ASSERT_TRUE(WaitFor([&] { return Next.DevicesReady(); }, 60000));
  EXPECT_FALSE(Next.OffersPrevious());
  EXPECT_TRUE(Next.Errors.isEmpty());
}

TEST(JobEnd, AnExceptionOnTheJobThreadTellsItsErrorAndLeadsBackToTheDevices) {
  const kwdrisket::TDrisketUnits Units;
  TForm R(kwdrisket::ScratchFolder("job-exception"));
  ASSERT_TRUE(WaitFor([&] { return R.DevicesReady(); }, 60000));
  // The job's next step fails with an exception on its own thread.
  TKWClient* C = R.Form->GetClient();
  const auto Show = C->OnNewJobPosition;
  std::atomic<bool> Thrown{false};
  C->OnNewJobPosition = [&Thrown, Show](TKWClient* S, Integer P) {
    if (!Thrown.exchange(true)) throw std::runtime_error("the device list broke");
    Show(S, P);
  };
  TLoopTurns Turns;
  R.Devices()->RefreshButtonClick();
  ASSERT_TRUE(WaitFor([&] { return !R.Errors.isEmpty(); }, 60000));
  EXPECT_TRUE(R.Errors.front().contains(QStringLiteral("(40132)"))) << R.Errors.front().toStdString();
  ASSERT_TRUE(WaitFor([&] { return R.DevicesReady() && C->GetJobPosition() == jpDevicesPage; }, 60000));
  EXPECT_EQ(R.Errors.size(), 1);
  EXPECT_LT(Turns.Longest, 1000);
}

}  // namespace
