// The partition search dialog's ways out: the close box and Escape ask before they stop a running search,
// the terminate button stops it at once, and a finished search closes without a question.
#include <gtest/gtest.h>

#include <QTest>

#include <string>
#include <vector>

#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmScanProgress.h"
#include "parttools/UfrBasicPage.h"

using namespace kw::morrowcap;

namespace {

int Stops = 0;

// The library's search, played by the test: it runs until it is stopped.
int32_t StartRunning(TScanThreadParams* P) {
  P->bIsThreadActive = 1;
  P->iMaxPos = 200;
  P->iCurrPos = 85;
  return 1;
}
int32_t Stop(TScanThreadParams* P) {
  ++Stops;
  P->bRequestForStop = 1;
  P->bIsThreadActive = 0;
  return 1;
}

class ScanDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    FStart = kw::g_oStartScan;
    FStop = kw::g_oTerminateScan;
    kw::g_oStartScan = &StartRunning;
    kw::g_oTerminateScan = &Stop;
    Stops = 0;
    MessageBoxHook() = [this](QWidget*, const QString&, const QString& Text, QMessageBox::Icon,
                              QMessageBox::StandardButtons) {
      Questions.push_back(Text.toStdString());
      return Answer;
    };
  }
  void TearDown() override {
    kw::g_oStartScan = FStart;
    kw::g_oTerminateScan = FStop;
    MessageBoxHook() = nullptr;
  }
  std::vector<std::string> Questions;
  QMessageBox::StandardButton Answer = QMessageBox::No;

 private:
  kw::TStartScan FStart = nullptr;
  kw::TTerminateScanProcess FStop = nullptr;
};

const char* const Question = "Do you want to terminate the scan process?";

TEST_F(ScanDialog, ClosingARunningSearchAsksFirstAndStopsItOnlyOnYes) {
  enum TWay { CloseBox, Escape, Button };
  struct TCase {
    TWay Way;
    QMessageBox::StandardButton Answer;
    bool Asked, Closed;
  };
  const TCase Cases[] = {{CloseBox, QMessageBox::No, true, false}, {CloseBox, QMessageBox::Yes, true, true},
                         {Escape, QMessageBox::No, true, false},   {Escape, QMessageBox::Yes, true, true},
                         {Button, QMessageBox::No, false, true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(int(C.Way) * 10 + (C.Answer == QMessageBox::Yes));
    Questions.clear();
    Stops = 0;
    Answer = C.Answer;
    TScanProgress Dlg;
    Dlg.show();
    // The dialog polls the search once a second; a loaded machine may fire the timer late.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Dlg.lblProgressInfo->text() == "Done: 42.5 % "; }, 10000))
        << Dlg.lblProgressInfo->text().toStdString();
    if (C.Way == CloseBox) Dlg.close();
    else if (C.Way == Escape) QTest::keyClick(&Dlg, Qt::Key_Escape);
    else Dlg.qmScanTerminate->click();
    EXPECT_EQ(Questions, C.Asked ? std::vector<std::string>{Question} : std::vector<std::string>{});
    EXPECT_EQ(Dlg.isVisible(), !C.Closed);
    EXPECT_EQ(Stops, C.Closed ? 1 : 0);
    EXPECT_EQ(kw::g_oScanParam.bIsThreadActive, C.Closed ? 0u : 1u);
    // A stopped search is never a table to write.
    EXPECT_FALSE(Dlg.IsScanDone());
    kw::g_oScanParam.bIsThreadActive = 0;
  }
}

TEST_F(ScanDialog, FinishedSearchClosesWithoutAQuestionAndKeepsItsResult) {
  TScanProgress Dlg;
  Dlg.show();
  // The search ends by itself with three partitions.
  kw::g_oScanParam.bIsThreadActive = 0;
  kw::g_oScanParam.iFoundItems = 3;
  kw::g_oScanParam.iErrorCode = 0;
  EXPECT_TRUE(QTest::qWaitFor([&] { return Dlg.qmScanTerminate->text() == "The scan is finished"; }, 10000))
      << Dlg.qmScanTerminate->text().toStdString();
  QTest::keyClick(&Dlg, Qt::Key_Escape);
  EXPECT_TRUE(Questions.empty());
  EXPECT_FALSE(Dlg.isVisible());
  EXPECT_EQ(Stops, 0);
  EXPECT_TRUE(Dlg.IsScanDone());
}

// The found table as the library gives it: one partition an MBR addresses and one past 2^32 sectors.
int32_t FoundNearAndFar(TScanThreadParams* P) {
  P->oPartitionInfo = ::TPartitionTable{};
  ::TPartitionRawInfo& Near = P->oPartitionInfo.PartitionItem[0];
  Near.iType = 0x07;
  Near.iStartOffset = 2048;
  Near.iLength = 32768;
  Near.oStartPos[1] = 0x21;
  ::TPartitionRawInfo& Far = P->oPartitionInfo.PartitionItem[1];
  Far.iType = 0x0E;
  ::SetEntryWide(Far, (1ull << 32) + 2048, 65536);
  return 1;
}

// The found table shows the far partition at its own start; a drive's own table holding the same bytes
// (a flag byte of 1 on a damaged disk) is shown as the entry's fields say.
TEST(PartitionTableViewer, PartitionPastAnMbrsReachIsShownAtItsOwnStart) {
  const kw::TGetPartitionInfo Saved = kw::g_oGetPartitionInfo;
  kw::g_oGetPartitionInfo = &FoundNearAndFar;
  struct TRow {
    const char *Offset, *Length, *Boot, *Sc, *Sh, *Ss;
  };
  struct TCase {
    int Source;
    TRow Rows[2];
  };
  const TCase Cases[] = {
      {2, {{"2048", "32768", " No", "0", "0", "33"}, {"4294969344", "65536", " No", "1023", "254", "63"}}},
      {1, {{"2048", "32768", " No", "0", "0", "33"}, {"2048", "65536", " Bootable", "0", "1", "0"}}}};
  for (const TCase& C : Cases) {
    TPartitionTableViewer V;
    ASSERT_TRUE(V.LoadPartitionTable(C.Source));
    for (size_t N = 0; N < 2; ++N) {
      SCOPED_TRACE(C.Source * 10 + int(N));
      const auto& E = V.Entries[N];
      const TRow& R = C.Rows[N];
      EXPECT_EQ(E.Offset->text().toStdString(), R.Offset);
      EXPECT_EQ(E.Length->text().toStdString(), R.Length);
      EXPECT_EQ(E.Boot->text().toStdString(), R.Boot);
      EXPECT_EQ(E.SC->text().toStdString(), R.Sc);
      EXPECT_EQ(E.SH->text().toStdString(), R.Sh);
      EXPECT_EQ(E.SS->text().toStdString(), R.Ss);
    }
  }
  kw::g_oGetPartitionInfo = Saved;
}

}  // namespace
