/*
 * Searches the engine's file tree by name, type, date, size and state, on a worker thread so that
 * the window stays alive. Prepare fills the choices and creates the results frame, and has to run
 * before a search. FindButtonClick turns the controls into criteria and starts the walk over a
 * shared run object; the worker collects matches there and posts SearchDone, which fills the frame
 * on the dialog's thread. Cancelling, closing and destroying the dialog each stop and join the
 * worker, because the walk reads a tree owned elsewhere.
 */
#include "recovery-ui/files/UfmSearchDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "controls/qmSysImageList.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/files/UfrSearchResult.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace {
// The largest size the edit accepts. It fits FSizeKb, and FindButtonClick widens to Int64 before
// multiplying by 1000, so the byte limit does not overflow.
constexpr Integer MAX_SIZE_KB = 2147483632;
// The first three entries of the type combo; file types follow.
constexpr int FIXED_TYPES = 3;

// An item that is both deleted and lost passes when either of the two is wanted; it counts as
// normal only when it is neither.
bool CategoryPasses(bool Deleted, bool Lost, const TSearchCriteria& C) {
  return (Deleted && C.IncludeDeleted) || (Lost && C.IncludeUnknown) || (!Deleted && !Lost && C.IncludeNormal);
}
// A time of 0 passes any range, so items without a recorded time are not lost from the results.
// Both ends of the range are included.
bool DatePasses(TDateTime T, const TSearchCriteria& C) {
  return C.DateKind == 0 || T == 0 || (C.DateFrom <= T && T <= C.DateTill);
}
// Kind 1 is a lower limit and kind 2 an upper one, both including the limit itself; kind 0 lets
// every size through.
bool SizePasses(Int64 S, const TSearchCriteria& C) {
  return C.SizeKind == 0 || (C.SizeKind == 1 && S >= C.SizeLimit) || (C.SizeKind == 2 && S <= C.SizeLimit);
}
template <class T>
TDateTime ChosenTime(const T* Item, Byte Kind) {
  // Kind 1 takes the modification time, 2 the access time, and anything else the creation time.
  // That covers kind 0 too, where DatePasses ignores the value.
  return Kind == 1 ? Item->GetMTime() : Kind == 2 ? Item->GetATime() : Item->GetCTime();
}
}  // namespace

// Gives days since 30 December 1899 with the time of day as the fraction, the scale TDateTime
// values are compared on here. With no zone change in between, 1 January 1900 12:00 becomes 2.5.
TDateTime ToDateTime(const QDateTime& T) {
  static const QDateTime Epoch(QDate(1899, 12, 30), QTime(0, 0));
  return double(Epoch.msecsTo(T)) / 86400000.0;
}

// A plain word is searched as a part of the name: report becomes *report*. Text with ?, * or : is
// taken as masks and stays as typed, the colon being what separates several masks, as in
// *.doc:*.xls. A leading quote switches this off: the quoted text comes back without added stars.
std::u16string QueryMaskText(const std::u16string& Query) {
  if (Query.empty() || Query == u"*.*") return u"*";
  if (Query[0] == u'"') {
    // The quoted part, doubled quotes inside standing for one.
    std::u16string Out;
    // Starts behind the opening quote. "a""b" yields a"b; whatever follows the closing quote is
    // dropped, and without a closing quote the text runs to the end.
    for (size_t I = 1; I < Query.size(); ++I) {
      if (Query[I] == u'"') {
        if (I + 1 < Query.size() && Query[I + 1] == u'"') {
          Out += u'"';
          ++I;
          continue;
        }
        break;
      }
      Out += Query[I];
    }
    return Out;
  }
  if (Query.find_first_of(u"?*:") == std::u16string::npos) return u"*" + Query + u"*";
  return Query;
}

