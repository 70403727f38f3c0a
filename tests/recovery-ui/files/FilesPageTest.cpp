// The files page on a real disk (FAT32 with deleted files and NTFS, made by mkfs tools) after the engine's
// stages: the tree it shows equals The Sleuth Kit's fls -r -p for each volume; the tri-state rules, the
// filter, the totals, history, move up and find by name behave as the page promises.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QDir>

#include <set>
#include <sstream>

#include "engine/devices/KWDiskImages.h"
#include "platform/KWIniFile.h"
#include "recovery-ui/KWDisplayTexts.h"

#include "tests/recovery-ui/FilesPageTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::TShownEntry;

struct TFlsEntry {
  bool Folder = false;
  bool Deleted = false;
};

// fls -r -p of the volume at Start: path -> kind and deleted flag; the file system's own entries ($...),
// the volume label and orphan folders are left out (the page does not list them).
std::map<std::string, TFlsEntry> Fls(const std::string& Image, int64_t Start) {
  std::map<std::string, TFlsEntry> R;
  std::istringstream Lines(kwtest::ShellOut("fls -r -p -o " + std::to_string(Start) + " '" + Image + "'"));
  std::string L;
  while (std::getline(Lines, L)) {
    const size_t Tab = L.find('\t');
    if (Tab == std::string::npos) continue;
    std::string Path = L.substr(Tab + 1);
    if (Path.empty() || Path[0] == '$' || Path.find("/$") != std::string::npos) continue;
    if (L.rfind("v/v", 0) == 0 || L.find("(Volume Label") != std::string::npos) continue;
    TFlsEntry E;
    E.Folder = L.rfind("d/d", 0) == 0;
    E.Deleted = L.find("* ") == 4;
    R[Path] = E;
  }
  return R;
}

// A page on the built engine, as the main form makes it at the files position.
struct TPage {
  explicit TPage(int ModuleId, TEngine* E) {
    static const std::string Ini = kwdrisket::ScratchFolder("files-page-settings").string() + "/drisket.ini";
    TfrFiles::SetSettingsFileName(Ini);
    Client = kwdrisket::EditionClient(Dispatcher, ModuleId);
    Page = std::make_unique<kwdrisket::TAnsweredFilesPage>();
    Page->Answer = [this](int Kind, const QString& Text) {
      Messages.push_back(Text.toStdString());
      (void)Kind;
      return Answer;
    };
    Page->resize(1000, 600);
    Page->Init(Client.get());
    Page->SetThumbnailsView(false);
    Page->show();
    Page->EngineAvailable(15, E);
  }
  ~TPage() {
    if (Page) Page->EngineIsNotAvailable();
    Page.reset();
  }
  kwtest::TTestDispatcher Dispatcher;
  std::unique_ptr<TKWClient> Client;
  std::unique_ptr<kwdrisket::TAnsweredFilesPage> Page;
  std::vector<std::string> Messages;
  bool Answer = true;
};

void Shot(QWidget& W, const char* Name) {
  QApplication::processEvents();
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + QStringLiteral("/files-page-") + QLatin1String(Name) + QStringLiteral(".png"));
}

class FilesPageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Units = new kwdrisket::TDrisketUnits;
    Disk = kwdrisket::RecoveryDisk();
    Engine = kwdrisket::BuildFilesTree(Disk).release();
  }
  static void TearDownTestSuite() {
    delete Engine;
    Engine = nullptr;
    delete Units;
  }
  static kwdrisket::TDrisketUnits* Units;
  static std::string Disk;
  static TEngine* Engine;
};
kwdrisket::TDrisketUnits* FilesPageTest::Units = nullptr;
std::string FilesPageTest::Disk;
TEngine* FilesPageTest::Engine = nullptr;

TEST_F(FilesPageTest, ShowsEveryPathTheSleuthKitLists) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fls");
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  const auto Truth = kwdrisket::SleuthKitVolumes(Disk);
  ASSERT_EQ(Truth.size(), 2u);
  Shot(Page, "list");
  std::vector<TSR_Volume*> Volumes = Engine->Files()->Volumes();
  for (const auto& T : Truth) {
    SCOPED_TRACE(T.FileSystem);
    TSR_Volume* V = nullptr;
    for (TSR_Volume* C : Volumes)
      if (Int64(C->VolumeStart()) == T.Start) V = C;
    ASSERT_NE(V, nullptr);
    ASSERT_NE(V->RootFolder(), nullptr);
    std::map<std::string, TShownEntry> Shown;
    kwdrisket::WalkShown(Page, V->RootFolder(), "", Shown);
    const auto Listed = Fls(Disk, T.Start);
    // A deleted FAT entry has lost its first character: each tool puts its own mark there.
    const bool Fat = T.FileSystem.find("FAT") != std::string::npos;
    auto Line = [Fat](std::string Path, bool Folder, bool Deleted) {
      const size_t Slash = Path.rfind('/');
      if (Fat && Deleted) Path[Slash == std::string::npos ? 0 : Slash + 1] = '?';
      return (Folder ? "d " : "f ") + std::string(Deleted ? "* " : "  ") + Path + "\n";
    };
    std::string Report, FlsReport;
    for (auto& [Path, E] : Shown) Report += Line(Path, E.Folder, E.Deleted);
    for (auto& [Path, E] : Listed) FlsReport += Line(Path, E.Folder, E.Deleted);
    EXPECT_EQ(Report, FlsReport);
    EXPECT_GE(Shown.size(), 2u);
  }
}

}  // namespace

