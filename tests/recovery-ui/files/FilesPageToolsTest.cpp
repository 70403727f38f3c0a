// The files page with its tools on a real FAT volume of pictures after the engine's stages: every found
// picture (deleted ones too) gets the thumbnail Qt makes of the original; the thumbnails stop at once when
// the page goes away; search tabs keep their check marks and filter in step with the Files tab and preview
// their selected row; the tab close question; the crosslink search of a file without crosslinks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include "controls/TrPageControl.h"
#include "recovery-ui/files/UFilesPageTools.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/viewer/UfmViewer.h"
#include "recovery-ui/files/UfmSearchDlg.h"
#include "recovery-ui/files/UfrSearchResult.h"
#include "recovery-ui/files/UfmFilePropertiesDlg.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/QtWait.h"
#include "tests/recovery-ui/FilePropertiesTestAccess.h"
#include "tests/recovery-ui/FilesPageTestSupport.h"
#include "tests/recovery-ui/PictureVolume.h"
#include "tests/recovery-ui/PropertyRowsSupport.h"

using namespace kw;
using namespace kw::drisket;

namespace {

void Shot(QWidget& W, const char* Name) {
  QApplication::processEvents();
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + "/" + Name + ".png");
}

struct TToolsPage {
  kwdrisket::TDrisketUnits Units;
  std::string Image;
  std::unique_ptr<TEngine> Engine;
  kwtest::TTestDispatcher Dispatcher;
  std::unique_ptr<TKWClient> Client;
  std::unique_ptr<kwdrisket::TAnsweredFilesPage> Page;
  TFilesPageTools* Tools = nullptr;
  std::vector<QString> Messages;
  bool Answer = true;
  // The tools' message boxes, read and answered with Answer as they open.
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Messages.push_back(Box.text());
    if (Box.icon() != QMessageBox::Question) return QMessageBox::Ok;
    return Answer ? QMessageBox::Yes : QMessageBox::No;
  }};

  TToolsPage() {
    Image = kwtest::Fixture("pictures-fat16", kwtest::PictureVolumeRecipe());
    Engine = kwdrisket::BuildFilesTree(Image);
    static const std::string Ini = kwdrisket::ScratchFolder("files-tools-settings").string() + "/drisket.ini";
    TfrFiles::SetSettingsFileName(Ini);
    Client = kwdrisket::EditionClient(Dispatcher, 1);
    Page = std::make_unique<kwdrisket::TAnsweredFilesPage>();
    Page->Answer = [this](int, const QString& T) {
      Messages.push_back(T);
      return Answer;
    };
    Page->resize(1000, 640);
    Page->Init(Client.get());
    Tools = AttachFilesPageTools(Page.get(), Client.get());
    Page->show();
    if (Engine) Page->EngineAvailable(15, Engine.get());
  }
  ~TToolsPage() {
    if (Page) Page->EngineIsNotAvailable();
    Page.reset();
  }
  TST_Folder* Folder(const std::u16string& Name) {
    for (Integer I = 0; I < Engine->Files()->ChildrensCount(); ++I)
      if (auto* V = dynamic_cast<TSR_Volume*>(Engine->Files()->Childrens(I)))
        for (Integer K = 0; V->RootFolder() && K < V->RootFolder()->ChildrensCount(); ++K)
          if (auto* D = AsFolder(V->RootFolder()->Childrens(K)); D && D->GetName() == Name) return D;  // the first
    return nullptr;
  }
  // A search through the dialog the tools open, filled as a user would (found files left unselected);
  // returns once the dialog has closed.
  void Search(const QString& Query) {
    Tools->SearchFiles();
    QPointer<TfmSearchDlg> Dlg = kwtest::OpenDialog<TfmSearchDlg>(Page.get());
    ASSERT_NE(Dlg, nullptr);
    Dlg->cbAutoSelect->setChecked(false);
    Dlg->QueryEdit->setText(Query);
    Dlg->FindButtonClick();
    KW_TRY_VERIFY(!Dlg || !Dlg->isVisible(), 120000);
  }
};