// Walks depth first and reports a folder before its contents. TypeKind 0 and 1 take files and
// folders, 2 folders only, 3 and 4 files only, 4 having the extensions built into the masks. A
// folder that fails the tests is still entered, since its children are judged on their own.
// OnMatch runs on the calling thread, which is the worker's during a search.
void SearchFolder(TST_Folder* Folder, const TSearchCriteria& C, const std::function<void(TStaticLeaf*)>& OnMatch) {
  if (!Folder) return;
  if (C.TypeKind < 3 && CategoryPasses(Folder->GetDeleted(), Folder->GetUnknown() || Folder->GetRaw(), C) &&
      DatePasses(ChosenTime(Folder, C.DateKind), C) && SizePasses(Folder->GetFilesSize(), C) &&
      MatchFilterMasks(C.Masks, Folder->GetName()))
    OnMatch(Folder);
  for (Integer I = 0; I < Folder->ChildrensCount(); ++I) {
    // Relaxed order is enough: the counter only feeds the progress text and the flag carries no
    // other data. After a stop each outer level sees the flag at its own next child, so the whole
    // recursion unwinds.
    if (C.Walked) C.Walked->fetch_add(1, std::memory_order_relaxed);
    if (C.Stop && C.Stop->load(std::memory_order_relaxed)) return;
    TStaticLeaf* Child = Folder->Childrens(I);
    if (auto* Sub = dynamic_cast<TST_Folder*>(Child)) {
      SearchFolder(Sub, C, OnMatch);
    } else if (auto* F = dynamic_cast<TSL_File*>(Child)) {
      if (C.TypeKind == 2) continue;
      // IncludeEncrypted only adds files: an encrypted normal file is found with it even when
      // normal files are left out, while clearing it does not remove one whose category is wanted.
      const bool Category = CategoryPasses(F->GetDeleted(), F->GetUnknown() || F->GetRaw(), C) ||
                            (F->GetEncrypted() && C.IncludeEncrypted);
      if (Category && DatePasses(ChosenTime(F, C.DateKind), C) && SizePasses(F->GetFileSize(), C) &&
          MatchFilterMasks(C.Masks, F->GetName()))
        OnMatch(F);
    }
  }
}

// What the worker and the dialog share for one walk: the dialog drops its reference on Cancel, the worker
// keeps the run alive until it has handed it back.
struct TfmSearchDlg::TSearchRun {
  // Set on the dialog's thread and read by the walk; Walked goes the other way. Criteria holds
  // pointers to both.
  std::atomic<bool> Stop{false};
  std::atomic<Int64> Walked{0};
  // Owns the masks that Criteria.Masks points to, so they live as long as the last holder of the
  // run.
  std::unique_ptr<TFilterMasks, void (*)(PFilterMasks)> Masks{nullptr, FreeFilterMasks};
  TSearchCriteria Criteria;
  std::vector<TST_Folder*> Roots;
  // Filled by the worker alone. SearchDone reads it after joining the thread, so no lock is
  // needed. The pointers belong to the tree.
  std::vector<TStaticLeaf*> Found;
  std::string Error;
};