namespace {

TST_Folder* ChildFolder(TST_Folder* F, const char16_t* Name) {
  for (Integer i = 0; i < F->GetChildrensCount(); ++i)
    if (auto* D = AsFolder(F->GetChildren(i)); D && D->GetName() == Name) return D;
  return nullptr;
}

TSR_Volume* VolumeOf(TEngine* E, bool Fat) {
  for (TSR_Volume* V : E->Files()->Volumes())
    if ((dynamic_cast<TSR_FATVolume*>(V) != nullptr) == Fat) return V;
  return nullptr;
}

// Selected files and bytes over the whole files model, for the labels.
std::string SelectedText(TEngine* E) {
  return "Selected <b>" + FormatDriveSize(E->Files()->GetCFilesSize()) + "</b> in <b>" +
         std::to_string(E->Files()->GetCFilesCount()) + "</b> files.";
}

int RowNamed(TfrFiles& Page, const char* Name) {
  for (int r = 0; r < Page.FilesModel()->rowCount(); ++r)
    if (Page.FilesModel()->index(r, 0).data().toString() == QLatin1String(Name)) return r;
  return -1;
}

void ClearSelection(TEngine* E) {
  for (TSR_Volume* V : E->Files()->Volumes())
    for (TST_Folder* F : {V->RootFolder(), V->RawRoot()})
      if (F) F->ChangeSelection(false, false);
}

}  // namespace

