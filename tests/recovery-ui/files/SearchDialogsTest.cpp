// The search dialog, the results page and the icons legend: query masks, the criteria of the walk, the
// results' summary, check marks, sorting and find next, and searches by name and by size on a real FAT
// volume against what fls lists.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <set>

#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/files/UfmLegend.h"
#include "recovery-ui/files/UfmSearchDlg.h"
#include "recovery-ui/files/UfrSearchResult.h"
#include "tests/common/OpenDialogs.h"
#include "tests/recovery-ui/PictureVolume.h"

using namespace kw;
using namespace kw::drisket;

namespace {

void Screenshot(QWidget& W, const QString& Name) {
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + "/" + Name + ".png");
}

// fls -l: path (deleted names as the tree builder names them) and size of every file.
std::map<std::string, Int64> FlsSizes(const std::string& Image) {
  std::map<std::string, Int64> Out;
  std::istringstream In(kwtest::ToolOut("fls -r -p -l " + kwtest::Quote(Image)));
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("r/r ", 0) != 0) continue;
    std::vector<std::string> F;
    std::istringstream Cols(Line);
    for (std::string C; std::getline(Cols, C, '\t');) F.push_back(C);
    if (F.size() < 7) continue;
    std::string Path = F[1];
    if (Path.find("(Volume Label Entry)") != std::string::npos || Path.rfind("$", 0) == 0) continue;
    if (Line.rfind("r/r * ", 0) == 0)
      for (size_t At = 0; At < Path.size();) {
        if (Path[At] == '_') Path[At] = 'x';
        const size_t Slash = Path.find('/', At);
        At = Slash == std::string::npos ? Path.size() : Slash + 1;
      }
    Out[Path] = std::stoll(F[6]);
  }
  return Out;
}

// Find, then the event loop until the walk has handed its matches back.
void Find(TfmSearchDlg& Dlg) {
  Dlg.FindButtonClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Dlg.Searching(); }, 120000));
}

class SearchDialogs : public ::testing::Test {
protected:
  std::vector<std::pair<int, QString>> Messages;
  // The dialog's boxes (error 1, information 0), read and closed as they open.
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Messages.push_back({Box.icon() == QMessageBox::Critical ? 1 : 0, Box.text()});
    return QMessageBox::Ok;
  }};
};

// The paths (below the volume's root) of what a results page lists.
std::set<std::string> Listed(TfrSearchResult& Page, const std::map<std::string, kwtest::TFATTreeFile>& Tree) {
  std::map<const TStaticLeaf*, std::string> PathOf;
  for (const auto& [P, F] : Tree) PathOf[F.Node] = P;
  std::set<std::string> Out;
  for (const auto& N : Page.Model()->Nodes()) {
    auto It = PathOf.find(N.Item);
    Out.insert(It != PathOf.end() ? It->second : "<folder " + ItemName(N.Item).toStdString() + ">");
  }
  return Out;
}

}  // namespace

TEST_F(SearchDialogs, QueryTextsBecomeMasks) {
  const std::pair<std::u16string, std::u16string> Cases[] = {
      {u"", u"*"},       {u"*.*", u"*"},          {u"abc", u"*abc*"},
      {u"a?c", u"a?c"},  {u"\"abc\"", u"abc"},     {u"\"say \"\"hi\"\"\"", u"say \"hi\""},
      {u"*.jpg:*.tif", u"*.jpg:*.tif"},
  };
  for (const auto& [Q, M] : Cases) EXPECT_EQ(QueryMaskText(Q), M);
}

