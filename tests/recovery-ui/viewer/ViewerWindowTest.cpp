// The file viewer window: which sheet and format a file opens in, code pages, pictures and documents, a
// 4 GiB file opening at once, a device whose reads stall, and the hex view of a deleted file of a real FAT
// volume against icat.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/jobs/KWClient.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/viewer/UfmViewer.h"
#include "tests/recovery-ui/PictureVolume.h"
#include "tests/recovery-ui/ViewerStreams.h"

using namespace kw;
using namespace kw::drisket;

namespace {

void Screenshot(QWidget& W, const QString& Name) {
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + "/" + Name + ".png");
}

std::unique_ptr<TStream64> Memory(const std::string& S) {
  return std::make_unique<TMemoryStream>(std::vector<Byte>(S.begin(), S.end()));
}

std::string QtJpeg(int W, int H) {
  QImage Img(W, H, QImage::Format_RGB32);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) Img.setPixel(X, Y, qRgb(X * 255 / W, 90, Y * 255 / H));
  QByteArray Out;
  QBuffer Buf(&Out);
  Buf.open(QIODevice::WriteOnly);
  Img.save(&Buf, "JPG", 90);
  return Out.toStdString();
}

// The bytes the hex format shows, read back from its lines.
std::string HexBytes(TFormat& F) {
  std::string Out;
  const Int64 Lines = F.GetLinesCount();
  for (Int64 I = 0; I < Lines; ++I) {
    const QString L = QString::fromStdU16String(F.GetLine(I));
    const int Start = L.indexOf("  ") + 2;
    for (int K = 0; K < 16; ++K) {
      const QString H = L.mid(Start + K * 3, 2);
      bool Ok = false;
      const int V = H.toInt(&Ok, 16);
      if (!Ok) break;
      Out.push_back(char(V));
    }
  }
  return Out;
}

// Shows the file and turns the event loop until its bytes have come and the load has ended.
void ShowAndWait(TfmViewer* V, std::unique_ptr<TStream64> Stream, const QString& Name) {
  V->ShowFile(std::move(Stream), Name);
  ASSERT_TRUE(QTest::qWaitFor([V] { return !V->Loading(); }, 60000));
}

// A device whose reads stall until the test opens the gate, as a failing disk retries a sector.
struct TGate {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Open = false;
  std::atomic<int> Entered{0}, Left{0};
  void Release() {
    {
      std::lock_guard L(Lock);
      Open = true;
    }
    Wake.notify_all();
  }
};
class TStallingStream : public kwtest::TPatternStream {
public:
  TStallingStream(Int64 Size, std::shared_ptr<TGate> Gate) : TPatternStream(Size), FGate(std::move(Gate)) {}
  Int64 Read64(void* Buffer, Int64 Count) override {
    ++FGate->Entered;
    {
      std::unique_lock L(FGate->Lock);
      FGate->Wake.wait(L, [this] { return FGate->Open; });
    }
    ++FGate->Left;
    return TPatternStream::Read64(Buffer, Count);
  }

private:
  std::shared_ptr<TGate> FGate;
};

// The longest time the event loop went without turning, measured by a 10 ms timer.
struct TLoopBeat {
  QElapsedTimer Clock;
  qint64 Last = 0, LongestGap = 0;
  int Beats = 0;
  QTimer Timer;
  TLoopBeat() {
    Clock.start();
    QObject::connect(&Timer, &QTimer::timeout, [this] {
      LongestGap = std::max(LongestGap, Clock.elapsed() - Last);
      Last = Clock.elapsed();
      ++Beats;
    });
    Timer.start(10);
  }
  void WaitBeats(int N) {
    const int Until = Beats + N;
    EXPECT_TRUE(QTest::qWaitFor([&] { return Beats >= Until; }, 30000));
  }
};

class ViewerWindow : public ::testing::Test {
protected:
  kwdrisket::TDrisketUnits Units;
};

}  // namespace