// Tri-state rules: a click on a folder selects all its visible files unless all are selected already, in
// which case it clears them; ancestors show mixed; files hidden by the filter keep their state; the totals
// follow at once.
TEST_F(FilesPageTest, TriStateSelectionFollowsTheVisibleFiles) {
  ASSERT_NE(Engine, nullptr);
  ClearSelection(Engine);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  TST_Folder* Root = VolumeOf(Engine, true)->RootFolder();
  TST_Folder* Photos = ChildFolder(Root, u"PHOTOS");
  ASSERT_NE(Photos, nullptr);
  Page.NavigateToFolder(Photos);
  const QModelIndex PhotosNode = Page.CurrentFolderNode();
  const QModelIndex RootNode = PhotosNode.parent();
  auto State = [&](const QModelIndex& I) { return I.data(Qt::CheckStateRole).value<Qt::CheckState>(); };
  EXPECT_EQ(State(PhotosNode), Qt::Unchecked);
  // Through the model, as a click on the check box does.
  Page.FoldersModel()->setData(PhotosNode, Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(State(PhotosNode), Qt::Checked);
  EXPECT_EQ(State(RootNode), Qt::PartiallyChecked);
  EXPECT_EQ(Photos->GetCFilesCount(), 3u);  // NUMBERS.TXT, OLD/ODD.TXT and the deleted one
  EXPECT_EQ(Page.SelectedLabel->text().toStdString(), SelectedText(Engine));
  // Every row of the shown folder is checked, its subfolder too.
  for (int r = 0; r < Page.FilesModel()->rowCount(); ++r)
    EXPECT_EQ(Page.FilesModel()->index(r, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked) << r;
  // A file of the list: unchecked, the folder goes mixed.
  const int Numbers = RowNamed(Page, "NUMBERS.TXT");
  ASSERT_GE(Numbers, 0);
  Page.FilesModel()->setData(Page.FilesModel()->index(Numbers, 0), Qt::Unchecked, Qt::CheckStateRole);
  EXPECT_EQ(State(PhotosNode), Qt::PartiallyChecked);
  EXPECT_EQ(Page.SelectedLabel->text().toStdString(), SelectedText(Engine));
  // Mixed: a click selects all again; checked: a click clears.
  Page.FoldersModel()->setData(PhotosNode, Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(State(PhotosNode), Qt::Checked);
  Page.FoldersModel()->setData(PhotosNode, Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(State(PhotosNode), Qt::Unchecked);
  EXPECT_EQ(State(RootNode), Qt::Unchecked);
  // With the deleted files hidden, selecting the folder leaves its deleted file alone.
  Page.ApplyFilter(true, false, true);
  Page.NavigateToFolder(Photos);
  Page.FoldersModel()->setData(Page.CurrentFolderNode(), Qt::Checked, Qt::CheckStateRole);
  EXPECT_EQ(State(Page.CurrentFolderNode()), Qt::Checked);
  EXPECT_EQ(Photos->GetCFilesCount(), 2u);
  Page.ApplyFilter(true, true, true);
  EXPECT_EQ(State(Page.CurrentFolderNode()), Qt::PartiallyChecked);
  // Select all and deselect all act on the shown folder.
  Page.SelectAllButtonClick();
  EXPECT_EQ(Photos->GetCFilesCount(), 3u);
  Page.DeselectAllButtonClick();
  EXPECT_EQ(Engine->Files()->GetCFilesCount(), 0u);
  EXPECT_EQ(Page.SelectedLabel->text(), QStringLiteral("Selected <b>0 Kb</b> in <b>0</b> files."));
  // Save with nothing selected asks for a selection.
  Page.ProcessButtonClick();
  ASSERT_FALSE(P.Messages.empty());
  EXPECT_EQ(P.Messages.back(), "Select files to save please.");
}

// The filter: one lost switch drives both lost categories; folders without a shown file leave the tree
// and the list; the totals count what is shown. The deleted-files edition shows no filter box and starts
// with normal files hidden.
TEST_F(FilesPageTest, FilterHidesCategoriesAndTotalsFollow) {
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  EXPECT_FALSE(Page.FilterGroup->isHidden());
  TST_Folder* Root = VolumeOf(Engine, true)->RootFolder();
  Page.NavigateToFolder(ChildFolder(ChildFolder(Root, u"PHOTOS"), u"OLD"));
  ASSERT_EQ(Page.CurrentFolder()->GetName(), u"OLD");
  EXPECT_EQ(Page.TotalLabel->text().toStdString(),
            "Total <b>" + FormatDriveSize(Engine->Files()->GetFilteredFilesSize()) + "</b> in <b>7</b> files.");
  // Deleted only: OLD holds no deleted file, so the page goes up to PHOTOS, which does.
  Page.ShowDelCB->setChecked(true);
  Page.ShowNormalCB->setChecked(false);
  Page.ShowLostCB->setChecked(false);
  Page.ApplyFilterButtonClick();
  EXPECT_FALSE(Engine->Files()->GetFilterShowUnknown());
  EXPECT_FALSE(Engine->Files()->GetFilterShowRaw());
  ASSERT_NE(Page.CurrentFolder(), nullptr);
  EXPECT_EQ(Page.CurrentFolder()->GetName(), u"PHOTOS");
  QStringList Rows;
  for (int r = 0; r < Page.FilesModel()->rowCount(); ++r) Rows << Page.FilesModel()->index(r, 0).data().toString();
  EXPECT_EQ(Rows.size(), 1) << Rows.join(QLatin1Char(',')).toStdString();
  EXPECT_EQ(Page.TotalLabel->text().toStdString(),
            "Total <b>" + FormatDriveSize(Engine->Files()->GetFilteredFilesSize()) + "</b> in <b>2</b> files.");
  // Deleted items are grey.
  EXPECT_EQ(Page.FilesModel()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(0x80, 0x80, 0x80));
  EXPECT_EQ(Page.HistoryIndex(), -1) << "applying the filter clears the history";
  Shot(Page, "deleted-only");
  Page.ApplyFilter(true, true, true);

  TPage D(8, Engine);
  EXPECT_TRUE(D.Page->FilterGroup->isHidden());
  EXPECT_EQ(D.Page->FilesTabSheet->Caption(), QStringLiteral("Deleted and Lost Files"));
  EXPECT_FALSE(Engine->Files()->GetFilterShowNormal());
  EXPECT_TRUE(Engine->Files()->GetFilterShowDeleted() && Engine->Files()->GetFilterShowUnknown() &&
              Engine->Files()->GetFilterShowRaw());
  D.Page.reset();
  Engine->Files()->SetFilterShowNormal(true);
}

// History: back then forward returns to the same folder, a new way drops the forward entries; move up
// focuses the folder one came from; find by name walks the tree, wraps once and says when it is done.
TEST_F(FilesPageTest, HistoryMoveUpAndFindByName) {
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  TST_Folder* Root = VolumeOf(Engine, true)->RootFolder();
  TST_Folder* Photos = ChildFolder(Root, u"PHOTOS");
  TST_Folder* Old = ChildFolder(Photos, u"OLD");
  TST_Folder* Ntfs = VolumeOf(Engine, false)->RootFolder();
  Page.NavigateToFolder(Root);
  Page.ClearHistory();
  Page.NavigateToFolder(Photos);
  Page.NavigateToFolder(Old);
  EXPECT_EQ(Page.HistoryIndex(), 1);
  EXPECT_TRUE(Page.AMoveBack->isEnabled());
  EXPECT_FALSE(Page.AMoveForward->isEnabled());
  EXPECT_EQ(Page.AMoveBack->toolTip(), QStringLiteral("Back to \"PHOTOS\""));
  Page.MoveBack();
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  EXPECT_EQ(Page.AMoveForward->toolTip(), QStringLiteral("Forward to \"OLD\""));
  Page.MoveForward();
  EXPECT_EQ(Page.CurrentFolder(), Old);
  Page.MoveBack();
  Page.MoveBack();
  EXPECT_EQ(Page.CurrentFolder(), Root);
  // A new way from here drops the forward entries.
  Page.NavigateToFolder(Ntfs);
  EXPECT_FALSE(Page.AMoveForward->isEnabled());
  EXPECT_EQ(Page.History().size(), 1u);
  // Move up from OLD shows PHOTOS with OLD focused; on a volume's root it does nothing.
  Page.NavigateToFolder(Old);
  EXPECT_TRUE(Page.AMoveUp->isEnabled());
  Page.MoveUp();
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  EXPECT_EQ(Page.CurrentItem(), Old);
  Page.NavigateToFolder(Root);
  EXPECT_FALSE(Page.AMoveUp->isEnabled());
  Page.MoveUp();
  EXPECT_EQ(Page.CurrentFolder(), Root);
  // The view switch keeps the folder and the focused item.
  Page.MoveBack();
  Page.NavigateToFolder(Photos);
  Page.FilesList->setCurrentIndex(Page.FilesModel()->index(RowNamed(Page, "NUMBERS.TXT"), 0));
  TStaticLeaf* Focused = Page.CurrentItem();
  Page.SetThumbnailsView(true);
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  EXPECT_EQ(Page.CurrentItem(), Focused);
  Shot(Page, "thumbnails");
  Page.SetThumbnailsView(false);
  EXPECT_EQ(Page.CurrentItem(), Focused);

  // Find "numbers" (contains, any case): the NTFS volume's file, then the FAT one, then wrapped.
  Page.NavigateToFolder(Ntfs);
  Page.FindByName();
  ASSERT_NE(Page.FindDialog(), nullptr);
  Page.FindDialog()->FileNameEdit->setText(QStringLiteral("numbers"));
  // The box never covers the row it found.
  const auto FoundRowClear = [&Page] {
    const QRect R = Page.FilesList->visualRect(Page.FilesList->currentIndex());
    const QRect Row(Page.FilesList->viewport()->mapToGlobal(QPoint(0, R.top())),
                    QSize(Page.FilesList->viewport()->width(), R.height()));
    return R.isValid() && !Page.FindDialog()->frameGeometry().intersects(Row);
  };
  Page.FindDialog1Find();
  EXPECT_EQ(Page.CurrentFolder(), Ntfs);
  EXPECT_EQ(ItemName(Page.CurrentItem()), QStringLiteral("numbers.txt"));
  EXPECT_TRUE(FoundRowClear());
  Page.FindDialog1Find();
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  EXPECT_EQ(ItemName(Page.CurrentItem()), QStringLiteral("NUMBERS.TXT"));
  EXPECT_TRUE(FoundRowClear());
  EXPECT_TRUE(P.Messages.empty());
  Page.FindDialog1Find();
  ASSERT_EQ(P.Messages.size(), 1u);
  EXPECT_EQ(P.Messages.back(), "No more files found.");
  EXPECT_FALSE(Page.FindDialog()->isVisible());
  // Files hidden by the filter are never found; "Whole Word" takes the text as the whole mask.
  Page.ApplyFilter(true, false, true);
  Page.FindByName();
  Page.FindDialog()->FileNameEdit->setText(QStringLiteral("ONE.TXT"));
  Page.FindDialog1Find();
  EXPECT_EQ(P.Messages.back(), "No files found.");
  Page.ApplyFilter(true, true, true);
  Page.FindByName();
  Page.FindDialog()->WholeWordCB->setChecked(true);
  Page.FindDialog()->FileNameEdit->setText(QStringLiteral("?ONE.TXT"));
  Page.FindDialog1Find();
  EXPECT_EQ(Page.CurrentFolder(), Root);
  EXPECT_TRUE(AsFile(Page.CurrentItem()) && AsFile(Page.CurrentItem())->GetDeleted());
  Page.FindDialog()->close();
}

// In the room a window of the designed width or wider leaves the page, the list shows the Size column
// whole without sideways scrolling.
TEST_F(FilesPageTest, SizeColumnShowsWithoutScrollingSideways) {
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  Page.NavigateToFolder(VolumeOf(Engine, true)->RootFolder());
  for (const int Width : {640, 800, 1000}) {
    Page.resize(Width, 600);
    QApplication::processEvents();
    const QHeaderView* H = Page.FilesList->header();
    EXPECT_LE(H->sectionPosition(fcSize) + H->sectionSize(fcSize), Page.FilesList->viewport()->width()) << Width;
    EXPECT_EQ(Page.FilesList->horizontalScrollBar()->value(), 0) << Width;
  }
}

// The delegate's own options for a row, as the tree's delegate (a styled one) makes them.
struct TOptionsOf : QStyledItemDelegate {
  using QStyledItemDelegate::initStyleOption;
};

// A carving image's type folders ("Adobe Acrobat Documents", "Portable Pixel Map (PPM) images"), opened
// in the folder tree: where the page has room the tree widens and shows each name whole; a narrow page
// keeps room for the files list and the tree scrolls sideways to the end of every name.
TEST_F(FilesPageTest, FolderTreeShowsLongTypeNamesWhole) {
  KW_REQUIRE_TOOLS("mkfs.fat");
  // A PDF and a PPM written into free clusters, where no directory entry points: only carving finds them.
  const std::string Image = kwtest::Fixture(
      "files-page-carved-types",
      "truncate -s 16M \"$OUT\" && mkfs.fat -F 16 -s 4 -n CARVED \"$OUT\" >/dev/null\n"
      "python3 -c \"import sys; sys.stdout.buffer.write(b'%PDF-1.4\\n' + b'1 0 obj << >> endobj\\n' * 200 + b'%%EOF\\n')\" > doc.pdf\n"
      "python3 -c \"import sys; sys.stdout.buffer.write(b'P6\\n64 48\\n255\\n' + bytes((i * 7) % 251 for i in range(64 * 48 * 3)))\" > pic.ppm\n"
      "dd if=doc.pdf of=\"$OUT\" bs=512 seek=20000 conv=notrunc status=none\n"
      "dd if=pic.ppm of=\"$OUT\" bs=512 seek=24000 conv=notrunc status=none\n");
  auto E = kwdrisket::BuildFilesTree(Image);
  ASSERT_NE(E, nullptr);
  for (const int PageWidth : {1000, 560}) {
    SCOPED_TRACE(PageWidth);
    TPage P(1, E.get());
    P.Page->resize(PageWidth, 600);
    QApplication::processEvents();
    QTreeView* Tree = P.Page->FoldersList;
    const QAbstractItemModel* M = Tree->model();
    // Every folder opened as a user opens it, level by level.
    std::vector<QModelIndex> Types;
    std::vector<QModelIndex> Open = {QModelIndex()};
    while (!Open.empty()) {
      const QModelIndex Parent = Open.back();
      Open.pop_back();
      if (Parent.isValid()) Tree->expand(Parent);
      QApplication::processEvents();
      for (int r = 0; r < M->rowCount(Parent); ++r) {
        const QModelIndex I = M->index(r, 0, Parent);
        const QString Name = I.data().toString();
        if (Name == "Adobe Acrobat Documents" || Name == "Portable Pixel Map (PPM) images") Types.push_back(I);
        if (M->hasChildren(I)) Open.push_back(I);
      }
    }
    QApplication::processEvents();
    Shot(*P.Page, PageWidth == 1000 ? "carved-types" : "carved-types-narrow");
    ASSERT_EQ(Types.size(), 2u);
    const int Margin = Tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Tree) + 1;
    const int Icon = Tree->iconSize().isValid() ? Tree->iconSize().width()
                                                : Tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, Tree);
    const bool Room = PageWidth == 1000;
    for (const QModelIndex& I : Types) {
      SCOPED_TRACE(I.data().toString().toStdString());
      QStyleOptionViewItem O;
      O.initFrom(Tree);
      O.font = Tree->font();
      O.decorationSize = QSize(Icon, Icon);
      O.rect = Tree->visualRect(I);
      TOptionsOf().initStyleOption(&O, I);
      const QRect Text = Tree->style()->subElementRect(QStyle::SE_ItemViewItemText, &O, Tree);
      const int Needed = O.fontMetrics.horizontalAdvance(O.text);
      // The name is never cut inside its column...
      EXPECT_LE(Needed, Text.width() - 2 * Margin);
      // ... and with room it shows whole without scrolling.
      if (Room) EXPECT_LE(Text.left() + Margin + Needed, Tree->viewport()->width());
    }
    // The files list keeps the larger share of a page with room.
    if (Room) EXPECT_GT(P.Page->FilesListPanel->width(), Tree->width());
    // Whatever of the column the tree's width leaves out, the scroll bar reaches.
    EXPECT_GE(Tree->horizontalScrollBar()->maximum(), Tree->columnWidth(0) - Tree->viewport()->width());
  }
}

// 51 folders shown one after another keep 50 history entries.
TEST_F(FilesPageTest, HistoryKeepsFiftyEntries) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mmd");
  std::string Recipe = "truncate -s 8M \"$OUT\" && mkfs.fat \"$OUT\" >/dev/null\n";
  for (int i = 0; i < 52; ++i) Recipe += "mmd -i \"$OUT\" ::/D" + std::to_string(i) + "\n";
  const std::string Image = kwtest::Fixture("files-page-52-folders", Recipe);
  auto E = kwdrisket::BuildFilesTree(Image);
  ASSERT_NE(E, nullptr);
  TPage P(1, E.get());
  TST_Folder* Root = E->Files()->Volumes().at(0)->RootFolder();
  ASSERT_NE(Root, nullptr);
  P.Page->ClearHistory();
  std::vector<TST_Folder*> Shown;
  for (int i = 0; i < 52; ++i) {
    TST_Folder* D = ChildFolder(Root, (u"D" + QString::number(i).toStdU16String()).c_str());
    ASSERT_NE(D, nullptr) << i;
    P.Page->NavigateToFolder(D);
    Shown.push_back(D);
  }
  // 51 folders were left; the oldest one is gone.
  ASSERT_EQ(P.Page->History().size(), 50u);
  EXPECT_EQ(P.Page->HistoryIndex(), 49);
  EXPECT_EQ(P.Page->History().front().second, Shown[1]);
  EXPECT_EQ(P.Page->History().back().second, Shown[50]);
  P.Page.reset();
}

// Preview reads the file from the source device (a deleted one as icat reads it); with the device gone the
// page says so and nothing else happens.
TEST_F(FilesPageTest, PreviewReadsTheDeviceOrSaysItIsGone) {
  KW_REQUIRE_TOOLS("fls", "icat");
  auto E = kwdrisket::BuildFilesTree(Disk);
  ASSERT_NE(E, nullptr);
  TPage P(1, E.get());
  std::string Read, Caption;
  P.Page->OnShowViewer = [&](QWidget*, std::unique_ptr<TKWFileStream> S, const QString& Name) {
    Caption = Name.toStdString();
    std::string Bytes(size_t(S->Seek64(0, 2)), '\0');
    S->Seek64(0, 0);
    Bytes.resize(size_t(S->Read64(Bytes.data(), Int64(Bytes.size()))));
    Read = Bytes;
  };
  TST_Folder* Root = VolumeOf(E.get(), true)->RootFolder();
  P.Page->NavigateToFolder(Root);
  TSL_File* Gone = nullptr;
  for (const auto& R : P.Page->FilesModel()->Rows())
    if (auto* F = AsFile(R.Item); F && F->GetDeleted()) Gone = F;
  ASSERT_NE(Gone, nullptr);
  P.Page->FilesList->setCurrentIndex(P.Page->FilesModel()->index(P.Page->FilesModel()->RowOf(Gone), 0));
  P.Page->AViewFile->trigger();
  // fls names the deleted entry's inode; icat reads its bytes.
  std::string Inode;
  std::istringstream Lines(kwtest::ShellOut("fls -o 2048 '" + Disk + "'"));
  for (std::string L; std::getline(Lines, L);)
    if (L.find("ONE.TXT") != std::string::npos && L.find("* ") == 4) Inode = L.substr(6, L.find(':') - 6);
  ASSERT_FALSE(Inode.empty());
  const std::string Truth = kwtest::ShellOut("icat -o 2048 '" + Disk + "' " + Inode);
  EXPECT_EQ(Read.size(), Truth.size());
  EXPECT_TRUE(Read == Truth);
  EXPECT_EQ(Caption, ItemName(Gone).toStdString());
  // Without an installed viewer the page opens its plain one; it closes when the engine goes away.
  P.Page->OnShowViewer = nullptr;
  P.Page->ViewFile(Gone);
  QPointer<QWidget> Plain = P.Page->findChild<QWidget*>(QStringLiteral("fmViewer"));
  ASSERT_TRUE(Plain);
  EXPECT_TRUE(Plain->isWindow());
  EXPECT_TRUE(Plain->windowTitle().endsWith(ItemName(Gone)));
  P.Page->EngineIsNotAvailable();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(Plain);
  P.Page->EngineAvailable(15, E.get());
  P.Page->NavigateToFolder(Root);
  // A folder is no file to preview.
  P.Page->FilesList->setCurrentIndex(P.Page->FilesModel()->index(0, 0));
  ASSERT_TRUE(AsFolder(P.Page->CurrentItem()));
  P.Page->ViewCurrentFile();
  EXPECT_EQ(P.Messages.back(), "Select file to preview from the list at left.");

  // The image leaves the device tree: preview answers with the message, thumbnails and the list go on.
  auto* Image = dynamic_cast<TST_DiskImage*>(E->Drives()->GetItem(0));
  ASSERT_NE(Image, nullptr);
  E->Drives()->RemoveDiskImage(Image);
  Read.clear();
  P.Page->ViewFile(Gone);
  EXPECT_EQ(P.Messages.back(), "Can't view files. Source device is not found.");
  EXPECT_TRUE(Read.empty());
  P.Page->SetThumbnailsView(true);
  P.Page->SetThumbnailsView(false);
}

namespace {
// A file whose data stream cannot be made: its record broke on the way.
class TBrokenFile : public TSL_File {
public:
  using TSL_File::TSL_File;
  std::u16string GetName() const override { return u"broken.txt"; }
  std::unique_ptr<TKWFileStream> GetDataStream(Integer, TStream64*, bool, Cardinal, Cardinal, Cardinal) const override {
    throw std::runtime_error("the file's record broke");
  }
};
}  // namespace

// A preview whose file stream cannot be made shows nothing and keeps nothing of the device stream it opened
// for it (LeakSanitizer, at the end of the test program, names anything left behind).
TEST_F(FilesPageTest, APreviewThatCannotBeMadeLeavesNothingBehind) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp");
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  bool Shown = false;
  P.Page->OnShowViewer = [&](QWidget*, std::unique_ptr<TKWFileStream>, const QString&) { Shown = true; };
  TBrokenFile File;
  P.Page->ViewFile(&File);
  EXPECT_FALSE(Shown);
  EXPECT_TRUE(P.Messages.empty());
}