// Searches on a real volume: by name and by size the page lists what fls lists with the same filter; the
// walk's category and type rules; the summary line.
TEST_F(SearchDialogs, SearchesByNameAndSizeFindWhatFlsFinds) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  ASSERT_NE(V.Volume, nullptr);
  TFiles& Files = V.Build->Files();
  const auto Sizes = FlsSizes(V.Image);
  ASSERT_EQ(Sizes.size(), 14u);
  QWidget Host;
  struct {
    const char* Query;
    int SizeKind;  // 0 none, 1 more than, 2 less than
    int SizeKb;
    std::function<bool(const std::string&, Int64)> Filter;
  } const Cases[] = {
      {"IMG", 0, 0, [](const std::string& P, Int64) { return P.find("IMG") != std::string::npos; }},
      {"*.jpg", 0, 0, [](const std::string& P, Int64) { return P.size() > 4 && P.substr(P.size() - 4) == ".JPG"; }},
      {"", 1, 20, [](const std::string&, Int64 S) { return S >= 20000; }},
      {"*.JPG", 2, 12, [](const std::string& P, Int64 S) { return S <= 12000 && P.substr(P.size() - 4) == ".JPG"; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Query);
    TfmSearchDlg Dlg;
    Dlg.Prepare(&Files, 1, nullptr, &Host);
    Dlg.QueryEdit->setText(C.Query);
    if (C.SizeKind) {
      Dlg.SizeCB->setChecked(true);
      Dlg.SizeWichCombo->setCurrentIndex(C.SizeKind == 1 ? 1 : 0);
      Dlg.SizeEdit->setFocus();
      Dlg.SizeEdit->clear();
      QTest::keyClicks(Dlg.SizeEdit, QString::number(C.SizeKb));
    }
    Find(Dlg);
    ASSERT_EQ(Dlg.result(), QDialog::Accepted);
    std::set<std::string> Expected;
    for (const auto& [P, S] : Sizes)
      if (C.Filter(P, S)) Expected.insert(P);
    std::set<std::string> Got = Listed(*Dlg.Results(), V.Tree);
    // A search without a type also lists matching folders; fls's files are compared.
    for (auto It = Got.begin(); It != Got.end();) It = It->rfind("<folder", 0) == 0 ? Got.erase(It) : std::next(It);
    EXPECT_EQ(Got, Expected);
    if (std::string(C.Query) == "IMG") {
      EXPECT_EQ(Dlg.QueryText(), "*IMG*");
      Dlg.Results()->resize(640, 300);
      Dlg.Results()->show();
      Screenshot(*Dlg.Results(), "search-results");
      Dlg.Results()->hide();
    }
    delete Dlg.Results();
  }
  // Files only vs folders only, and the deleted-files edition without normal files.
  auto Walk = [&](TSearchCriteria C, const std::u16string& Mask) {
    std::unique_ptr<TFilterMasks, void (*)(PFilterMasks)> M(CreateFilterMasks(Mask, false), FreeFilterMasks);
    C.Masks = M.get();
    int Folders = 0, FilesFound = 0, Deleted = 0;
    SearchFolder(V.Volume->RootFolder(), C, [&](TStaticLeaf* I) {
      if (AsFolder(I)) ++Folders;
      if (auto* F = AsFile(I)) ++FilesFound, Deleted += F->GetDeleted();
    });
    return std::tuple{Folders, FilesFound, Deleted};
  };
  TSearchCriteria C;
  C.TypeKind = 2;
  EXPECT_EQ(std::get<1>(Walk(C, u"*")), 0);
  EXPECT_GE(std::get<0>(Walk(C, u"*")), 1);
  C.TypeKind = 3;
  EXPECT_EQ(std::get<0>(Walk(C, u"*")), 0);
  EXPECT_EQ(std::get<1>(Walk(C, u"*")), 14);
  C.IncludeNormal = false;
  const auto [Fo, Fi, De] = Walk(C, u"*");
  EXPECT_EQ(Fi, 4);
  EXPECT_EQ(De, 4);
  // Size more than 0 Kb finds every item, also empty ones; a date range never drops an item without a time.
  TSearchCriteria All;
  All.SizeKind = 1;
  All.SizeLimit = 0;
  EXPECT_EQ(std::get<1>(Walk(All, u"*")), 14);
}

TEST_F(SearchDialogs, NoMatchAndMalformedMaskAreReported) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  QWidget Host;
  TfmSearchDlg Dlg;
  Dlg.Prepare(&V.Build->Files(), 1, nullptr, &Host);
  EXPECT_EQ(Dlg.LocationCombo->itemText(0), "(Everywhere)");
  EXPECT_GE(Dlg.LocationCombo->count(), 2);
  Dlg.QueryEdit->setText("nothing-like-this");
  Find(Dlg);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].second, "No files/folders found matching your criterions.");
  EXPECT_EQ(Dlg.result(), QDialog::Rejected);
  Dlg.QueryEdit->setText("[a-");
  Find(Dlg);
  ASSERT_EQ(Messages.size(), 2u);
  EXPECT_EQ(Messages[1].first, 1);
  // The size edit keeps the last accepted size for a text that is not a number.
  Dlg.SizeCB->setChecked(true);
  Dlg.SizeEdit->setFocus();
  QTest::keyClicks(Dlg.SizeEdit, "99999999999");
  QTest::keyClick(Dlg.SizeEdit, Qt::Key_Tab);
  EXPECT_LE(Dlg.SizeEdit->text().toLongLong(), 2147483632LL);
  Dlg.show();
  Dlg.TypeCB->setChecked(true);
  Dlg.DateCB->setChecked(true);
  Dlg.AdditionalCB->setChecked(true);
  EXPECT_EQ(Dlg.FileTypeCombo->itemText(0), "(All Files and Folders)");
  EXPECT_EQ(Dlg.FileTypeCombo->itemText(1), "Files");
  EXPECT_EQ(Dlg.FileTypeCombo->itemText(2), "Folders");
  EXPECT_EQ(Dlg.DateWichCombo->currentText(), "Modified");
  Screenshot(Dlg, "search-dialog");
  delete Dlg.Results();
  // The deleted files edition hides the three category boxes.
  TfmSearchDlg Del;
  Del.Prepare(&V.Build->Files(), 8, nullptr, &Host);
  EXPECT_FALSE(Del.IncludeNormalCB->isChecked());
  EXPECT_TRUE(Del.IncludeNormalCB->isHidden());
  delete Del.Results();
}