TfmSearchDlg::TfmSearchDlg(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName("fmSearchDlg");
  setWindowTitle("Search for Files and Folders");
  auto* Main = new QVBoxLayout(this);
  // Makes the window follow its layout, so it grows and shrinks as the sections below are opened
  // and closed.
  Main->setSizeConstraint(QLayout::SetFixedSize);
  Main->addWidget(new QLabel("File name, part of file name or file mask:", this));
  QueryEdit = new QLineEdit(this);
  QueryEdit->setObjectName("QueryEdit");
  QueryEdit->setMinimumWidth(320);
  Main->addWidget(QueryEdit);
  cbAutoSelect = new QCheckBox("Auto select files.", this);
  cbAutoSelect->setObjectName("cbAutoSelect");
  Main->addWidget(cbAutoSelect);
  Main->addWidget(new QLabel("Where to search:", this));
  LocationCombo = new QComboBox(this);
  LocationCombo->setObjectName("LocationCombo");
  LocationCombo->setIconSize(QSize(16, 16));
  Main->addWidget(LocationCombo);
  Main->addWidget(new QLabel("Additional Search Parameters:", this));

  // Makes one collapsible section: a check box and a hidden panel that follows it. CB and Panel
  // are references to the member pointers, so these are set before the code after each call uses
  // them.
  auto Section = [&](QCheckBox*& CB, QWidget*& Panel, const char* Name, const char* Text) {
    CB = new QCheckBox(Text, this);
    CB->setObjectName(Name);
    Main->addWidget(CB);
    Panel = new QWidget(this);
    Panel->setVisible(false);
    Main->addWidget(Panel);
    connect(CB, &QCheckBox::toggled, Panel, &QWidget::setVisible);
  };
  Section(TypeCB, TypePanel, "TypeCB", "Type");
  {
    auto* L = new QHBoxLayout(TypePanel);
    L->setContentsMargins(16, 0, 0, 0);
    FileTypeCombo = new QComboBox(TypePanel);
    FileTypeCombo->setObjectName("FileTypeCombo");
    FileTypeCombo->setMaxVisibleItems(16);
    L->addWidget(FileTypeCombo, 1);
    // The type list is filled when the section is first opened; the count test keeps later
    // openings from adding everything again.
    connect(TypeCB, &QCheckBox::toggled, this, [this](bool On) {
      if (On && FileTypeCombo->count() == 0) FillFileTypes();
    });
  }
  Section(DateCB, DatePanel, "DateCB", "Date");
  {
    auto* G = new QGridLayout(DatePanel);
    G->setContentsMargins(16, 0, 0, 0);
    DateWichCombo = new QComboBox(DatePanel);
    DateWichCombo->setObjectName("DateWichCombo");
    DateWichCombo->addItems({"Modified", "Created", "Accessed"});
    // No kind is chosen until the section is first ticked; the handler below then picks the first
    // one and leaves a later choice alone.
    DateWichCombo->setCurrentIndex(-1);
    G->addWidget(DateWichCombo, 0, 0, 1, 5);
    DateLastMonthRB = new QRadioButton("in last", DatePanel);
    DateLastMonthRB->setChecked(true);
    MonthEdit = new QSpinBox(DatePanel);
    MonthEdit->setRange(1, 100);
    MonthEdit->setValue(1);
    G->addWidget(DateLastMonthRB, 1, 0);
    G->addWidget(MonthEdit, 1, 1);
    G->addWidget(new QLabel("month.", DatePanel), 1, 2);
    DateLastDaysRB = new QRadioButton("in last", DatePanel);
    DaysEdit = new QSpinBox(DatePanel);
    DaysEdit->setRange(1, 31);
    DaysEdit->setValue(1);
    G->addWidget(DateLastDaysRB, 2, 0);
    G->addWidget(DaysEdit, 2, 1);
    G->addWidget(new QLabel("days.", DatePanel), 2, 2);
    DateCustomRB = new QRadioButton("from", DatePanel);
    DateFromDTP = new QDateEdit(QDate::currentDate(), DatePanel);
    TimeFromDTP = new QTimeEdit(QTime(0, 0), DatePanel);
    DateTillDTP = new QDateEdit(QDate::currentDate(), DatePanel);
    TimeTillDTP = new QTimeEdit(QTime(23, 59, 59), DatePanel);
    for (QDateEdit* D : {DateFromDTP, DateTillDTP}) D->setCalendarPopup(true);
    G->addWidget(DateCustomRB, 3, 0);
    G->addWidget(DateFromDTP, 3, 1);
    G->addWidget(TimeFromDTP, 3, 2);
    G->addWidget(new QLabel("up to", DatePanel), 4, 0, Qt::AlignRight);
    G->addWidget(DateTillDTP, 4, 1);
    G->addWidget(TimeTillDTP, 4, 2);
    for (QRadioButton* R : {DateLastMonthRB, DateLastDaysRB, DateCustomRB})
      connect(R, &QRadioButton::toggled, this, [this] { UpdateDateControls(); });
    connect(DateCB, &QCheckBox::toggled, this, [this](bool On) {
      if (On && DateWichCombo->currentIndex() < 0) DateWichCombo->setCurrentIndex(0);
    });
    // The first radio button was checked before the signals were connected, so the initial enabled
    // states have to be set by hand.
    UpdateDateControls();
  }
  Section(SizeCB, SizePanel, "SizeCB", "Size");
  {
    auto* L = new QHBoxLayout(SizePanel);
    L->setContentsMargins(16, 0, 0, 0);
    SizeWichCombo = new QComboBox(SizePanel);
    SizeWichCombo->setObjectName("SizeWichCombo");
    SizeWichCombo->addItems({"less than", "more than"});
    SizeWichCombo->setCurrentIndex(-1);
    SizeEdit = new QLineEdit("0", SizePanel);
    SizeEdit->setObjectName("SizeEdit");
    SizeEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), SizeEdit));
    L->addWidget(SizeWichCombo);
    L->addWidget(SizeEdit, 1);
    L->addWidget(new QLabel("Kb", SizePanel));
    // textEdited fires for the user's typing only, so the setText inside SizeEditChange does not
    // call it again. Leaving the field rewrites the accepted number, which turns an emptied field
    // into 0.
    connect(SizeEdit, &QLineEdit::textEdited, this, [this] { SizeEditChange(); });
    connect(SizeEdit, &QLineEdit::editingFinished, this, [this] { SizeEdit->setText(QString::number(FSizeKb)); });
    connect(SizeCB, &QCheckBox::toggled, this, [this](bool On) {
      if (On && SizeWichCombo->currentIndex() < 0) SizeWichCombo->setCurrentIndex(0);
    });
  }
  Section(AdditionalCB, AdditionalPanel, "AdditionalCB", "Other Parameters");
  {
    auto* L = new QVBoxLayout(AdditionalPanel);
    L->setContentsMargins(16, 0, 0, 0);
    auto Box = [&](const char* Name, const char* Text, bool Checked) {
      auto* B = new QCheckBox(Text, AdditionalPanel);
      B->setObjectName(Name);
      B->setChecked(Checked);
      L->addWidget(B);
      return B;
    };
    CaseCB = Box("CaseCB", "Case sensitive", false);
    IncludeEncCB = Box("IncludeEncCB", "Include encrypted files", true);
    IncludeDelCB = Box("IncludeDelCB", "Include Deleted  files/folders", true);
    IncludeUnkCB = Box("IncludeUnkCB", "Include Unknown (Lost) files/folders", true);
    IncludeNormalCB = Box("IncludeNormalCB", "Include Normal files/folders", true);
  }
  auto* Buttons = new QHBoxLayout;
  ProgressLabel = new QLabel(this);
  ProgressLabel->setObjectName("ProgressLabel");
  Buttons->addWidget(ProgressLabel, 1);
  FindButton = new QPushButton("Find", this);
  FindButton->setObjectName("FindButton");
  FindButton->setDefault(true);
  CancelButton = new QPushButton("Cancel", this);
  CancelButton->setObjectName("CancelButton");
  Buttons->addWidget(FindButton);
  Buttons->addWidget(CancelButton);
  Main->addLayout(Buttons);
  connect(FindButton, &QPushButton::clicked, this, [this] { FindButtonClick(); });
  // The button has two meanings: during a search it stops the walk and leaves the dialog open for
  // another try, otherwise it closes the dialog.
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    if (Searching())
      CancelSearch();
    else
      reject();
  });
  FProgressTimer = new QTimer(this);
  FProgressTimer->setInterval(100);
  connect(FProgressTimer, &QTimer::timeout, this, [this] { ShowProgress(); });
}