// Names from the disk are outside input: control characters, direction overrides and unpaired surrogates
// are shown replaced, a very long name is cut, and every row keeps the list's row height.
TEST_F(FilesPageTest, HostileNamesDisplaySafely) {
  struct TCase {
    std::u16string Name;
    QString Shown;
  } Cases[] = {
      {u"plain.txt", QStringLiteral("plain.txt")},
      {u"a\nb\tc\x01.txt", QStringLiteral("a\uFFFDb\uFFFDc\uFFFD.txt")},
      {u"evil\u202Etxt.exe", QStringLiteral("evil\uFFFDtxt.exe")},
      {std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00), QStringLiteral("x\uFFFDy\uFFFD")},
      {std::u16string(u"\U0001F600.jpg"), QString::fromUtf8("\xF0\x9F\x98\x80.jpg")},
      {u"\x7F\x85", QStringLiteral("\uFFFD\uFFFD")},
  };
  for (const auto& C : Cases) EXPECT_EQ(SafeDisplayName(C.Name), C.Shown) << QString::fromStdU16String(C.Name).toStdString();
  const QString Long = SafeDisplayName(std::u16string(5000, u'W'));
  EXPECT_EQ(Long.size(), 513);
  EXPECT_TRUE(Long.endsWith(QChar(0x2026)));

  auto E = kwdrisket::BuildFilesTree(Disk);
  ASSERT_NE(E, nullptr);
  TST_Folder* Root = VolumeOf(E.get(), true)->RootFolder();
  TST_Folder* Photos = ChildFolder(Root, u"PHOTOS");
  std::vector<TSL_File*> Files;
  for (Integer i = 0; i < Root->GetChildrensCount(); ++i)
    if (auto* F = AsFile(Root->GetChildren(i))) Files.push_back(F);
  ASSERT_GE(Files.size(), 2u);
  Files[0]->SetName(u"line\r\nbreak\u202Egnp.exe");
  Files[1]->SetName(std::u16string(3000, u'N') + char16_t(0xDBFF));
  Photos->SetName(u"PH\x1B[31mOTOS");
  TPage P(1, E.get());
  P.Page->NavigateToFolder(Photos);
  P.Page->MoveUp();
  EXPECT_EQ(P.Page->AMoveBack->toolTip().contains(QChar(0x1B)), false);
  const int Height = P.Page->FilesList->visualRect(P.Page->FilesModel()->index(0, 0)).height();
  for (int r = 0; r < P.Page->FilesModel()->rowCount(); ++r) {
    const QString T = P.Page->FilesModel()->index(r, 0).data().toString();
    for (QChar Ch : T) {
      EXPECT_FALSE(Ch.unicode() < 0x20 || (Ch.unicode() >= 0x202A && Ch.unicode() <= 0x202E)) << r;
    }
    EXPECT_LE(T.size(), 513);
    EXPECT_EQ(P.Page->FilesList->visualRect(P.Page->FilesModel()->index(r, 0)).height(),
              P.Page->FilesList->visualRect(P.Page->FilesModel()->index(0, 0)).height());
  }
  EXPECT_GT(Height, 0);
  const QModelIndex Node = P.Page->FoldersModel()->ChildIndexOf(P.Page->CurrentFolderNode(), Photos);
  EXPECT_EQ(Node.data().toString(), QStringLiteral("PH\uFFFD[31mOTOS"));
  Shot(*P.Page, "hostile-names");
}

