// The scan page: the counters and totals each edition shows, the drive map drawn from progress reports and
// found-data events, Cancel and Skip answered through the real questions, the hints and the time left.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <array>
#include <thread>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/scan/UfrScan.h"

namespace {

using namespace kw;

class TInlineDispatcher : public TMainThreadDispatcher {
public:
  void Synchronize(const std::function<void()>& Call) override { Call(); }
  void Post(std::function<void()> Call) override { Call(); }
  void ProcessPending() override {}
  bool IsMainThread() const override { return true; }
};

// The page with the client's answers set by the test: no job thread runs.
class TTestScan : public TfrScan {
public:
  Integer Module = 8;
  Byte Mode = 0;
  std::array<Integer, 11> Counters{};
  std::array<Integer, 5> HFS{};
  Int64 Sectors = 1000;

  TTestScan() { KWDriveMap->SetScreenSize(QSize(1024, 768)); }

protected:
  Integer ModuleId() const override { return Module; }
  Byte ScanMode() const override { return Mode; }
  Integer ScanCounter(Integer I) const override { return Counters[size_t(I)]; }
  Integer HFSCounter(Integer I) const override { return HFS[size_t(I)]; }
  void DeviceInfo(Int64& S, std::string& Name) const override {
    S = Sectors;
    Name = "Disk 1";
  }
};

std::string Shown(const TfrScan& P) {
  std::string S;
  for (QLabel* L : {P.Label8, P.Label9, P.Label10, P.Label11, P.Label12, P.Label13, P.Label16, P.Label14,
                    P.lblHFSPM, P.lblHFSMDBVH, P.lblHFSBTree})
    S += (S.empty() ? "" : " ") + L->text().toStdString();
  return S;
}

TEST(ScanPage, CountersByEditionAndStep) {
  // Client counters 0..10 and HFS counters 0..4 as the report finds them.
  const std::array<Integer, 11> C = {1, 2, 3, 4, 50, 6, 70, 8, 9, 10, 11};
  const std::array<Integer, 5> H = {100, 2, 3, 4, 5};
  struct Row {
    Integer Module;
    int32_t Step;
    const char* Want;  // Label8..13, 16, 14 and the three HFS labels
  };
  const Row Rows[] = {
      // the scan's own reports: totals 4 + 6 + 10 + HFS 0 - 5 - 9
      {8, 28, "1 2 3 4 8 70 11 115 0 0 0"},
      {1, 28, "1 2 3 4 8 70 11 115 0 0 0"},
      {9, 28, "1 2 3 4 8 70 11 11 0 0 0"},
      {12, 28, "1 2 3 4 8 70 11 215 4 5 5"},
      // any other step reads the counters directly
      {8, 14, "1 2 3 4 8 10 11 27 0 0 0"},
      {9, 14, "1 2 3 4 8 70 11 11 0 0 0"},
      {12, 14, "1 2 3 4 8 60 11 154 4 5 5"},
      {1, 14, "1 2 3 4 8 60 11 54 0 0 0"},
  };
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::to_string(R.Module) + " step " + std::to_string(R.Step));
    TTestScan Page;
    Page.Module = R.Module;
    Page.Init(&Client);
    EXPECT_EQ(Shown(Page), "0 0 0 0 0 0 0 0 0 0 0");
    Page.Counters = C;
    Page.HFS = H;
    Page.UpdateProgress(R.Step, {}, 1000, 500);
    EXPECT_EQ(Shown(Page), R.Want);
    EXPECT_EQ(Page.pnlMac->isVisibleTo(&Page), R.Module == 12);
  }
}