TfmSearchDlg::~TfmSearchDlg() {
  // The walk reads the tree the caller may free next: it stops at its next entry and is waited for.
  if (FRun) FRun->Stop = true;
  // Destroying a joinable std::thread ends the program. A SearchDone still waiting in the event
  // queue is dropped by Qt together with its receiver.
  if (FWorker.joinable()) FWorker.join();
  // Results made without a host that nobody took go with the dialog.
  if (FOwnResults && !FOwnResults->parent()) delete FOwnResults.data();
}

void TfmSearchDlg::UpdateDateControls() {
  MonthEdit->setEnabled(DateLastMonthRB->isChecked());
  DaysEdit->setEnabled(DateLastDaysRB->isChecked());
  for (QWidget* W : std::initializer_list<QWidget*>{DateFromDTP, TimeFromDTP, DateTillDTP, TimeTillDTP})
    W->setEnabled(DateCustomRB->isChecked());
}

// FSizeKb holds the last accepted number and is what the search uses. If the field shows 214748364
// and a 9 is typed after it, 2147483649 exceeds MAX_SIZE_KB and the old text returns. Numbers too
// long for toLongLong end the same way.
void TfmSearchDlg::SizeEditChange() {
  const QString T = SizeEdit->text();
  if (T.isEmpty()) {
    FSizeKb = 0;
    return;
  }
  bool Ok = false;
  const qlonglong V = T.toLongLong(&Ok);
  if (Ok && V >= 0 && V <= MAX_SIZE_KB)
    FSizeKb = Integer(V);
  else
    SizeEdit->setText(QString::number(FSizeKb));
}