// The view settings: missing keys mean thumbnails of the small size; what a page leaves is read back by the
// next page of the same edition only.
TEST_F(FilesPageTest, ViewSettingsPerEdition) {
  const std::string Ini = kwdrisket::ScratchFolder("files-page-settings-rw").string() + "/drisket.ini";
  kwtest::TTestDispatcher D;
  auto Client = kwdrisket::EditionClient(D, 12);
  TfrFiles::SetSettingsFileName(Ini);
  {
    TfrFiles Page;
    Page.Init(Client.get());
    EXPECT_FALSE(Page.ListMode());
    EXPECT_EQ(Page.ThumbnailSizeIndex(), 0);
    EXPECT_EQ(Page.ThumbsListView->ThumbnailSize().MaxWidth(), 82);
    Page.SetThumbnailSize(2);
    Page.SetThumbnailsView(false);
  }
  EXPECT_EQ(TIniFile(Ini).ReadInteger("UISETTINGS", "ThumbsSize12", -1), 2);
  EXPECT_FALSE(TIniFile(Ini).ReadBool("UISETTINGS", "ThumbsView12", true));
  {
    TfrFiles Page;
    Page.Init(Client.get());
    EXPECT_TRUE(Page.ListMode());
    EXPECT_EQ(Page.ThumbnailSizeIndex(), 2);
    EXPECT_EQ(Page.ThumbsListView->ThumbnailSize().MaxHeight(), 220);
    EXPECT_FALSE(Page.FilterGroup->isHidden());
  }
  auto Photo = kwdrisket::EditionClient(D, 9);
  TfrFiles Page;
  Page.Init(Photo.get());
  EXPECT_FALSE(Page.ListMode());
  EXPECT_TRUE(Page.FindFileButton->isHidden());
  EXPECT_TRUE(Page.SearchFilesButton->isHidden());
  EXPECT_FALSE(Page.PhotoHintLabel->isHidden());
  EXPECT_TRUE(Page.FilterGroup->isHidden());
}