TEST(ScanPage, DriveMapFromReportsAndEvents) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  drisket::TKWJobAdapter Adapter;
  Adapter.Bind(Client);
  TTestScan Page;
  Page.Sectors = 2000;
  Page.Init(&Client, &Adapter);
  TKWDriveMap& Map = *Page.KWDriveMap;
  ASSERT_EQ(Map.SectorsPerCell(), 1);
  EXPECT_EQ(Map.CategoriesCount(), 5);
  // 40 findings over the first 1000 sectors of 2000: 4 partition tables, 6 FAT boot records, 7 + 3 FAT folders
  // and parts, 5 NTFS boot records, 15 NTFS file records.
  Page.Counters = {4, 6, 7, 3, 0, 0, 15, 5, 0, 0, 0};
  Page.UpdateProgress(28, {}, 1000, 1000);
  const Byte Order[] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                        4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  for (Integer Sector = 0; Sector < 1000; ++Sector) {
    Int64 Total = 0;
    for (Byte Cat = 1; Cat <= 5; ++Cat) Total += Map.CellCount(Cat, Sector);
    if (Sector % 25 == 0) {
      EXPECT_EQ(Map.CellCount(Order[Sector / 25], Sector), 1) << Sector;
      EXPECT_EQ(Total, 1) << Sector;
    } else {
      EXPECT_EQ(Total, 0) << Sector;
    }
  }
  EXPECT_EQ(Page.Label13->text(), "15");
  // A report that did not advance changes nothing but the bar and the time left.
  Page.Counters = {9, 9, 9, 9, 0, 0, 99, 9, 0, 0, 0};
  Page.UpdateProgress(28, {}, 2000, 1000);
  EXPECT_EQ(Page.Label13->text(), "15");
  EXPECT_EQ(Map.CellCount(1, 0), 1);
  EXPECT_EQ(Page.ProgressBar->Max(), 2000);
  EXPECT_EQ(Page.ProgressBar->AreaMax(), 1000);
  // More findings than sectors scanned: each sector takes one, the rest is not drawn.
  Page.Counters = {9, 9, 9, 9, 0, 0, 99, 9, 0, 0, 0};
  Page.UpdateProgress(28, {}, 2000, 1002);
  EXPECT_EQ(Map.CellCount(1, 1000) + Map.CellCount(1, 1001), 2);
  EXPECT_EQ(Page.Label13->text(), "99");

  // Found data through the job's event, raised on the job's thread and queued to the page by the adapter:
  // kind 1 red, kind 3 blue, anything else green.
  const TRunList Runs = {{10, 2}};
  auto RaiseMap = [&](TFileRunListType Kind) {
    std::thread Job([&] { Client.OnScanMap(Kind, 0, Runs); });
    Job.join();
    QApplication::sendPostedEvents();  // the adapter's queued signal
  };
  for (auto [Kind, Cat] : {std::pair{frltNTFSDeletedFile, 2}, {frltFATFolder, 3}, {frltFATFile, 5}}) {
    const Int64 Before = Map.CellCount(Byte(Cat), 10);
    RaiseMap(Kind);
    EXPECT_EQ(Map.CellCount(Byte(Cat), 10), Before + 1) << int(Kind);
    EXPECT_EQ(Map.CellCount(Byte(Cat), 11), Before + 1) << int(Kind);
  }
  // The lost-partitions edition draws no deleted files.
  TTestScan Lost;
  Lost.Module = 1;
  Lost.Init(&Client, &Adapter);
  RaiseMap(frltNTFSDeletedFile);
  EXPECT_EQ(Lost.KWDriveMap->CellCount(2, 10), 0);
  // A released page hears no more; nor does a freed one.
  Lost.Release();
  {
    TTestScan Gone;
    Gone.Init(&Client, &Adapter);
  }
  const Int64 Before = Map.CellCount(5, 10);
  RaiseMap(frltFATFile);
  EXPECT_EQ(Lost.KWDriveMap->CellCount(5, 10), 0);
  EXPECT_EQ(Map.CellCount(5, 10), Before + 1);
}

TEST(ScanPage, FreeSpacePhase) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (Integer Module : {8, 9}) {
    TTestScan Page;
    Page.Module = Module;
    Page.show();
    Page.Init(&Client);
    EXPECT_FALSE(Page.SkipButton->isVisible());
    Page.UpdateProgress(48, {}, 1000, 0);
    EXPECT_EQ(Page.SkipButton->isVisible(), Module != 9);
    EXPECT_TRUE(Page.CancelButton->isEnabled());
    EXPECT_EQ(Page.TopLabel->text(),
              "Searching lost files on the disk \"Disk 1\": Now performing an exhaustive scan of the unused space "
              "on the device.");
    // Four bytes of comment: the sector reached.
    const char16_t Sector[] = {600, 0};
    Page.UpdateProgress(48, QString::fromUtf16(Sector, 2), 1000, 10);
    EXPECT_EQ(Page.KWDriveMap->LastEmptyCell(), 600);
    Page.UpdateProgress(48, QStringLiteral("abc"), 1000, 20);
    EXPECT_EQ(Page.KWDriveMap->LastEmptyCell(), 600);
    // Other steps lock Cancel.
    Page.UpdateProgress(16, {}, 1000, 0);
    EXPECT_FALSE(Page.CancelButton->isEnabled());
  }
}