void TfmSearchDlg::FillFileTypes() {
  auto* List = dmResources()->qmSysImageListSmall;
  FileTypeCombo->addItem("(All Files and Folders)");
  FileTypeCombo->addItem(QIcon(QPixmap::fromImage(List->Image(List->SpecialImage(3)))), "Files");
  FileTypeCombo->addItem(QIcon(QPixmap::fromImage(List->Image(List->SpecialImage(1)))), "Folders");
  for (int I = 0; I < List->GetFileTypesCount(); ++I) {
    QString Desc;
    List->GetFileType(I, Desc);
    FileTypeCombo->addItem(QIcon(QPixmap::fromImage(List->Image(List->GetFileTypeImage(I)))), Desc);
  }
  FileTypeCombo->setCurrentIndex(0);
}

void TfmSearchDlg::Message(int Kind, const QString& Text) {
  // An error leaves the dialog open; "nothing found" closes it right after, so that box lies over the window below.
  QWidget* Over = Kind == 1 ? static_cast<QWidget*>(this) : parentWidget();
  OpenWindowModal(new QMessageBox(Kind == 1 ? QMessageBox::Critical : QMessageBox::Information,
                                  QString::fromStdString(ApplicationTitle()), Text, QMessageBox::Ok, Over),
                  {});
}

void TfmSearchDlg::Prepare(TFiles* Files, int ModuleId, TST_Folder* StartFolder, QWidget* Host) {
  FFiles = Files;
  FModuleId = ModuleId;
  // For this module the three state boxes are preset and hidden, so opening Other Parameters
  // cannot bring normal files back in.
  if (ModuleId == miDeletedFiles) {
    IncludeDelCB->setChecked(true);
    IncludeUnkCB->setChecked(true);
    IncludeNormalCB->setChecked(false);
    for (QCheckBox* B : {IncludeDelCB, IncludeUnkCB, IncludeNormalCB}) B->setVisible(false);
  }
  LocationCombo->clear();
  LocationCombo->addItem("(Everywhere)");
  auto* List = dmResources()->qmSysImageListSmall;
  std::vector<TST_Folder*> Listed;
  // Stores the bare folder pointer as item data, so the tree must outlive the dialog's use of the
  // combo. A null folder is skipped.
  auto AddFolder = [&](TST_Folder* F) {
    if (!F) return;
    // A folder whose owner is not itself a folder is a root and is listed by name; any other is
    // listed by its path.
    const bool Top = !AsFolder(F->Owner());
    const int Image = Top ? (F->GetRaw() ? List->AdditionalImageIndex(2) : List->SpecialImage(0)) : List->SpecialImage(1);
    const QString Text = Top ? SafeDisplayName(F->GetName()) : SafeDisplayName(F->GetPath(true), 4096);
    LocationCombo->addItem(QIcon(ItemPixmap(List, Image, Top ? -1 : OverlayImageIndex(F), 0, false)), Text,
                           QVariant::fromValue<void*>(F));
    Listed.push_back(F);
  };
  if (Files) {
    // Two passes put the root folders of all volumes first and their raw roots after them.
    for (Integer I = 0; I < Files->ChildrensCount(); ++I)
      if (auto* V = dynamic_cast<TSR_Volume*>(Files->Childrens(I))) AddFolder(V->RootFolder());
    for (Integer I = 0; I < Files->ChildrensCount(); ++I)
      if (auto* V = dynamic_cast<TSR_Volume*>(Files->Childrens(I))) AddFolder(V->RawRoot());
  }
  // The start folder may itself be a root listed above; the search in Listed keeps it from
  // appearing twice.
  if (StartFolder && std::find(Listed.begin(), Listed.end(), StartFolder) == Listed.end()) AddFolder(StartFolder);
  LocationCombo->setCurrentIndex(0);
  // SearchDone uses this frame without a test for null. Without a host it has no parent, so
  // FOwnResults remembers it for the destructor to delete unless someone has given it a parent.
  FResults = new TfrSearchResult(Host);
  if (!Host) FOwnResults = FResults;
  FResults->hide();
}