double MeanDifference(const QImage& A0, const QImage& B0) {
  const QImage A = A0.convertToFormat(QImage::Format_RGB32), B = B0.convertToFormat(QImage::Format_RGB32);
  double Sum = 0;
  for (int Y = 0; Y < A.height(); ++Y)
    for (int X = 0; X < A.width(); ++X) {
      const QRgb P = A.pixel(X, Y), Q = B.pixel(X, Y);
      Sum += std::abs(qRed(P) - qRed(Q)) + std::abs(qGreen(P) - qGreen(Q)) + std::abs(qBlue(P) - qBlue(Q));
    }
  return Sum / (3.0 * A.width() * A.height());
}

}  // namespace

TEST(FilesPageTools, ThumbnailsOfEveryFoundPictureMatchQtsOwn) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  ASSERT_TRUE(P.Engine);
  TST_Folder* Dcim = P.Folder(u"DCIM");
  ASSERT_NE(Dcim, nullptr);
  P.Page->SetThumbnailsView(true);
  P.Page->NavigateToFolder(Dcim);
  const auto Fls = kwtest::FlsFiles(P.Image);
  int Pictures = 0;
  for (Integer I = 0; I < Dcim->ChildrensCount(); ++I)
    if (auto* F = AsFile(Dcim->Childrens(I)); F && GraphicClassByFileName(F->GetName()) == TPictureKind::Jpeg) ++Pictures;
  ASSERT_EQ(Pictures, 8);
  // Every picture of the folder arrives in the cache, the page repainting as they come.
  auto Cached = [&] {
    int N = 0;
    for (Integer I = 0; I < Dcim->ChildrensCount(); ++I) {
      const QImage* B = nullptr;
      if (P.Tools->Cache().Get(reinterpret_cast<uintptr_t>(Dcim->Childrens(I)), B)) ++N;
    }
    return N;
  };
  KW_TRY_EQ(Cached(), int(Dcim->ChildrensCount()), 30000);
  ASSERT_NE(P.Tools->Extractor(), nullptr);
  const int Box = P.Tools->Extractor()->ThumbWidth();
  EXPECT_EQ(Box, P.Page->ThumbsListView->ThumbnailSize().MaxWidth() - 4);
  int Compared = 0;
  for (Integer I = 0; I < Dcim->ChildrensCount(); ++I) {
    auto* F = AsFile(Dcim->Childrens(I));
    if (!F || GraphicClassByFileName(F->GetName()) != TPictureKind::Jpeg) continue;
    const std::string Path = "DCIM/" + QString::fromStdU16String(F->GetName()).toStdString();
    SCOPED_TRACE(Path);
    const auto E = Fls.find(Path);
    ASSERT_NE(E, Fls.end());
    const QImage Ref = QImage::fromData(QByteArray::fromStdString(kwtest::Icat(P.Image, E->second.Inode)));
    const QRect R = FitThumbnailRect(Ref.width(), Ref.height(), Box, Box, false, false);
    const QImage Expected = Ref.scaled(R.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage* Got = nullptr;
    ASSERT_TRUE(P.Tools->Cache().Get(reinterpret_cast<uintptr_t>(F), Got));
    ASSERT_EQ(Got->size(), Expected.size());
    EXPECT_LT(MeanDifference(*Got, Expected), 6.0);
    ++Compared;
  }
  EXPECT_EQ(Compared, 8);
  Shot(*P.Page, "files-page-thumbnails");
}