// Sorting keeps folders above files both ways; the selected columns do not sort; sizes read as KB.
TEST_F(FilesPageTest, ListSortsFoldersFirstAndFormatsSizes) {
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TST_Folder* Root = VolumeOf(Engine, true)->RootFolder();
  P.Page->NavigateToFolder(ChildFolder(Root, u"PHOTOS"));
  TFilesListModel* M = P.Page->FilesModel();
  ASSERT_EQ(M->rowCount(), 3);
  P.Page->FilesListHeaderClick(fcSize);  // size, ascending
  P.Page->FilesListHeaderClick(fcSize);  // descending
  EXPECT_EQ(M->SortOrder(), Qt::DescendingOrder);
  EXPECT_TRUE(AsFolder(M->Item(0)));
  EXPECT_EQ(M->index(1, 0).data().toString(), QStringLiteral("NUMBERS.TXT"));
  P.Page->FilesListHeaderClick(fcSelectedSize);
  EXPECT_EQ(M->SortColumn(), fcSize);
  P.Page->FilesListHeaderClick(fcName);
  EXPECT_TRUE(AsFolder(M->Item(0)));
  EXPECT_EQ(M->SortOrder(), Qt::DescendingOrder);
  const int N = RowNamed(*P.Page, "NUMBERS.TXT");
  ASSERT_GE(N, 0);
  EXPECT_EQ(M->index(N, fcSize).data().toString(), QLocale().toString(229) + QStringLiteral(" Kb"));
  EXPECT_EQ(FormatKilobytes(999), QStringLiteral("1 Kb"));
  EXPECT_EQ(FormatKilobytes(0), QStringLiteral("0 Kb"));
  EXPECT_EQ(FormatKilobytes(512), QLocale().toString(0.51, 'f', 2) + QStringLiteral(" Kb"));
  EXPECT_EQ(FormatCount(0, true), QString());
  EXPECT_EQ(FormatFileTime(0), QString());
  EXPECT_EQ(FormatFileTime(45000.0), QLocale().toString(QDate(2023, 3, 15), QLocale::ShortFormat));
}