namespace {
class TNamedFile : public TSL_File {
public:
  using TSL_File::TSL_File;
  std::u16string GetName() const override { return u"photo.dat"; }
};
}  // namespace

// A walk over a million entries runs beside the event loop; Cancel gives the dialog back at once, the
// walk's late matches are dropped, and the next search runs to its end.
TEST_F(SearchDialogs, CancelStopsASearchOverAMillionEntriesAndTheDialogStaysUsable) {
  TST_Folder Root;
  for (int F = 0; F < 1000; ++F) {
    auto* Folder = new TST_Folder(&Root);
    for (int I = 0; I < 1000; ++I) new TNamedFile(Folder);
  }
  QWidget Host;
  TfmSearchDlg Dlg;
  Dlg.Prepare(nullptr, 1, &Root, &Host);
  ASSERT_EQ(Dlg.LocationCombo->count(), 2);
  Dlg.LocationCombo->setCurrentIndex(1);
  Dlg.QueryEdit->setText("*.dat");
  Dlg.show();
  QElapsedTimer Clock;
  Clock.start();
  qint64 Last = 0, LongestGap = 0;
  int BeatsWhileSearching = 0;
  QTimer Beat;
  QObject::connect(&Beat, &QTimer::timeout, [&] {
    LongestGap = std::max(LongestGap, Clock.elapsed() - Last);
    Last = Clock.elapsed();
    BeatsWhileSearching += Dlg.Searching();
  });
  Beat.start(10);
  Last = Clock.elapsed();
  Dlg.FindButtonClick();
  ASSERT_TRUE(Dlg.Searching());
  EXPECT_FALSE(Dlg.FindButton->isEnabled());
  EXPECT_FALSE(Dlg.QueryEdit->isEnabled());
  EXPECT_TRUE(Dlg.CancelButton->isEnabled());
  (void)QTest::qWaitFor([&] { return BeatsWhileSearching >= 1 || !Dlg.Searching(); }, 30000);
  ASSERT_TRUE(Dlg.Searching()) << "the walk ended before it could be cancelled";
  Screenshot(Dlg, "search-dialog-searching");
  Dlg.CancelButton->click();
  EXPECT_FALSE(Dlg.Searching());
  EXPECT_TRUE(Dlg.FindButton->isEnabled());
  EXPECT_TRUE(Dlg.QueryEdit->isEnabled());
  EXPECT_TRUE(Dlg.isVisible()) << "Cancel stops the search, not the dialog";
  // Cancel joined the walk: whatever it handed back is in the queue now.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(Dlg.Results()->ItemCount(), 0);
  EXPECT_TRUE(Messages.empty());
  EXPECT_NE(Dlg.result(), QDialog::Accepted);
  // The loop never waited on the walk (generous for a loaded machine).
  EXPECT_LT(LongestGap, 2000);
  // The dialog searches again, to the end.
  Dlg.QueryEdit->setText("nothing-like-this");
  Find(Dlg);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].second, "No files/folders found matching your criterions.");
  delete Dlg.Results();
}