// Which sheet, format and labels a file opens with.
TEST_F(ViewerWindow, OpensEachKindOfContentOnItsSheet) {
  struct {
    const char* Name;
    std::string Data;
    const char* Sheet;
    Integer Format;
    bool Labels, Picture, Document;
  } const Cases[] = {
      {"notes.txt", std::string(1999999, 'a'), "tsText", 2, false, false, false},
      {"run.sh", "#!/bin/sh\nset -e\r\necho \"done\"\n", "tsText", 2, false, false, false},
      {"README", "Caf\xC3\xA9 notes\n\tindented\n", "tsText", 2, false, false, false},
      {"big.txt", std::string(2000000, 'a'), "tsText", 0, false, false, false},
      {"data.bin", std::string(5000, '\x01'), "tsText", 0, true, false, false},
      {"photo.dat", QtJpeg(320, 200), "tsPicture", 0, false, true, false},
      {"letter.doc", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Dear \\'e9l\\u233?ve,\\par second line}", "tsAdditional",
       0, false, false, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    QPointer<TfmViewer> V = new TfmViewer;
    ShowAndWait(V, Memory(C.Data), C.Name);
    EXPECT_EQ(V->Pages()->currentWidget()->objectName(), C.Sheet);
    EXPECT_EQ(V->FormatIndex(), C.Format);
    EXPECT_EQ(V->NotPreviewableLabel1()->isVisible(), C.Labels);
    EXPECT_EQ(V->NotPreviewableLabel2()->isVisible(), C.Labels);
    EXPECT_EQ(V->PictureTabVisible(), C.Picture);
    EXPECT_EQ(V->DocumentTabVisible(), C.Document);
    EXPECT_EQ(V->StatusPanel(0)->text(), C.Name);
    EXPECT_EQ(V->StatusPanel(1)->text(), "Done.");
    EXPECT_FALSE(V->CancelBtn()->isEnabled());
    EXPECT_TRUE(V->FormatBtn()->isEnabled());
    // A text file shows its own lines.
    if (std::string(C.Name) == "run.sh") {
      ASSERT_NE(V->UTV()->ActiveFormat(), nullptr);
      ASSERT_EQ(V->UTV()->ActiveFormat()->GetLinesCount(), 3);
      EXPECT_EQ(V->UTV()->ActiveFormat()->GetLine(1), u"set -e");
      EXPECT_EQ(V->UTV()->ActiveFormat()->GetLine(2), u"echo \"done\"");
    }
    if (C.Document) EXPECT_EQ(V->DocumentView()->toPlainText(), QString::fromUtf8("Dear \xC3\xA9l\xC3\xA9ve,\nsecond line"));
    if (C.Picture) {
      ASSERT_NE(V->Image()->pixmap().width(), 0);
      EXPECT_EQ(V->Image()->pixmap().size(), QSize(320, 200));
    }
    Screenshot(*V, QString("viewer-") + C.Name);
    V->close();
    QApplication::processEvents();
  }
}

TEST_F(ViewerWindow, WindowFitsThePictureUpToTheScreenEdges) {
  auto* Mid = new TfmViewer;
  ShowAndWait(Mid, Memory(QtJpeg(650, 600)), "mid.jpg");
  const QSize Viewport = Mid->findChild<QScrollArea*>("ScrollBox")->viewport()->size();
  EXPECT_EQ(Viewport, QSize(652, 602));  // the picture and the panel's border
  Mid->close();
  auto* Big = new TfmViewer;
  ShowAndWait(Big, Memory(QtJpeg(4000, 3000)), "big.jpg");
  const QRect Avail = Big->screen()->availableGeometry();
  EXPECT_EQ(Big->frameGeometry().right(), Avail.right());
  EXPECT_EQ(Big->frameGeometry().bottom(), Avail.bottom());
  Big->close();
}

// Where no window manager places it, the window still opens at a share of the screen, wide enough for
// whole hex lines (a small picture does not shrink it), centred, and named after its file, whose control
// characters are replaced.
TEST_F(ViewerWindow, OpensWideEnoughForWholeHexLinesAndNamesItsFile) {
  struct {
    const char* Label;
    std::function<std::unique_ptr<TStream64>()> Stream;
    QString Name;
  } const Cases[] = {
      {"small picture", [] { return Memory(QtJpeg(48, 32)); }, QString("tiny\x01pic\x1b[2J.jpg")},
      {"4 GiB file", [] { return std::unique_ptr<TStream64>(new kwtest::TPatternStream(Int64(4) << 30)); },
       QString("disk-part.bin")},
      {"long name", [] { return Memory(std::string(3000, 'x')); }, QString(600, QChar('n')) + ".bin"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Label);
    auto* V = new TfmViewer;
    ShowAndWait(V, C.Stream(), C.Name);
    V->Pages()->setCurrentWidget(V->tsText());
    V->SetFormat(0);
    QApplication::processEvents();
    const QRect Avail = V->screen()->availableGeometry();
    EXPECT_TRUE(Avail.contains(V->frameGeometry())) << V->frameGeometry().x() << "," << V->frameGeometry().width();
    EXPECT_GE(V->width(), std::min(Avail.width(), std::max(589, Avail.width() * 7 / 10)));
    EXPECT_GE(V->height(), std::min(Avail.height(), std::max(414, Avail.height() * 7 / 10)));
    EXPECT_LE(std::abs(V->frameGeometry().center().x() - Avail.center().x()), 1);
    // A whole hex line shows: nothing to scroll sideways.
    EXPECT_GE(V->UTV()->viewport()->width(), V->HexLineWidth());
    EXPECT_GE(V->UTV()->viewport()->width(),
              V->UTV()->ActiveFormat()->GetMaxLineLength() * V->UTV()->CharWidth());
    EXPECT_FALSE(V->UTV()->horizontalScrollBar()->isEnabled());
    // The title names the file; nothing of the name reaches it unescaped.
    EXPECT_TRUE(V->windowTitle().startsWith("File Viewer - ")) << V->windowTitle().toStdString();
    EXPECT_TRUE(V->windowTitle().contains(V->ShownName().left(20)));
    for (QChar Ch : V->windowTitle()) EXPECT_GE(Ch.unicode(), 0x20);
    EXPECT_EQ(V->StatusPanel(0)->toolTip(), V->ShownName());
    EXPECT_LE(V->StatusPanel(0)->fontMetrics().horizontalAdvance(V->StatusPanel(0)->text()),
              V->StatusPanel(0)->width());
    Screenshot(*V, QString("viewer-size-") + QString(C.Label).replace(' ', '-'));
    V->close();
    QApplication::processEvents();
  }
}

TEST_F(ViewerWindow, DamagedPictureShowsTheErrorAndKeepsTheTextSheet) {
  std::string J = QtJpeg(64, 64).substr(0, 20);
  auto* V = new TfmViewer;
  ShowAndWait(V, Memory(J), "broken.jpg");
  auto* Box = V->findChild<QMessageBox*>();
  ASSERT_NE(Box, nullptr);
  EXPECT_EQ(Box->text(), "Invalid file format.");
  EXPECT_EQ(Box->windowTitle(), "Error");
  EXPECT_FALSE(V->PictureTabVisible());
  EXPECT_EQ(V->Pages()->currentWidget(), V->tsText());
  Box->close();
  V->close();
}

TEST_F(ViewerWindow, CodePagesListUnicodeFirstAndTheChoiceCarriesToTheNextViewer) {
  auto* A = new TfmViewer;
  ShowAndWait(A, Memory("abc"), "a.bin");
  const auto Actions = A->CodePagesMenu()->actions();
  ASSERT_GT(Actions.size(), 10);
  EXPECT_EQ(Actions[0]->text(), "Unicode");
  EXPECT_EQ(Actions[0]->data().toInt(), -1);
  for (int I = 2; I < Actions.size(); ++I) EXPECT_LT(Actions[I - 1]->data().toInt(), Actions[I]->data().toInt());
  QAction* Cyr = nullptr;
  for (QAction* X : Actions)
    if (X->data().toInt() == 1251) Cyr = X;
  ASSERT_NE(Cyr, nullptr);
  EXPECT_EQ(Cyr->text(), "1251" + QString(7, QChar(' ')) + " Cyrillic (Windows)");
  Cyr->trigger();
  EXPECT_EQ(A->CodePage(), 1251);
  auto* B = new TfmViewer;
  ShowAndWait(B, Memory("abc"), "b.bin");
  EXPECT_EQ(B->CodePage(), 1251);
  // The formats menu holds the registered formats; choosing one reloads the text view.
  const auto Formats = B->FormatsMenu()->actions();
  ASSERT_EQ(Formats.size(), 3);
  EXPECT_EQ(Formats[0]->text(), "Hex");
  Formats[1]->trigger();
  EXPECT_EQ(B->FormatIndex(), 1);
  EXPECT_TRUE(Formats[1]->isChecked());
  A->close();
  B->close();
  SetLastChosenCodePage(65001);
}

// Reads on demand: a 4 GiB file shows at once and its last line is there.
TEST_F(ViewerWindow, FourGibibyteFileOpensAtOnceAndScrollsToItsEnd) {
  const Int64 Size = Int64(4) << 30;
  auto* V = new TfmViewer;
  QElapsedTimer T;
  T.start();
  ShowAndWait(V, std::make_unique<kwtest::TPatternStream>(Size), "disk-part.bin");
  EXPECT_LT(T.elapsed(), 3000);
  ASSERT_NE(V->UTV()->ActiveFormat(), nullptr);
  EXPECT_EQ(V->UTV()->ActiveFormat()->GetLinesCount(), Size / 16);
  V->UTV()->SetTopLine(Size / 16 - 1);
  QString Last;
  (void)QTest::qWaitFor([&] {
    Last = QString::fromStdU16String(V->UTV()->ActiveFormat()->GetLine(Size / 16 - 1));
    return !Last.endsWith("reading...");
  }, 10000);
  EXPECT_TRUE(Last.contains("FFFFFFF0  F0 F1 F2")) << "[" << Last.toStdString() << "]";
  EXPECT_LT(T.elapsed(), 5000);
  Screenshot(*V, "viewer-4gib-end");
  V->close();
}

TEST_F(ViewerWindow, EscapeClosesAndTheOwnerTakesItsViewersAlong) {
  auto Owner = std::make_unique<QObject>();
  QPointer<TfmViewer> V = new TfmViewer(Owner.get());
  ShowAndWait(V, Memory("x"), "x.bin");
  Owner.reset();
  EXPECT_TRUE(V.isNull());
  QPointer<TfmViewer> W = new TfmViewer;
  ShowAndWait(W, Memory("x"), "x.bin");
  QTest::keyClick(W, Qt::Key_Escape);
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(W.isNull());
}

// A deleted file of a real FAT volume, read from the device through its found-file stream: the hex view
// shows exactly the bytes icat gives.
TEST_F(ViewerWindow, HexOfADeletedFileEqualsIcat) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume Vol;
  int Checked = 0;
  for (const auto& [Path, F] : Vol.Tree) {
    if (!F.Deleted) continue;
    SCOPED_TRACE(Path);
    const auto Fls = Vol.Fls.find(Path);
    ASSERT_NE(Fls, Vol.Fls.end());
    ASSERT_TRUE(Fls->second.Deleted);
    auto S = F.Node->GetDataStream(0, Vol.Disk.get(), false, 0, 0, 512);
    ASSERT_TRUE(S);
    auto* V = new TfmViewer;
    ShowAndWait(V, std::move(S), QString::fromStdU16String(F.Node->GetName()));
    V->Pages()->setCurrentWidget(V->tsText());
    V->SetFormat(0);
    ASSERT_NE(V->UTV()->ActiveFormat(), nullptr);
    const std::string Shown = HexBytes(*V->UTV()->ActiveFormat());
    EXPECT_EQ(Shown, kwtest::Icat(Vol.Image, Fls->second.Inode));
    if (Path == "NOTES.TXT" || Path == "xOTES.TXT") Screenshot(*V, "viewer-deleted-notes");
    V->close();
    ++Checked;
  }
  EXPECT_EQ(Checked, 4);
}