void TfmSearchDlg::FindButtonClick() {
  TSearchCriteria C;
  std::u16string MaskText = QueryMaskText(QueryEdit->text().trimmed().toStdU16String());
  if (DateCB->isChecked()) {
    const int W = std::max(DateWichCombo->currentIndex(), 0);
    // The combo lists Modified, Created, Accessed, while ChosenTime wants 1, 3 and 2 for them.
    C.DateKind = W == 0 ? 1 : W == 1 ? 3 : 2;
    const QDateTime Now = QDateTime::currentDateTime();
    if (DateLastMonthRB->isChecked()) {
      C.DateTill = ToDateTime(Now);
      // Calendar months: one month before 31 March is the last day of February. The days branch
      // subtracts whole days of 24 hours instead.
      C.DateFrom = ToDateTime(Now.addMonths(-MonthEdit->value()));
    } else if (DateLastDaysRB->isChecked()) {
      C.DateTill = ToDateTime(Now);
      C.DateFrom = C.DateTill - DaysEdit->value();
    } else {
      C.DateFrom = ToDateTime(QDateTime(DateFromDTP->date(), TimeFromDTP->time()));
      C.DateTill = ToDateTime(QDateTime(DateTillDTP->date(), TimeTillDTP->time()));
    }
  }
  FQuery = QString::fromStdU16String(MaskText);
  if (TypeCB->isChecked()) {
    const int T = std::max(FileTypeCombo->currentIndex(), 0);
    if (T < FIXED_TYPES) {
      // All, Files, Folders become kinds 1, 3 and 2, the values SearchFolder tests.
      C.TypeKind = T == 0 ? 1 : T == 1 ? 3 : 2;
    } else {
      C.TypeKind = 4;
      auto* List = dmResources()->qmSysImageListSmall;
      QString Desc;
      List->GetFileType(T - FIXED_TYPES, Desc);
      FQuery = Desc;
      std::u16string Joined;
      // Appends each extension of the type to the name mask. With *report* and the extensions .jpg
      // and .jpeg the result is *report*.jpg:*report*.jpeg.
      for (int K = 0; K < List->GetFileTypeExtensionsCount(T - FIXED_TYPES); ++K) {
        QString Ext;
        List->GetFileTypeExtension(T - FIXED_TYPES, K, Ext);
        if (!Joined.empty()) Joined += u':';
        Joined += MaskText + Ext.toStdU16String();
      }
      MaskText = Joined;
    }
  }
  if (SizeCB->isChecked()) {
    C.SizeKind = SizeWichCombo->currentIndex() == 1 ? 1 : 2;
    // A Kb counts 1000 bytes here, so 5 gives a limit of 5000.
    C.SizeLimit = Int64(FSizeKb) * 1000;
  }
  if (AdditionalCB->isChecked()) {
    C.CaseSensitive = CaseCB->isChecked();
    C.IncludeEncrypted = IncludeEncCB->isChecked();
    C.IncludeDeleted = IncludeDelCB->isChecked();
    C.IncludeUnknown = IncludeUnkCB->isChecked();
    C.IncludeNormal = IncludeNormalCB->isChecked();
  } else {
    // With the section closed its boxes are ignored, whatever they were set to. Normal files are
    // then included only for the two modules named here.
    C.CaseSensitive = false;
    C.IncludeDeleted = C.IncludeUnknown = C.IncludeEncrypted = true;
    C.IncludeNormal = FModuleId == miLostPartitions || FModuleId == miMacDrives;
  }
  std::unique_ptr<TFilterMasks, void (*)(PFilterMasks)> Masks(nullptr, FreeFilterMasks);
  // Building the masks can throw. This happens before any run exists, so the dialog just reports
  // the text and stays ready for a corrected query.
  try {
    Masks.reset(CreateFilterMasks(MaskText, C.CaseSensitive));
  } catch (const std::exception& E) {
    Message(1, QString::fromUtf8(E.what()));
    return;
  }
  // The bare pointer stays valid after the move below, because moving a unique_ptr hands over the
  // same object.
  C.Masks = Masks.get();
  auto Run = std::make_shared<TSearchRun>();
  Run->Masks = std::move(Masks);
  // The criteria point into the run that stores them, so a run is shared by pointer and must not
  // be copied.
  C.Stop = &Run->Stop;
  C.Walked = &Run->Walked;
  Run->Criteria = C;
  if (LocationCombo->currentIndex() <= 0) {
    if (FFiles)
      for (Integer I = 0; I < FFiles->ChildrensCount(); ++I)
        if (auto* V = dynamic_cast<TSR_Volume*>(FFiles->Childrens(I))) {
          Run->Roots.push_back(V->RootFolder());
          // Raw roots are walked only when lost files are wanted. A null root does no harm, as
          // SearchFolder returns at once.
          if (C.IncludeUnknown) Run->Roots.push_back(V->RawRoot());
        }
  } else {
    Run->Roots.push_back(static_cast<TST_Folder*>(LocationCombo->currentData().value<void*>()));
  }
  // Assigning to a std::thread that is still joinable would end the program.
  if (FWorker.joinable()) FWorker.join();
  // Set before SetSearching, which shows the progress of FRun straight away.
  FRun = Run;
  SetSearching(true);
  FWorker = std::thread([this, Run] {
    // An exception leaving a thread function ends the program, so its text travels in Error and
    // SearchDone shows it.
    try {
      for (TST_Folder* Root : Run->Roots) SearchFolder(Root, Run->Criteria, [&](TStaticLeaf* I) { Run->Found.push_back(I); });
    } catch (const std::exception& E) {
      Run->Error = E.what();
    }
    // Queued, so SearchDone runs on the dialog's thread. The captured Run keeps the results alive
    // on the way.
    QMetaObject::invokeMethod(this, [this, Run] { SearchDone(Run); }, Qt::QueuedConnection);
  });
}