// The page: summary, marks that follow the model, select all, sorting with folders first, find next.
TEST_F(SearchDialogs, ResultsPageKeepsItsMarksWithTheModel) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  TfrSearchResult Page;
  Page.BeginSearch(false);
  TST_Folder* Dcim = nullptr;
  for (Integer I = 0; I < V.Volume->RootFolder()->ChildrensCount(); ++I)
    if (auto* D = AsFolder(V.Volume->RootFolder()->Childrens(I))) Dcim = D;
  ASSERT_NE(Dcim, nullptr);
  Page.AddItem(Dcim);
  Int64 Bytes = 0;
  for (const auto& [P, F] : V.Tree)
    if (P.rfind("DCIM/", 0) == 0) {
      Page.AddItem(const_cast<TSL_FATFile*>(F.Node));
      Bytes += F.Size;
    }
  Page.EndSearch();
  EXPECT_EQ(Page.FilesCount(), 9);
  EXPECT_EQ(Page.FoundLabel->text(), QString("Found <b>%1</b> in <b>9</b> files.").arg(QString::fromStdString(FormatDriveSize(Bytes))));
  // Columns as laid out: three visible.
  const char* Captions[] = {"Files and Folders", "Size", "Files Count", "Modification Time", "Creation Time",
                            "Last Access Time", "Location"};
  for (int C = 0; C < scCount; ++C) EXPECT_EQ(Page.Model()->headerData(C, Qt::Horizontal, Qt::DisplayRole).toString(), Captions[C]);
  EXPECT_TRUE(Page.ColumnVisible(scSize));
  EXPECT_FALSE(Page.ColumnVisible(scFilesCount));
  // Checking one file makes the folder mixed; clicking the folder selects all of it.
  QSignalSpy Changes(&Page, &TfrSearchResult::selectionChanged);
  Page.ItemChecked(1);
  EXPECT_EQ(Page.Model()->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
  Page.ItemChecked(0);
  EXPECT_EQ(Page.Model()->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
  EXPECT_EQ(Changes.count(), 2);
  Page.SelectAllButtonClick(true);  // all selected already: nothing happens
  EXPECT_EQ(Changes.count(), 2);
  Page.SelectAllButtonClick(false);
  EXPECT_EQ(Changes.count(), 3);
  EXPECT_EQ(Dcim->GetSelectedState(), ssNotSelected);
  // Sorting by name descending keeps the folder on top.
  Page.HeaderClick(scName);
  Page.HeaderClick(scName);
  EXPECT_EQ(Page.Model()->ItemAt(0), Dcim);
  EXPECT_GT(QString::compare(Page.Model()->index(1, 0).data().toString(), Page.Model()->index(2, 0).data().toString()), 0);
  // Find next wraps around and finds the focused item again when it is the only match.
  std::unique_ptr<TFilterMasks, void (*)(PFilterMasks)> M(CreateFilterMasks(u"SCAN.TIF", false), FreeFilterMasks);
  TStaticLeaf* Hit = Page.FindNext(M.get());
  ASSERT_NE(Hit, nullptr);
  EXPECT_EQ(Page.FindNext(M.get()), Hit);
  EXPECT_EQ(Page.GetFocusedFile(), Hit);
  // Hiding the deleted files: the label tells how many are hidden.
  V.Volume->SetFilterShowDeleted(false);
  Page.RefreshFilter();
  EXPECT_EQ(Page.HiddenCount(), 2);
  EXPECT_TRUE(Page.FoundLabel->text().endsWith("<b>2</b> files hidden, see Filter settings."));
  EXPECT_EQ(Page.Model()->rowCount(), 8);
}

TEST_F(SearchDialogs, LegendExplainsIconsStatesAndColours) {
  QWidget Owner;
  TfmLegend* L = CreateLegend(&Owner);
  EXPECT_EQ(L->windowTitle(), "Icons Legend");
  EXPECT_TRUE(L->windowFlags() & Qt::WindowStaysOnTopHint);
  QStringList Texts;
  for (QLabel* Lb : L->findChildren<QLabel*>())
    if (!Lb->text().isEmpty()) Texts << Lb->text();
  for (const char* T : {"Icons:", " Unknown (Lost) folder ", " Deleted file/folder ", " Lost or RAW file.",
                        "RAW files are the files that are not referenced by file system structures.", "File State:",
                        "Crosslinked with normal file", "Crosslinked with lost file", "Crosslinked with deleted file",
                        "File is definitely corrupted", "File Name Colors:", "Compressed file", "Encrypted file",
                        "Deleted or Lost file"})
    EXPECT_TRUE(Texts.contains(T)) << T;
  for (QLabel* Lb : L->findChildren<QLabel*>()) {
    if (Lb->text() == "Compressed file") EXPECT_EQ(Lb->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    if (Lb->text() == "Encrypted file") EXPECT_EQ(Lb->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    if (Lb->text() == "Deleted or Lost file") EXPECT_EQ(Lb->palette().color(QPalette::WindowText), QColor(128, 128, 128));
  }
  Screenshot(*L, "icons-legend");
  L->close();
}