// The page's keys: Backspace moves up, Alt+Left and Alt+Right walk the history, Enter opens a folder.
TEST_F(FilesPageTest, KeysMoveAndOpen) {
  ASSERT_NE(Engine, nullptr);
  TPage P(1, Engine);
  TfrFiles& Page = *P.Page;
  Page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Page));
  TST_Folder* Root = VolumeOf(Engine, true)->RootFolder();
  TST_Folder* Photos = ChildFolder(Root, u"PHOTOS");
  Page.NavigateToFolder(Root);
  Page.FilesList->setFocus();
  Page.FilesList->setCurrentIndex(Page.FilesModel()->index(Page.FilesModel()->RowOf(Photos), 0));
  QTest::keyClick(Page.FilesList, Qt::Key_Return);
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  Page.FilesList->setFocus();
  QTest::keyClick(Page.FilesList, Qt::Key_Backspace);
  EXPECT_EQ(Page.CurrentFolder(), Root);
  EXPECT_EQ(Page.CurrentItem(), Photos);
  // Going up to the folder one came from counts as a step back: forward returns to PHOTOS.
  QTest::keyClick(Page.FilesList, Qt::Key_Right, Qt::AltModifier);
  EXPECT_EQ(Page.CurrentFolder(), Photos);
  QTest::keyClick(Page.FilesList, Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(Page.CurrentFolder(), Root);
}