void TfmSearchDlg::SearchDone(const std::shared_ptr<TSearchRun>& Run) {
  if (Run != FRun) return;  // cancelled: its matches are not shown
  // Posting this call was the worker's last step, so the wait is short; after it Found and Error
  // can be read.
  if (FWorker.joinable()) FWorker.join();
  FRun.reset();
  SetSearching(false);
  if (!Run->Error.empty()) {
    Message(1, QString::fromStdString(Run->Error));
    return;
  }
  FResults->BeginSearch(FModuleId == miDeletedFiles);
  for (TStaticLeaf* Item : Run->Found) FResults->AddItem(Item);
  FResults->EndSearch();
  if (!Run->Found.empty()) {
    // Closes the dialog as accepted, which is what makes OpenSearchDialog pass the results on. An
    // error above leaves it open, and an empty result closes it as rejected.
    accept();
  } else {
    Message(0, "No files/folders found matching your criterions.");
    QDialog::reject();
  }
}

void TfmSearchDlg::CancelSearch() {
  if (!FRun) return;
  // The walk only reads memory and looks at the flag at every entry: waiting for it is at once, and the
  // tree is free to go away afterwards.
  FRun->Stop = true;
  // Dropping the reference makes SearchDone ignore this run, even if the walk had finished and its
  // call was already queued.
  FRun.reset();
  if (FWorker.joinable()) FWorker.join();
  SetSearching(false);
}

// Escape and the window's close box come through here as well, so no way of closing leaves a walk
// running.
void TfmSearchDlg::reject() {
  CancelSearch();
  QDialog::reject();
}

// Only direct children are switched. A disabled panel disables what it holds, yet those controls
// keep their own state, so the date fields turned off by UpdateDateControls are still off
// afterwards. Find is off too, so no second search can start.
void TfmSearchDlg::SetSearching(bool On) {
  // While the walk runs only Cancel (and the progress) stays live.
  for (QWidget* W : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (W != CancelButton && W != ProgressLabel) W->setEnabled(!On);
  if (On) {
    setCursor(Qt::BusyCursor);
    ShowProgress();
    FProgressTimer->start();
  } else {
    unsetCursor();
    FProgressTimer->stop();
    ProgressLabel->clear();
  }
}

// Called by the timer every 100 ms, and once at the start so that the text does not wait for the
// first tick.
void TfmSearchDlg::ShowProgress() {
  if (FRun) ProgressLabel->setText(QString("Searching... %1 items looked at").arg(FRun->Walked.load()));
}

// Found is called however the dialog ends: with the frame and the query text after a hit, with
// null and an empty text otherwise. The receiver must give the frame a parent, or the dialog's
// destructor deletes it.
TfmSearchDlg* OpenSearchDialog(TFiles* Files, int ModuleId, TST_Folder* StartFolder, QWidget* Parent, TSearchFound Found) {
  auto* Dlg = new TfmSearchDlg(Parent);
  // The results stay outside the dialog until the page takes them: the dialog is a child of the page, and
  // the page's list of views must not count a hidden one.
  Dlg->Prepare(Files, ModuleId, StartFolder, nullptr);
  OpenWindowModal(Dlg, [Dlg, Found = std::move(Found)](int Result) {
    TfrSearchResult* R = Result == QDialog::Accepted ? Dlg->Results() : nullptr;
    if (R && Dlg->cbAutoSelect->isChecked()) R->SelectAllFound();
    if (Found) Found(R, R ? Dlg->QueryText() : QString());
  });
  return Dlg;
}

}  // namespace kw::drisket