// A device whose reads stall holds neither the window nor its Cancel: the window shows at once, the event
// loop keeps turning, Cancel gives a raw view and a window that closes while the read still waits; a
// read that ends late fills the view in.
TEST_F(ViewerWindow, AStalledDeviceNeverHoldsTheWindow) {
  TLoopBeat Beat;
  auto Gate = std::make_shared<TGate>();
  QPointer<TfmViewer> V = new TfmViewer;
  V->ShowFile(std::make_unique<TStallingStream>(1 << 20, Gate), "disk.bin");
  EXPECT_TRUE(V->isVisible());
  (void)QTest::qWaitFor([&] { return Gate->Entered != 0; }, 30000);
  ASSERT_EQ(Gate->Entered, 1);
  Beat.WaitBeats(3);
  EXPECT_TRUE(V->Loading());
  EXPECT_TRUE(V->CancelBtn()->isEnabled());
  EXPECT_EQ(V->StatusPanel(1)->text(), "Loading 0%");
  Screenshot(*V, "viewer-stalled-device");
  V->CancelBtn()->click();
  EXPECT_FALSE(V->Loading());
  EXPECT_FALSE(V->CancelBtn()->isEnabled());
  EXPECT_TRUE(V->FormatBtn()->isEnabled());
  EXPECT_EQ(V->StatusPanel(1)->text(), "Cancelled.");
  ASSERT_NE(V->UTV()->ActiveFormat(), nullptr);
  EXPECT_EQ(V->UTV()->ActiveFormat()->GetLine(0), u"000000  reading...");
  Beat.WaitBeats(3);
  V->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(V.isNull()) << "the window closes while the read still waits";
  EXPECT_LT(Beat.LongestGap, 2000) << "the loop never waited on the device (generous for a loaded machine)";
  Gate->Release();
  (void)QTest::qWaitFor([&] { return Gate->Left != 0; }, 30000);
  EXPECT_EQ(Gate->Left, 1);

  // Not cancelled: once the device answers, the load ends and the view shows the bytes.
  auto Late = std::make_shared<TGate>();
  auto* W = new TfmViewer;
  W->ShowFile(std::make_unique<TStallingStream>(1 << 20, Late), "disk.bin");
  (void)QTest::qWaitFor([&] { return Late->Entered != 0; }, 30000);
  Beat.WaitBeats(2);
  EXPECT_TRUE(W->Loading());
  Late->Release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !W->Loading(); }, 30000));
  EXPECT_EQ(W->StatusPanel(1)->text(), "Done.");
  EXPECT_TRUE(QString::fromStdU16String(W->UTV()->ActiveFormat()->GetLine(1)).startsWith("000010  10 11 12"));
  W->close();
}