// The thumbnail seam: the page asks its provider for the pictures of the listed files and draws what it
// gets (the icon without one), tells when a folder is shown anew and repaints a picture that arrives.
TEST_F(FilesPageTest, ThumbnailsComeFromTheProvider) {
  ASSERT_NE(Engine, nullptr);
  kwtest::TTestDispatcher D;
  auto Client = kwdrisket::EditionClient(D, 1);
  kwdrisket::TAnsweredFilesPage Page;
  int Ready = 0, Asked = 0;
  QObject::connect(&Page, &TfrFiles::deviceReady, &Page, [&] {
    ++Ready;
    EXPECT_NE(Page.DeviceStream(), nullptr);
  });
  QImage Red(60, 40, QImage::Format_RGB32);
  Red.fill(Qt::red);
  Page.ThumbnailProvider = [&](TStaticLeaf* Item, int) -> const QImage* {
    ++Asked;
    return ItemName(Item) == QLatin1String("NUMBERS.TXT") ? &Red : nullptr;
  };
  QSignalSpy Shown(&Page, &TfrFiles::thumbsFolderShown);
  Page.resize(1000, 600);
  Page.Init(Client.get());
  Page.SetThumbnailsView(true);
  Page.show();
  Page.EngineAvailable(15, Engine);
  EXPECT_EQ(Ready, 1);
  Page.NavigateToFolder(ChildFolder(VolumeOf(Engine, true)->RootFolder(), u"PHOTOS"));
  EXPECT_GE(Shown.count(), 1);
  const QImage Shot = Page.ThumbsListView->viewport()->grab().toImage();
  EXPECT_GE(Asked, 3);
  int RedPixels = 0;
  for (int y = 0; y < Shot.height(); ++y)
    for (int x = 0; x < Shot.width(); ++x) RedPixels += Shot.pixelColor(x, y) == QColor(Qt::red);
  EXPECT_GE(RedPixels, 60 * 40 / 2);
  Page.ThumbnailReady(Page.CurrentItem(), 99);  // an index no longer listed changes nothing
  Page.EngineIsNotAvailable();
  EXPECT_EQ(Page.ThumbsListView->Count(), 0);
}

// Thumbnail captions break between words only and elide in the middle, so the extension stays in sight.
TEST(ThumbCaption, BreaksBetweenWordsAndElidesInTheMiddle) {
  const QFontMetrics M(QApplication::font());
  const QString Ellipsis(QChar(0x2026));
  struct {
    QString Text;
    QString WidthOf;  // the box is as wide as this text
    int MaxLines;
    QStringList Expect;  // empty: checked by the rules below only
  } const Cases[] = {
      {"Raw Files", "Raw Files", 2, {"Raw Files"}},
      {"xMG_0004.JPG", "xMG_0004.JP", 2, {"xMG_0004", ".JPG"}},
      {"holiday photo 2019.jpeg", "holiday photo 2", 2, {"holiday photo", "2019.jpeg"}},
      {"IMG20230101123456789.jpg", "IMG2023010123", 2, {}},
      {"a_very_long_first_part_without_breaks_x.txt", "a_very_long_", 2, {}},
      {"xMG_0004.JPG", "xMG_0004.JP", 1, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text.toStdString());
    const int Width = M.horizontalAdvance(C.WidthOf);
    const QStringList Lines = ThumbCaptionLines(C.Text, M, Width, C.MaxLines);
    if (!C.Expect.isEmpty()) EXPECT_EQ(Lines, C.Expect);
    ASSERT_GE(Lines.size(), 1);
    EXPECT_LE(Lines.size(), C.MaxLines);
    for (const QString& L : Lines) EXPECT_LE(M.horizontalAdvance(L), Width) << L.toStdString();
    // The start and the end of the name stay; what is left out shows as one ellipsis inside a line.
    EXPECT_TRUE(C.Text.startsWith(QString(Lines.front()).section(Ellipsis, 0, 0)));
    EXPECT_TRUE(C.Text.endsWith(QString(Lines.back()).section(Ellipsis, -1)));
    if (Lines.join(QString()).remove(' ') != QString(C.Text).remove(' ')) {
      EXPECT_TRUE(Lines.back().contains(Ellipsis));
      EXPECT_FALSE(Lines.back().endsWith(Ellipsis));
    }
  }
  // The focused caption shows whole, broken between words where it can, inside a word only where the word
  // alone is wider than a line, and not at all when it needs more lines than it has.
  const int Width = M.horizontalAdvance("holiday photo");
  EXPECT_EQ(ThumbCaptionWrap("holiday photo 2019_at the beach.jpeg", M, Width, 8),
            QStringList({"holiday photo", "2019_at the", "beach.jpeg"}));
  const QStringList Long = ThumbCaptionWrap("IMG20230101123456789012345678.jpg", M, Width, 8);
  ASSERT_GE(Long.size(), 2);
  EXPECT_EQ(Long.join(QString()), "IMG20230101123456789012345678.jpg");
  for (const QString& L : Long) EXPECT_LE(M.horizontalAdvance(L), Width);
  EXPECT_TRUE(ThumbCaptionWrap("holiday photo 2019_at the beach.jpeg", M, Width, 2).isEmpty());
}