// The free-space scan's front on a disk of 3 TiB in 512-byte sectors: past sector 2^32 the comment has four
// units, lowest 16 bits first, and the map's front stands at that sector's cell, not wrapped to the start.
TEST(ScanPage, FreeSpaceFrontPastTwoTerabytes) {
  struct TCase {
    std::u16string Comment;
    Int64 Sector;
  };
  const TCase Cases[] = {
      {{600, 0}, 600},
      {{0x0800, 0x0000, 0x0001, 0x0000}, (Int64(1) << 32) + 2048},
      {{0xFFFF, 0xFFFF}, 0xFFFFFFFFLL},
      {{0x1234, 0x5678, 0x9ABC, 0x0DEF}, 0x0DEF9ABC56781234LL},
      {{0, 0, 0, 0x8000}, -1},  // no sector of a disk
      {{1, 2, 3}, -1},
      {{}, -1},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TfrScan::FrontSector(QString::fromStdU16String(C.Comment)), C.Sector) << C.Sector;

  uint32_t Now = 1000;
  SetTickCountSource([&] { return Now; });
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  TTestScan Page;
  Page.Module = 8;
  Page.Sectors = Int64(3) << 31;
  Page.show();
  Page.Init(&Client);
  ASSERT_EQ(Page.KWDriveMap->SectorsPerCell(), Int64(1) << 19);
  Page.UpdateProgress(48, {}, Page.Sectors, 0);
  Page.UpdateProgress(48, QString::fromStdU16String(Cases[1].Comment), Page.Sectors, 10);
  EXPECT_EQ(Page.KWDriveMap->LastEmptyCell(), 8192);
  // The bar's range is the whole disk, and two thirds of it gone leave half the time spent.
  Now += 60000;
  Page.UpdateProgress(48, {}, Page.Sectors, Int64(1) << 32);
  EXPECT_EQ(Page.ProgressBar->Max(), Page.Sectors);
  EXPECT_EQ(Page.ProgressBar->AreaMax(), Int64(1) << 32);
  EXPECT_EQ(Page.TimeLeftLabel->text(), EstimatedTimeLeftText(1000, 2.0 / 3));
  SetTickCountSource(nullptr);
}

// Answers the page's question with Button once it is open.
struct TAnswer {
  TAnswer(QMessageBox::StandardButton Button, std::function<void()> WhileOpen) {
    QTimer::singleShot(0, [=, this] { Answer(Button, WhileOpen); });
  }
  void Answer(QMessageBox::StandardButton Button, const std::function<void()>& WhileOpen) {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box) {
      QTimer::singleShot(5, [=, this] { Answer(Button, WhileOpen); });
      return;
    }
    Text = Box->text();
    Buttons = Box->standardButtons();
    WhileOpen();
    QTest::mouseClick(Box->button(Button), Qt::LeftButton);
    Answered = true;
  }
  // The question opens without a loop of its own: its answer comes once the test's loop turns.
  void Wait() {
    (void)QTest::qWaitFor([this] { return Answered; }, 10000);
  }
  bool Answered = false;
  QString Text;
  QMessageBox::StandardButtons Buttons;
};

TEST(ScanPage, CancelAndSkipQuestions) {
  struct Row {
    bool Skip;
    QMessageBox::StandardButton Answer;
    bool EnabledAfter;
  };
  const Row Rows[] = {
      {false, QMessageBox::Yes, false}, {false, QMessageBox::No, false}, {false, QMessageBox::Cancel, true},
      {true, QMessageBox::Yes, false},  {true, QMessageBox::No, true},
  };
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.Skip ? "skip " : "cancel ") + std::to_string(int(R.Answer)));
    drisket::TKWJobAdapter Adapter;
    TTestScan Page;
    Page.SetJob(&Adapter);
    Page.show();
    Page.Init(&Client);
    Page.UpdateProgress(48, {}, 100, 0);
    // The job is paused while the user decides; the window holds no lock of the job's meanwhile.
    bool Paused = false, Locked = true;
    TAnswer Answer(R.Answer, [&] {
      Paused = Adapter.Paused();
      std::thread Job([&] {
        Locked = !Client.JobStateLock().try_lock();
        if (!Locked) Client.JobStateLock().unlock();
      });
      Job.join();
    });
    QTest::mouseClick(R.Skip ? Page.SkipButton : Page.CancelButton, Qt::LeftButton);
    EXPECT_FALSE(Answer.Answered) << "the click waited for the answer in a loop of its own";
    Answer.Wait();
    EXPECT_TRUE(Paused);
    EXPECT_FALSE(Locked);
    EXPECT_FALSE(Adapter.Paused());
    if (R.Skip) {
      EXPECT_EQ(Answer.Text,
                "Skip free space scan?\n\nWarning: less files may be found if free space is not scanned.");
      EXPECT_EQ(Answer.Buttons, QMessageBox::Yes | QMessageBox::No);
    } else {
      EXPECT_EQ(Answer.Text, "Continue recovery using collected data?");
      EXPECT_EQ(Answer.Buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    }
    EXPECT_EQ(Page.CancelButton->isEnabled(), R.EnabledAfter);
    EXPECT_EQ(Page.SkipButton->isEnabled(), R.EnabledAfter);
  }
}