// A window gone while its read stalls leaves the read to end alone; the job, told that the pages let go
// of the engine, waits on its own thread until that read has returned before it changes or frees the
// engine the read uses, and the window's loop turns meanwhile.
TEST_F(ViewerWindow, TheJobOutwaitsAStalledReadOfAClosedWindowBeforeItChangesTheEngine) {
  TKWJobAdapter Adapter;
  TKWClient Client(Adapter);
  Adapter.Bind(Client);
  TLoopBeat Beat;
  auto Gate = std::make_shared<TGate>();
  // The files page that opened the viewer goes (the job moves on), taking its viewer along.
  auto* Page = new QWidget;
  QPointer<TfmViewer> V = new TfmViewer(Page);
  V->ShowFile(std::make_unique<TStallingStream>(1 << 20, Gate), "disk.bin");
  (void)QTest::qWaitFor([&] { return Gate->Entered != 0; }, 30000);
  ASSERT_EQ(Gate->Entered, 1);
  delete Page;
  ASSERT_TRUE(V.isNull());
  std::atomic<bool> Moved{false};
  std::thread Job([&] {
    Client.OnEngineIsNotAvalable(&Client, jpFilesPage, nullptr);
    Moved = true;  // the job would change the engine now
  });
  Beat.WaitBeats(10);
  EXPECT_FALSE(Moved) << "the job went on while a read still used the engine";
  Gate->Release();
  (void)QTest::qWaitFor([&] { return Moved.load(); }, 30000);
  EXPECT_TRUE(Moved);
  EXPECT_EQ(Gate->Left, 1);
  Job.join();
  EXPECT_LT(Beat.LongestGap, 2000) << "the loop never waited on the device (generous for a loaded machine)";
}