TEST(FilesPageTools, ThumbnailsStopAtOnceWhenThePageGoesAway) {
  KW_REQUIRE_TOOLS("convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  ASSERT_TRUE(P.Engine);
  P.Page->SetThumbnailsView(true);
  P.Page->NavigateToFolder(P.Folder(u"DCIM"));
  QApplication::processEvents();
  QElapsedTimer T;
  T.start();
  P.Page->EngineIsNotAvailable();
  P.Page.reset();
  // Far below what the thumbnails of the folder take under a sanitizer, yet above a busy machine's delays.
  EXPECT_LT(T.elapsed(), 3000);
}

TEST(FilesPageTools, SearchTabsKeepMarksAndFilterInStepWithTheFilesTab) {
  KW_REQUIRE_TOOLS("convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  ASSERT_TRUE(P.Engine);
  P.Page->SetThumbnailsView(false);
  P.Search("IMG");
  P.Search("PHOTO");
  auto Frames = P.Tools->ResultFrames();
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(P.Page->PageControl->GetPage(1)->Caption(), "Search Result (*IMG*)");
  EXPECT_EQ(P.Page->PageControl->GetPage(2)->Caption(), "Search Result (*PHOTO*)");
  TfrSearchResult* Img = Frames[0];
  // Every volume the analysis found holds the six live IMG files (the deleted two lost their first letter).
  int Volumes = 0;
  for (Integer I = 0; I < P.Engine->Files()->ChildrensCount(); ++I)
    if (auto* V = dynamic_cast<TSR_Volume*>(P.Engine->Files()->Childrens(I)); V && V->RootFolder())
      for (Integer K = 0; K < V->RootFolder()->ChildrensCount(); ++K)
        if (auto* D = AsFolder(V->RootFolder()->Childrens(K)); D && D->GetName() == u"DCIM") ++Volumes;
  ASSERT_GE(Volumes, 1);
  EXPECT_EQ(Img->ItemCount(), 6 * Volumes);
  // A mark set in the tab shows on the Files tab and in the totals at once.
  P.Page->PageControl->SetActivePage(P.Page->PageControl->GetPage(1));
  const QString Before = P.Page->SelectedLabel->text();
  Img->ItemChecked(0);
  auto* F = AsFile(Img->Model()->ItemAt(0));
  ASSERT_NE(F, nullptr);
  EXPECT_TRUE(F->GetSelected());
  EXPECT_NE(P.Page->SelectedLabel->text(), Before);
  EXPECT_TRUE(P.Page->ChecksStale());
  EXPECT_TRUE(Frames[1]->ChecksStale);  // the other tab re-reads its marks when it is shown
  P.Page->PageControl->SetActivePage(P.Page->FilesTabSheet);
  P.Page->NavigateToFolder(AsFolder(F->Owner()));
  bool Shown = false;
  for (int R = 0; R < P.Page->FilesModel()->rowCount(); ++R)
    if (P.Page->FilesModel()->Item(R) == F)
      Shown = P.Page->FilesModel()->index(R, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked;
  EXPECT_TRUE(Shown);
  // A selection made on the Files tab marks every tab stale; the tab re-reads on activation.
  P.Page->SelectAllButtonClick();
  EXPECT_TRUE(Img->ChecksStale);
  P.Page->PageControl->SetActivePage(P.Page->PageControl->GetPage(1));
  EXPECT_FALSE(Img->ChecksStale);
  // The filter changed on the Files tab re-filters a tab on its activation, not before.
  P.Page->PageControl->SetActivePage(P.Page->FilesTabSheet);
  P.Page->ApplyFilter(true, false, true);
  EXPECT_TRUE(Img->FilterStale);
  EXPECT_EQ(Img->Model()->rowCount(), Img->ItemCount());
  P.Page->PageControl->SetActivePage(P.Page->PageControl->GetPage(1));
  EXPECT_FALSE(Img->FilterStale);
  Shot(*P.Page, "files-page-search-tab");
  // Closing asks; No keeps the tab.
  P.Answer = false;
  P.Page->PageControl->GetPage(2)->DoClose();
  EXPECT_EQ(P.Page->PageControl->GetPageCount(), 3);
  EXPECT_EQ(P.Messages.back(), "Close \"Search Result (*PHOTO*)\" page?");
  P.Answer = true;
  P.Page->PageControl->GetPage(2)->DoClose();
  EXPECT_EQ(P.Page->PageControl->GetPageCount(), 2);
  // The engine going away empties the lists and keeps the tabs; the page closes them without asking.
  const size_t Asked = P.Messages.size();
  P.Page->EngineIsNotAvailable();
  EXPECT_EQ(Img->ItemCount(), 0);
  EXPECT_EQ(P.Page->PageControl->GetPageCount(), 2);
  P.Page.reset();
  EXPECT_EQ(P.Messages.size(), Asked);
}

// On a result tab, Preview and Ctrl+Enter open the viewer on the tab's selected row, not the Files tab's.
TEST(FilesPageTools, PreviewOnASearchTabShowsTheSelectedResult) {
  KW_REQUIRE_TOOLS("convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  ASSERT_TRUE(P.Engine);
  P.Page->SetThumbnailsView(false);
  P.Search("IMG");
  ASSERT_EQ(P.Tools->ResultFrames().size(), 1u);
  TfrSearchResult* Tab = P.Tools->ResultFrames()[0];
  ASSERT_GT(Tab->ItemCount(), 1);
  auto Viewers = [] {
    std::vector<TfmViewer*> Out;
    for (QWidget* W : QApplication::topLevelWidgets())
      if (auto* V = qobject_cast<TfmViewer*>(W); V && V->isVisible()) Out.push_back(V);
    return Out;
  };
  struct {
    const char* How;
    int Row;
    std::function<void()> Ask;
  } const Cases[] = {
      {"the Preview button", 1, [&] { P.Page->ViewFileButton->click(); }},
      {"Ctrl+Enter", 0,
       [&] {
         P.Page->activateWindow();
         Tab->FilesList->setFocus();
         QTest::keyClick(Tab->FilesList, Qt::Key_Return, Qt::ControlModifier);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.How);
    const size_t Said = P.Messages.size();
    const QModelIndex Row = Tab->Model()->index(C.Row, 0);
    Tab->FilesList->setCurrentIndex(Row);
    Tab->FilesList->selectionModel()->select(Row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    auto* File = AsFile(Tab->Model()->ItemAt(C.Row));
    ASSERT_NE(File, nullptr);
    C.Ask();
    QApplication::processEvents();
    EXPECT_EQ(P.Messages.size(), Said) << P.Messages.back().toStdString();
    const auto Open = Viewers();
    ASSERT_EQ(Open.size(), 1u);
    EXPECT_EQ(Open[0]->ShownName(), SafeDisplayName(File->GetName()));
    (void)QTest::qWaitFor([&] { return !Open[0]->Loading(); }, 30000);
    Shot(*Open[0], "files-page-search-tab-preview");
    Open[0]->close();
    QApplication::processEvents();
  }
}

TEST(FilesPageTools, CrosslinkSearchOfAFileWithoutCrosslinks) {
  KW_REQUIRE_TOOLS("convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  ASSERT_TRUE(P.Engine);
  TST_Folder* Dcim = P.Folder(u"DCIM");
  TSL_File* File = nullptr;
  for (Integer I = 0; I < Dcim->ChildrensCount() && !File; ++I) File = AsFile(Dcim->Childrens(I));
  ASSERT_NE(File, nullptr);
  bool Close = true;
  P.Tools->FindCrosslinks(nullptr, File, Close);
  EXPECT_FALSE(Close);
  EXPECT_EQ(P.Messages.back(), "File has no crosslinks with other files.");
  EXPECT_EQ(P.Page->PageControl->GetPageCount(), 1);
  // Properties come through the page's command with the device of the engine.
  P.Tools->ShowItemProperties(File);
  auto* Dialog = kwtest::OpenDialog<TfmFilePropertiesDlg>(P.Page.get());
  ASSERT_NE(Dialog, nullptr);
  EXPECT_EQ(TFilePropertiesDlgTestAccess::Item(*Dialog), File);
  const TPropertiesSource& S = TFilePropertiesDlgTestAccess::Source(*Dialog);
  EXPECT_TRUE(S.OpenDevice && S.OpenDevice());
  Dialog->reject();
  // A known format that would not decode caches the no-preview picture; an unknown one an empty picture.
  TThumbnailInfo Damaged;
  Damaged.Item = File;
  Damaged.KnownFormat = true;
  Damaged.Bitmap = std::make_unique<QImage>();
  P.Tools->ThumbnailReady(nullptr, Damaged);
  const QImage* B = nullptr;
  ASSERT_TRUE(P.Tools->Cache().Get(reinterpret_cast<uintptr_t>(File), B));
  EXPECT_EQ(*B, dmResources()->JvPicClipNoPreview);
  TThumbnailInfo Unknown;
  Unknown.Item = Dcim;
  Unknown.Bitmap = std::make_unique<QImage>();
  P.Tools->ThumbnailReady(nullptr, Unknown);
  ASSERT_TRUE(P.Tools->Cache().Get(reinterpret_cast<uintptr_t>(Dcim), B));
  EXPECT_TRUE(B->isNull());
}

// A volume root's properties through the files page: the rows that hold only for a device the scan read
// whole are left out after a quick scan (the files model's device flag), and once the device is gone the
// source disk is named as the files model keeps it.
TEST(FilesPageTools, VolumePropertiesFollowTheFilesModelsDevice) {
  KW_REQUIRE_TOOLS("convert", "mcopy", "mkfs.fat");
  TToolsPage P;
  struct TCase {
    const char* Name;
    bool Quick;
    bool DeviceGone;
  };
  for (const TCase& C : {TCase{"full scan", false, false}, TCase{"quick scan", true, false},
                         TCase{"quick scan, device gone", true, true}}) {
    SCOPED_TRACE(C.Name);
    P.Page->EngineIsNotAvailable();
    P.Engine = kwdrisket::BuildFilesTree(P.Image, {}, C.Quick);
    ASSERT_TRUE(P.Engine);
    ASSERT_EQ(P.Engine->Files()->DoneQuickScan(), C.Quick);
    const QString DeviceName = QString::fromStdString(P.Engine->Drives()->GetFriendlyName(0));
    ASSERT_FALSE(DeviceName.isEmpty());
    if (C.DeviceGone) {
      auto* Image = dynamic_cast<TST_DiskImage*>(P.Engine->Drives()->GetItem(0));
      ASSERT_NE(Image, nullptr);
      P.Engine->Drives()->RemoveDiskImage(Image);
    }
    P.Page->EngineAvailable(15, P.Engine.get());
    TSR_Volume* Volume = P.Engine->Files()->Volumes().at(0);
    P.Tools->ShowItemProperties(Volume->RootFolder());
    auto* Dlg = kwtest::OpenDialog<TfmFilePropertiesDlg>(P.Page.get());
    ASSERT_NE(Dlg, nullptr);
    Dlg->ShowAdvanced();
    const QStringList Rows = kwdrisket::PropertyRows(Dlg->JvInspector->topLevelItem(0));
    Dlg->reject();
    ASSERT_FALSE(Rows.isEmpty());
    EXPECT_EQ(Rows.contains("[Flags]"), !C.Quick) << Rows.join("; ").toStdString();
    EXPECT_EQ(kwdrisket::RowValue(Rows, "Folders match") != "<none>", !C.Quick);
    EXPECT_EQ(kwdrisket::RowValue(Rows, "Files match") != "<none>", !C.Quick);
    EXPECT_NE(kwdrisket::RowValue(Rows, "Partition start sector"), "<none>");
    if (C.DeviceGone)
      EXPECT_EQ(kwdrisket::RowValue(Rows, "Source Disk"), "Disk is not found in the system: " + DeviceName);
    else
      EXPECT_TRUE(Rows.contains("[Disk Image]")) << Rows.join("; ").toStdString();
  }
}