TEST(ScanPage, TimeLeftAndHints) {
  uint32_t Now = 1000;
  SetTickCountSource([&] { return Now; });
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  TTestScan Page;
  Page.Sectors = 5000000;
  Page.Init(&Client);
  Page.UpdateProgress(28, {}, 0, 0);  // no total yet
  const QString NoEstimate = Page.TimeLeftLabel->text();
  Now += 60000;
  Page.UpdateProgress(28, {}, 1000, 250);
  EXPECT_EQ(Page.TimeLeftLabel->text(), EstimatedTimeLeftText(1000, 0.25));
  EXPECT_NE(Page.TimeLeftLabel->text(), NoEstimate);
  // The free-space phase counts its time from its own start.
  Page.UpdateProgress(48, {}, 1000, 0);
  Now += 30000;
  Page.UpdateProgress(48, {}, 1000, 500);
  EXPECT_EQ(Page.TimeLeftLabel->text(), EstimatedTimeLeftText(61000, 0.5));
  SetTickCountSource(nullptr);

  EXPECT_EQ(Page.ProgressBarHint(Qt::NoModifier), "");
  EXPECT_EQ(Page.ProgressBarHint(Qt::ShiftModifier), "50%");
  EXPECT_EQ(Page.DriveMapHint(QPoint(0, 0), Qt::NoModifier), "");
  Page.KWDriveMap->resize(300, 300);
  const QString Hint = Page.DriveMapHint(QPoint(150, 150), Qt::ShiftModifier);
  const Int64 Sector = Page.KWDriveMap->PointToSector(150, 150);
  ASSERT_GT(Sector, 999);
  const QString Digits = QString::number(Sector);
  EXPECT_EQ(QString(Hint).remove(QLatin1Char(',')), Digits);
  EXPECT_EQ(Hint.size(), Digits.size() + (Digits.size() - 1) / 3);
  EXPECT_EQ(Hint.indexOf(QLatin1Char(',')), (Digits.size() - 1) % 3 + 1);
}

}  // namespace

namespace {

// The Mac edition's counters at a large font and nine-digit counts: no caption, number or square overlaps
// another, none is cut, and the Mac panel sits above the counters without covering them.
TEST(ScanPage, CountersNeverOverlapAtAnyFont) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  const QFont Saved = QApplication::font();
  for (int Pixels : {11, 15, 19}) {
    SCOPED_TRACE(Pixels);
    QFont F = Saved;
    F.setPixelSize(Pixels);
    QApplication::setFont(F);
    TTestScan Page;
    Page.Module = 12;
    Page.show();
    Page.Init(&Client);
    Page.resize(900, 640);
    Page.Counters = {123456789, 22334455, 3000000, 4000000, 500000000, 6, 700000000, 8, 9, 10, 11};
    Page.HFS = {100000000, 200000000, 300000000, 444444444, 555555555};
    Page.UpdateProgress(14, {}, 1000, 500);
    QApplication::processEvents();
    std::vector<QLabel*> Shown;
    for (QFrame* Panel : {Page.pnlMac, Page.CountersPanel})
      for (QLabel* L : Panel->findChildren<QLabel*>())
        if (L->isVisible()) Shown.push_back(L);
    ASSERT_GT(Shown.size(), 20u);
    auto Box = [&](QLabel* L) { return QRect(L->mapTo(&Page, QPoint(0, 0)), L->size()); };
    for (size_t I = 0; I < Shown.size(); ++I) {
      QLabel* A = Shown[I];
      // Not cut: the label is as wide and as high as its text needs.
      EXPECT_GE(A->width(), A->sizeHint().width()) << A->objectName().toStdString();
      if (!A->text().isEmpty()) EXPECT_GE(A->height(), A->fontMetrics().height()) << A->objectName().toStdString();
      for (size_t K = I + 1; K < Shown.size(); ++K)
        EXPECT_FALSE(Box(A).intersects(Box(Shown[K])))
            << A->objectName().toStdString() << " / " << Shown[K]->objectName().toStdString();
      // Inside the page, right of the drive map.
      EXPECT_TRUE(Page.rect().contains(Box(A))) << A->objectName().toStdString();
      EXPECT_GT(Box(A).left(), Page.DriveMapPanel->geometry().right());
    }
    EXPECT_FALSE(Page.pnlMac->geometry().intersects(Page.CountersPanel->geometry()));
    EXPECT_EQ(Page.lblHFSBTree->text(), "555555555");
    Page.grab().save(QString(KW_BIN_DIR) + "/../screenshots/mac-scan-counters-" + QString::number(Pixels) + ".png");
  }
  QApplication::setFont(Saved);
}

TEST(ScanPage, Layout) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  for (Byte Mode : {0, 1}) {
    TTestScan Page;
    Page.Mode = Mode;
    Page.show();
    Page.Init(&Client);
    Page.resize(800, 600);
    const int M = Page.TimeLeftLabel->x(), Half = M / 2;
    ASSERT_GT(M, 0);
    EXPECT_EQ(Page.CancelButton->geometry().bottom() + 1, 600 - M);
    EXPECT_EQ(Page.CancelButton->geometry().right() + 1, 800 - M);
    EXPECT_EQ(Page.SkipButton->geometry().right() + 1 + Half, Page.CancelButton->x());
    EXPECT_EQ(Page.ProgressBar->y(), Page.DriveMapPanel->geometry().bottom() + 1);
    const int SideX = Page.DriveMapPanel->geometry().right() + 1 + Half;
    EXPECT_EQ(Page.CountersPanel->x(), SideX);
    EXPECT_EQ(Page.CountersPanel->geometry().right() + 1, 800 - M);
    // The legend of a scan of known volumes sits above the counters.
    EXPECT_EQ(Page.LegendPanel->isVisible(), Mode == 1);
    EXPECT_EQ(Page.CountersPanel->y(),
              Page.DriveMapPanel->y() + (Mode == 1 ? Page.LegendPanel->height() : 0));
    EXPECT_EQ(Page.TopLabel->text().isEmpty(), Mode == 1);
  }
}

}  // namespace

// A report over 2^40 sectors places its findings evenly without a byte per sector scanned.
// The places computed without a byte per sector are those of the spread over the array, for every share of
// filled entries.
TEST(ScanPage, SpreadPlacesMatchTheSpreadArray) {
  for (Int64 Count : {1, 2, 3, 7, 64, 1000, 4097})
    for (Int64 Filled : {Int64(0), Int64(1), Int64(2), Count / 3, Count / 2, Count - 1, Count}) {
      if (Filled < 0 || Filled > Count) continue;
      std::vector<Byte> Array(size_t(Count), 255);
      for (Int64 I = 0; I < Filled; ++I) Array[size_t(I)] = Byte(I % 200);
      TfrScan::SpreadFindings(Array, Integer(Filled));
      std::vector<Int64> Expected;
      for (Int64 I = 0; I < Count; ++I)
        if (Array[size_t(I)] != 255) Expected.push_back(I);
      EXPECT_EQ(TfrScan::SpreadPlaces(Count, Filled), Expected) << Count << " " << Filled;
    }
}

TEST(ScanPage, HugeReportSpreadsWithoutAByteASector) {
  TInlineDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  TTestScan Page;
  const Int64 Huge = Int64(1) << 40;
  Page.Sectors = Huge;
  Page.Init(&Client);
  TKWDriveMap& Map = *Page.KWDriveMap;
  Page.Counters = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  Page.UpdateProgress(28, {}, Huge, Huge);
  const Int64 PerCell = Map.SectorsPerCell();
  ASSERT_GT(PerCell, 1);
  // Cells are found by rounding: look at the cell and its neighbours.
  auto Near = [&](Byte Cat, Int64 Sector) {
    const Integer C = Integer(Sector / PerCell);
    Int64 N = 0;
    for (Integer D = std::max(0, C - 1); D <= C + 1; ++D) N += Map.CellCount(Cat, D);
    return N;
  };
  EXPECT_EQ(Near(1, 0), 1);
  EXPECT_EQ(Near(2, Huge / 3), 1);
  EXPECT_EQ(Near(3, 2 * (Huge / 3)), 1);
}
