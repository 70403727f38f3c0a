/*
 * Builds the repair wizard as pages in one stacked layout and joins their Back and Continue
 * signals with lambdas into separate chains for boot record writing, FAT tools, undo files and
 * NTFS pages. A step leaves the user's choices in form fields or in g_ globals, where a later step
 * picks them up, so a page relies on the ones before it having been passed with Continue. The
 * constructor creates the pages first, then the bridge, the host adapter and the manager, and
 * fills the lists once the recovery library is loaded. Closing or destroying the form replaces the
 * recovery manager one last time.
 */
#include "parttools/UfmMain.h"

#include <QLabel>

#include <QCloseEvent>
#include <QPalette>

#include <QCoreApplication>
#include <QShowEvent>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "engine/foundation/KWUtils.h"
#include "controls/KWControlDump.h"
#include "parttools/BootTemplates.h"
#include "parttools/RecoveryLibrary.h"

namespace kw::morrowcap {

namespace {

const char* const ProductCaption = "Kestrelwyn Brackenmere";
const char* const ErrorMsgNoDriveSelected = "Choose the drive to repair";

// The factory registered with the base form code, which creates the form through it. It holds no
// state, so one shared const instance is enough.
class TfmMainClass : public kw::TBaseFormClass {
 public:
  const char* ClassName() const override { return "TfmMain"; }
  kw::TfmBaseForm* CreateForm(QWidget* Parent) const override { return new TfmMain(Parent); }
  // One wizard per container: a second would lie over the first and share its drive table.
  bool PluginInitialize(int32_t UserData, kw::HWND MainFormHandle, kw::HWND ContainerHandle, const kw::TRect& Rect,
                        kw::PPluginEntriesTable Entries) const override {
    // The check stands before the base call, so a refused second form has created nothing and the
    // first one keeps running unchanged.
    if (kw::FindFormInstance(ContainerHandle)) throw std::runtime_error("Already has form on the specified container");
    return kw::TBaseFormClass::PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
  }
};

// The managers' host: the host program's connection calls of the form.
class TFormUndHost : public IUndHost {
 public:
  // Keeps only a reference to the form, which must outlive this object. The job position goes to a
  // callback instead of a form method, so that the form can decide how the notification is
  // delivered.
  TFormUndHost(TfmMain& Form, std::function<void(uint8_t)> OnPosition) : F(Form), FOnPosition(std::move(OnPosition)) {}
  void RunningStart() override { F.DoOnRunningStart(); }
  void ConnectionStage(TkwConnectEvent Event) override { F.DoOnConnection(Event); }
  void Disconnected() override { F.DoOnDisconnected(); }
  void CanConnect(bool Value) override { F.DoOnCanConnect(Value); }
  void UpdateUserDetails(const TUserDetails& Details, const std::string& ExText) override {
    // The form's host calls take pointers where IUndHost has references, so these forwarders pass
    // the address of the caller's object; it is never null here.
    F.DoUpdateUserDetails(&Details, ExText);
  }
  bool RaiseLoginPrompt(TConnectionProperties& Properties) override { return F.DoRaiseLoginPrompt(&Properties); }
  int32_t ShowConnectionProgressDialog() override { return F.DoShowConnectionProgressDialog(); }
  void OutConnectionMsg(const std::string& Msg) override { F.DoOutConnectionMsg(Msg); }
  void CloseConnectionProgressDialog(bool Cancel) override { F.DoCloseConnectionProgressDialog(Cancel); }
  bool ShowConnectionError(int32_t Code, const std::string& Msg) override { return F.DoShowConnectionError(Code, Msg); }
  void NotifySuccessfullyConnected(const TConnectionProperties& P) override { F.DoNotifySuccessfullyConnected(P); }
  bool GetLastConnectionProperties(TConnectionProperties& P) override { return F.DoGetLastConnectionProperties(&P); }
  void ShowErrorBox(const std::string& Caption, const std::string& Text) override {
    ShowMessage(&F, QString::fromStdString(Caption), QString::fromStdString(Text), QMessageBox::Critical);
  }
  void JobPositionChanged(uint8_t Position) override { FOnPosition(Position); }

 private:
  TfmMain& F;
  std::function<void(uint8_t)> FOnPosition;
};

// "<folder>/<name>.ini" beside a file.
std::string IniBeside(const std::string& File) {
  // Without this an empty name would come back as ".ini", a file in the current directory.
  // Otherwise only the last extension is replaced: "/opt/tool.bin" and "/opt/tool" both give
  // "/opt/tool.ini", and "/opt/a.b.so" gives "/opt/a.b.ini".
  if (File.empty()) return {};
  std::filesystem::path P(File);
  return P.replace_extension(".ini").string();
}

}  // namespace

// The instance is a function static, so the registered pointer stays valid until the program ends,
// and a repeated call registers the same object again.
void RegisterMorrowcapMain() {
  static const TfmMainClass Instance;
  kw::SetBaseFormClass(&Instance);
}

TfmMain::TfmMain(QWidget* Parent) : TfmBaseForm(Parent) {
  setObjectName("fmMain");
  dmDesign = new kw::TdmDesign(this);
  setWindowTitle(QString("%1 v %2").arg(ProductCaption, QString::fromStdString(kw::GetAppVersion())));
  // Must exist before the Build methods, as each of them adds its pages to it.
  FPages = new QStackedLayout(this);
  // Also builds the FAT chain, through BuildFatChain, which is why that one has no call of its own
  // here.
  BuildToolSelection();
  BuildMbrChain();
  BuildUndoChain();
  BuildMftChain();
  ShowPage(oRecoveryToolSelection);
  // The end-to-end tests' page requests: the page shown by its object name (the wizard has no job
  // position), its controls, and the dialogs over it.
  kw::TControlDump::Install(this, [this](const QString&) {
    return QStringLiteral("page\t%1\t-1\n").arg(CurrentPage()->objectName()) + kw::TControlDump::Page(CurrentPage()) +
           kw::TControlDump::Dialogs(window());
  });

  // Created before the host adapter and the manager: the adapter's lambda raises through it and
  // the manager takes it as its dispatcher.
  FBridge = std::make_unique<drisket::TKWWorkerBridge>();
  connect(this, &TfmMain::jobPositionChanged, this, &TfmMain::JobPositionChanged);
  FHost = std::make_unique<TFormUndHost>(*this, [this](uint8_t Position) {
    // The manager's job-position message: queued through the bridge, as the manager may be inside a step.
    FBridge->Raise([this, Position] { emit jobPositionChanged(Position); }, false);
  });
  // The first ini name lies beside the running program, the second beside this module; they differ
  // when the module is a library loaded by another program.
  FUndManager = std::make_unique<TdmUndManager>(
      *FHost, *FBridge, IniBeside(QCoreApplication::applicationFilePath().toStdString()),
      IniBeside(kw::GetThisModuleFileName()));

  // The templates are written before the library first reads its ini. A missing boot code only leaves
  // the boot list empty; the boot-block page then says why.
  if (EnsureBootTemplates(FBootCodeMissing)) FBootCodeMissing.clear();
  // The lists below are filled after the library is loaded. When loading fails the exception
  // leaves the constructor, so no form comes into being and ~TfmMain does not run.
  if (!kw::TLibRecovery::LoadRecoveryLibrary()) throw std::runtime_error(kw::g_RecoveryLibraryError);

  // Reads names by rising index until the library refuses one, 64 at most; without the library
  // function the list stays empty. The order matters: the position in this list is later handed on
  // as the OS id, so an entry must not be skipped or sorted.
  for (int32_t i = 0; i < 64 && g_GetOsName; ++i) {
    // Zeroed anew for each name, and only 64 of its 257 bytes are offered, so a shorter name
    // cannot show the tail of the one before and the text stays terminated.
    char Buffer[257] = {};
    if (!g_GetOsName(i, Buffer, 64)) break;
    oMbrBootBlockSelection->OsNameEdit->addItem(Msg255(Buffer, 64));
  }
  // The drive trees are filled here and not when their pages open, so going back and forth in a
  // chain does not rebuild them.
  oMbrDriveSelection->FillDriveTree();
  oUndoUndoDriveSelection->FillDriveTree();
  oFatToolDriveSelection->FillDriveTree();
  oMftDriveSelection->FillDriveTree();
  oPartitionDriveSelection->FillDriveTree();
}

TfmMain::~TfmMain() {
  // Covers a form that is destroyed without an accepted closeEvent: the closing steps for the
  // recovery manager are then made up for here. After a normal close FClosed is set and they are
  // not repeated.
  if (!FClosed) {
    DontGoToBeginning = true;
    MakeRecoveryManager();
  }
  // The managers go before the bridge their notifications use.
  FRecoveryManager.reset();
  FUndManager.reset();
}

// Used for job position 1, on closing and in the destructor. The new manager is fully constructed
// before the assignment destroys the one it replaces, so for a moment two of them share the host
// adapter and the bridge.
void TfmMain::MakeRecoveryManager() {
  FRecoveryManager = std::make_unique<TdmRecoveryManager>(
      *FHost, *FBridge, IniBeside(QCoreApplication::applicationFilePath().toStdString()),
      IniBeside(kw::GetThisModuleFileName()));
}

void TfmMain::JobPositionChanged(uint8_t Position) {
  // Other positions need nothing from the form.
  if (Position == 1) MakeRecoveryManager();
}

void TfmMain::showEvent(QShowEvent* Event) {
  TfmBaseForm::showEvent(Event);
  // Spontaneous show events come from the window system, for example when a minimized window is
  // restored, and must not move the manager on. A show made by the program does so each time, not
  // just the first. The pointer test covers a show before the manager exists.
  if (!Event->spontaneous() && FUndManager) FUndManager->NextStep();
}

void TfmMain::OnPluginConnected(const TConnectionProperties* Properties) {
  // Without properties there is nothing to connect with, so a null pointer is ignored.
  if (Properties && FUndManager) FUndManager->OnPluginConnected(*Properties);
}

void TfmMain::OnUserWantToConnect() {
  if (FUndManager) FUndManager->OnUserWantToConnect();
}

// The page must have been added to FPages by one of the Build methods; QStackedLayout does not
// switch to a widget it does not contain.
void TfmMain::ShowPage(QWidget* Page) { FPages->setCurrentWidget(Page); }

// The first close finds no confirmation, asks, and is ignored if the answer is still open. The
// exchange uses the confirmation up as it reads it, so it counts for one close only and a later
// one asks again.
void TfmMain::closeEvent(QCloseEvent* Event) {
  // Answered later, the question closes the form again, then without asking.
  if (!std::exchange(FCloseConfirmed, false) && !Confirmed(this, ProductCaption, "Close Skerrow?", [this] {
        // Set before close(), because close() delivers the next closeEvent at once and that call
        // reads the flag.
        FCloseConfirmed = true;
        close();
      })) {
    Event->ignore();
    return;
  }
  // The end is reported to the host while the managers still exist unchanged; the recovery manager
  // is replaced only afterwards.
  DoOnRunningEnd();
  DontGoToBeginning = true;
  MakeRecoveryManager();
  // Tells the destructor that the recovery manager has already been remade for closing.
  FClosed = true;
  Event->accept();
}

void TfmMain::BuildToolSelection() {
  oRecoveryToolSelection = new TBasicPage("oRecoveryToolSelection", "Recovery Operation Selection", this);
  auto* G = oRecoveryToolSelection->Group("  Select the recovery tool  ");
  auto* L = new QVBoxLayout(G);
  auto* Fat = MakeButton("qmFatTools", "FAT Tools", "drive-harddisk", G);
  auto* Ntfs = MakeButton("qmNtfsTools", "NTFS Tools", "drive-harddisk", G);
  auto* Ext = MakeButton("qmExtTools", "Ext2Fs/Ext3Fs Tools", "drive-harddisk", G);
  auto* Mbr = MakeButton("qmMbrTool", "Master Boot Record Fixing", "media-flash", G);
  auto* Undo = MakeButton("qmUndoTool", "Undo File Apply", "edit-undo", G);
  // Shown for completeness but disabled; no click handler is connected to it below.
  Ext->setEnabled(false);
  for (QPushButton* B : {Fat, Ntfs, Ext, Mbr, Undo}) L->addWidget(B);
  L->addStretch(1);
  // This is the start page: nothing lies before it, and its tool buttons take the place of
  // Continue.
  oRecoveryToolSelection->BackButton()->hide();
  oRecoveryToolSelection->ContinueButton()->hide();
  FPages->addWidget(oRecoveryToolSelection);

  oNtfsToolSelection = new TBasicPage("oNtfsToolSelection", "NTFS Recovery Tools List", this);
  {
    auto* NG = oNtfsToolSelection->Group("  Select the NTFS tool  ");
    auto* NL = new QVBoxLayout(NG);
    // The four tools have no action in this version: each is shown disabled with what it would do, and the
    // page says why, so that no one wonders whether a click was lost.
    auto* Note = new QLabel(QStringLiteral("This version does not write NTFS boot records, so these tools cannot be "
                                           "chosen. To get files back from an NTFS volume with a damaged boot "
                                           "record, use the recovery module: it finds such volumes from their file "
                                           "records."),
                            NG);
    Note->setObjectName(QStringLiteral("qmNtfsNote"));
    Note->setWordWrap(true);
    NL->addWidget(Note);
    const std::pair<const char*, const char*> Tools[] = {
        {"Rebuild NTFS Boot Sector", "Would write a new boot sector made from what the volume's own structures say."},
        {"Backup NTFS Boot Sector", "Would save the boot sector of a volume to a file."},
        {"NTFS Boot Sector Restore", "Would write a saved boot sector back to its volume."},
        {"Fix MFT", "Would repair the master file table from its mirror copy."},
    };
    for (const auto& [T, What] : Tools) {
      // The object name is the caption without its blanks, so "Fix MFT" gives "qmNtfsFixMFT" and
      // its label "qmNtfsFixMFTText". Changing a caption therefore changes the names under which
      // the controls are found.
      auto* B = MakeButton(QString("qmNtfs") + QString(T).remove(' '), T, "drive-harddisk", NG);
      B->setEnabled(false);
      B->setToolTip(QString::fromLatin1(What));
      NL->addWidget(B);
      auto* L = new QLabel(QString::fromLatin1(What), NG);
      L->setObjectName(QString("qmNtfs") + QString(T).remove(' ') + QStringLiteral("Text"));
      L->setWordWrap(true);
      L->setIndent(12);
      NL->addWidget(L);
    }
    NL->addStretch(1);
  }
  // With all its tools disabled the page has no way forward, only back.
  oNtfsToolSelection->ContinueButton()->hide();
  oNtfsToolSelection->BackButton()->setText("Back to the Recovery Tool Selection page");
  connect(oNtfsToolSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oRecoveryToolSelection); });
  FPages->addWidget(oNtfsToolSelection);

  // The lambdas capture the form and read the page pointer at the click. That is needed, as the
  // FAT pages are created by the next call and the boot record and undo pages only after this
  // method has returned.
  connect(Fat, &QPushButton::clicked, this, [this] { ShowPage(oFatToolSelection); });
  BuildFatChain();
  connect(Ntfs, &QPushButton::clicked, this, [this] { ShowPage(oNtfsToolSelection); });
  connect(Mbr, &QPushButton::clicked, this, [this] {
    ShowPage(oMbrDriveSelection);
    oMbrDriveSelection->FocusTree();
  });
  connect(Undo, &QPushButton::clicked, this, [this] {
    // Loaded on entry from the start page only. Coming back from the file list just shows the page
    // again, so what the user typed there is kept.
    oUndoUndoPositionSelection->LoadBackupInfo();
    ShowPage(oUndoUndoPositionSelection);
  });
}

// The chain runs from drive to boot block, backup place, scan and write. Continue checks and
// stores the page's choices before it shows the next page; Back changes nothing but the page.
void TfmMain::BuildMbrChain() {
  oMbrDriveSelection = new TUfrDriveSelection("oMbrDriveSelection", "Master Boot Record Recovery Tool",
                                              "  Select a drive to repair  ", this);
  oMbrBootBlockSelection = new TUfrMbrRecoveryToolStep2(this);
  oMbrUndoFileSelection = new TUfrBackupLocation("oMbrUndoFileSelection", "Backup File Selection",
                                                 "  File Name for backup  ", true, this);
  oMbrScan = new TUfrMbrScan(this);
  oMbrBootRecordUpdate = new TUfrMbrWrite(this);
  // The element type is spelled out because the pages have different classes, from which a plain
  // braced list could not deduce a common pointer type.
  for (QWidget* P : std::initializer_list<QWidget*>{oMbrDriveSelection, oMbrBootBlockSelection,
                                                    oMbrUndoFileSelection, oMbrScan, oMbrBootRecordUpdate})
    FPages->addWidget(P);

  connect(oMbrDriveSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oRecoveryToolSelection); });
  connect(oMbrDriveSelection, &TBasicPage::continueClicked, this, [this] {
    TDriveNodeData Node;
    if (!oMbrDriveSelection->SelectedNode(Node)) {
      ShowMessage(this, AppTitle(), ErrorMsgNoDriveSelected);
      return;
    }
    // Kept in the global scan parameters; MbrWrite takes the drive to write from there.
    g_oScanParam.iDriveId = Node.iItemId;
    ShowPage(oMbrBootBlockSelection);
  });
  connect(oMbrBootBlockSelection, &TBasicPage::backClicked, this, [this] {
    ShowPage(oMbrDriveSelection);
    oMbrDriveSelection->FocusTree();
  });
  connect(oMbrBootBlockSelection, &TBasicPage::continueClicked, this, [this] {
    if (oMbrBootBlockSelection->OsNameEdit->currentText().isEmpty()) {
      QString Text = "The type of Operating system is undefined";
      // The reason for missing boot code is added only when the list is empty. With entries in the
      // list an empty text just means that nothing was chosen, and the reason would mislead.
      if (oMbrBootBlockSelection->OsNameEdit->count() == 0 && !FBootCodeMissing.empty())
        Text += QString::fromStdString(" (" + FBootCodeMissing + ")");
      ShowMessage(this, "Notify", Text);
      return;
    }
    if (oMbrBootBlockSelection->BootNameEdit->currentText().isEmpty()) {
      ShowMessage(this, "Notify", "The type of Boot Block is undefined");
      return;
    }
    iWriteType = 1;
    // The list position serves as the id: the third OS name gives 2. This holds because the
    // constructor adds the names in index order from 0.
    iOsId = uint32_t(oMbrBootBlockSelection->OsNameEdit->currentIndex());
    iBootId = uint32_t(oMbrBootBlockSelection->BootNameEdit->currentIndex());
    // Loads the backup fields on the way forward; Back from the scan page shows them as the user
    // left them.
    oMbrUndoFileSelection->LoadBackupInfo();
    ShowPage(oMbrUndoFileSelection);
  });
  connect(oMbrUndoFileSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oMbrBootBlockSelection); });
  connect(oMbrUndoFileSelection, &TBasicPage::continueClicked, this, [this] {
    TUfrBackupLocation* P = oMbrUndoFileSelection;
    // Only the field that belongs to the chosen place has to be filled. With neither button
    // checked nothing is asked for.
    if ((P->RadioButton1->isChecked() && P->EditLocalFileName->text().isEmpty()) ||
        (P->RadioButton2->isChecked() && P->EditRemoteFileName->text().isEmpty())) {
      ShowMessage(this, AppTitle(), "The Backup file name isn`t specified");
      return;
    }
    // Ends as 0 for no place, 1 for a local file and 2 for a remote one. It is reset first because
    // the undo chain uses the same field and may have left its own value.
    iBackupType = 0;
    if (P->RadioButton1->isChecked()) {
      iBackupType = 1;
      oBackupAddress = P->EditLocalFileName->text().toStdString();
    } else if (P->RadioButton2->isChecked()) {
      iBackupType = 2;
      oBackupAddress = P->EditRemoteFileName->text().toStdString();
      oUserName = P->oFtpUserName;
      oUserPasswd = P->oFtpUserPassword;
    }
    ShowPage(oMbrScan);
  });
  connect(oMbrScan, &TBasicPage::backClicked, this, [this] { ShowPage(oMbrUndoFileSelection); });
  connect(oMbrScan, &TBasicPage::continueClicked, this, [this] {
    // The first button gives 1, anything else 2; StartMbrWrite hands the number on with the other
    // parameters.
    iCompilationType = oMbrScan->RadioButton1->isChecked() ? 1 : 2;
    // The page is reused, so the results of an earlier write must go before it is shown again.
    oMbrBootRecordUpdate->ClearResults();
    ShowPage(oMbrBootRecordUpdate);
  });
  connect(oMbrBootRecordUpdate, &TBasicPage::backClicked, this, [this] { ShowPage(oMbrScan); });
  // The same button both starts the write and leaves the page; MbrWrite tells the two apart.
  connect(oMbrBootRecordUpdate, &TBasicPage::continueClicked, this, [this] { MbrWrite(); });
}

void TfmMain::MbrWrite() {
  TUfrMbrWrite* P = oMbrBootRecordUpdate;
  // 1 means that the button was already pressed and now reads "Done". This press restores the page
  // and its "Write" caption for the next run and returns to the start page without writing.
  if (iFunctionalityId == 1) {
    iFunctionalityId = 0;
    P->ClearResults();
    P->qmButton2->setText("Write");
    P->qmButton2->setToolTip("Perform the Write process");
    ShowPage(oRecoveryToolSelection);
    return;
  }
  // Set before the start is tried, because StartMbrWrite puts it back to 0 when the page refuses;
  // setting it afterwards would overwrite that.
  iFunctionalityId = 1;
  P->qmButton2->setText("Done");
  P->qmButton2->setToolTip("Back to the Page of Recovery Tool Selection");
  // Read once and captured by value below, so the answer applies to the drive the question was
  // about, even if the global changes in the meantime.
  const int32_t Drive = int32_t(g_oScanParam.iDriveId);
  // The library function is optional and only the result 1 counts as a system drive; in the other
  // cases the write starts without a question.
  if (g_IsDriveSystemDrive && g_IsDriveSystemDrive(Drive) == 1) {
    // The write waits for the answer; the page stays as it is until then.
    ShowMessage(this, AppTitle(), "Do choose the System Drive! You want to continue?", QMessageBox::Question,
                QMessageBox::Yes | QMessageBox::No, [this, Drive](QMessageBox::StandardButton B) {
                  if (B == QMessageBox::Yes) StartMbrWrite(Drive);
                });
    return;
  }
  StartMbrWrite(Drive);
}

// Gathers what the earlier pages left in the form fields and hands it to the write page. It is
// reached directly from MbrWrite or from the answer to its question.
void TfmMain::StartMbrWrite(int32_t Drive) {
  TUfrMbrWrite* P = oMbrBootRecordUpdate;
  TMbrWriteParams Params;
  Params.Drive = Drive;
  Params.OsId = iOsId;
  Params.BootId = iBootId;
  Params.WriteType = iWriteType;
  Params.CompilationType = iCompilationType;
  Params.BackupType = iBackupType;
  Params.BackupAddress = oBackupAddress;
  Params.UserName = oUserName;
  Params.UserPasswd = oUserPasswd;
  Params.BackupFileName = oBackupFileName;
  // The chain reads, saves the undo file (maybe over FTP) and writes on a worker; the page shows each
  // step as it ends and offers Cancel until the write begins.
  if (!P->StartWrite(Params)) {
    // Nothing was started, so the state and caption set by MbrWrite are taken back. Otherwise the
    // next press would count as "Done" and leave the page instead of trying again.
    iFunctionalityId = 0;
    P->qmButton2->setText("Write");
    P->qmButton2->setToolTip("Perform the Write process");
    ShowMessage(this, AppTitle(), "The cancelled write is still waiting for the drive or the backup place. "
                                  "Try again in a moment.");
  }
}

// All four FAT tools share one chain of pages: drive, partition, undo place, recovery and write.
// The tool clicked sets only the operation number and the title of the drive page.
void TfmMain::BuildFatChain() {
  oFatToolSelection = new TBasicPage("oFatToolSelection", "FAT Recovery Tools List", this);
  auto* G = oFatToolSelection->Group("  Select the FAT tool  ");
  auto* L = new QVBoxLayout(G);
  struct TTool {
    const char* Name;
    const char* Caption;
    const char* Title;
  };
  const TTool Tools[4] = {{"qmButton12", "FAT32 Boot Sector Restore", "FAT Boot Sector Restore"},
                          {"qmButton13", "Rebuild FAT32 Boot Sector", "FAT Boot Sector Rebuild"},
                          {"qmButton14", "Backup FAT32 Boot Sector", "FAT Boot Sector Backup"},
                          {"qmButton15", "Fix Fat Tables", "FAT Table Fix"}};
  // The first title is only a start value; a click on a tool replaces it before the page is shown.
  oFatToolDriveSelection = new TUfrDriveSelection("oFatToolDriveSelection", Tools[0].Title, "  Drives list  ", this);
  for (uint32_t i = 0; i < 4; ++i) {
    auto* B = MakeButton(Tools[i].Name, Tools[i].Caption, "drive-harddisk", G);
    L->addWidget(B);
    const QString Title = Tools[i].Title;
    // The index and title are captured by value, as the click comes long after the loop's
    // variables are gone.
    connect(B, &QPushButton::clicked, this, [this, i, Title] {
      // Operation numbers start at 1 and follow the table order: the second row, the rebuild, has
      // i = 1 and gives 2. Reordering the table changes the numbers.
      iFatOperationType = i + 1;
      // Relies on the drive page having a label with the object name "lblTitle"; findChild returns
      // null if it is renamed.
      oFatToolDriveSelection->findChild<QLabel*>("lblTitle")->setText(Title);
      ShowPage(oFatToolDriveSelection);
      oFatToolDriveSelection->FocusTree();
    });
  }
  L->addStretch(1);
  oFatToolSelection->ContinueButton()->hide();
  oFatToolSelection->BackButton()->setText("Back to the Recovery Tool Selection page");
  connect(oFatToolSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oRecoveryToolSelection); });

  oFatToolPartitionSelection = new TUfrFatToolPartitionSelection(this);
  oFatToolUndoPosSelection = new TUfrBackupLocation("oFatToolUndoPosSelection", "Undo file Placement Selection",
                                                    "  Select the UNDO file placement  ", false, this);
  oFatToolBootRecovery = new TUfrFatBootRecovery(this);
  oFatToolBootWrite = new TUfrFatBootWrite(this);
  for (QWidget* P : std::initializer_list<QWidget*>{oFatToolSelection, oFatToolDriveSelection, oFatToolPartitionSelection,
                                                    oFatToolUndoPosSelection, oFatToolBootRecovery, oFatToolBootWrite})
    FPages->addWidget(P);

  connect(oFatToolDriveSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oFatToolSelection); });
  connect(oFatToolDriveSelection, &TBasicPage::continueClicked, this, [this] {
    // A drive must be chosen: the chain reads it and saves its boot block.
    TDriveNodeData Node;
    if (!oFatToolDriveSelection->SelectedNode(Node)) {
      ShowMessage(this, AppTitle(), ErrorMsgNoDriveSelected);
      return;
    }
    // Used again for the recovery page and in FatWrite, so the whole chain works on the drive
    // chosen here.
    g_iFatDriveId = Node.iItemId;
    // Cleared before the partitions are loaded, so a message about the previous drive disappears
    // while one set during this load can stay.
    oFatToolPartitionSelection->lblErrorState->clear();
    oFatToolPartitionSelection->LoadPartitions(g_iFatDriveId);
    ShowPage(oFatToolPartitionSelection);
    oFatToolPartitionSelection->Tree->setFocus();
  });
  connect(oFatToolPartitionSelection, &TBasicPage::backClicked, this, [this] {
    ShowPage(oFatToolDriveSelection);
    oFatToolDriveSelection->FocusTree();
  });
  connect(oFatToolPartitionSelection, &TBasicPage::continueClicked, this, [this] {
    oFatToolUndoPosSelection->LoadBackupInfo();
    ShowPage(oFatToolUndoPosSelection);
  });
  connect(oFatToolUndoPosSelection, &TBasicPage::backClicked, this, [this] {
    ShowPage(oFatToolPartitionSelection);
    oFatToolPartitionSelection->Tree->setFocus();
  });
  connect(oFatToolUndoPosSelection, &TBasicPage::continueClicked, this, [this] {
    // Done on each Continue, so a partition changed after going back is taken up. Back from the
    // write page only shows the recovery page again and keeps its result.
    oFatToolBootRecovery->Init(g_iFatDriveId, oFatToolPartitionSelection->iSelectedPartitionId);
    ShowPage(oFatToolBootRecovery);
  });
  connect(oFatToolBootRecovery, &TBasicPage::backClicked, this, [this] { ShowPage(oFatToolUndoPosSelection); });
  connect(oFatToolBootRecovery, &TBasicPage::continueClicked, this, [this] {
    // Carries the two info lines of the recovery page over to the write page before it appears.
    oFatToolBootWrite->Init(oFatToolBootRecovery->oInfoLine1, oFatToolBootRecovery->oInfoLine2);
    ShowPage(oFatToolBootWrite);
  });
  connect(oFatToolBootWrite, &TBasicPage::backClicked, this, [this] { ShowPage(oFatToolBootRecovery); });
  connect(oFatToolBootWrite, &TBasicPage::continueClicked, this, [this] { FatWrite(); });
}

// Works in two presses like MbrWrite, but with the state kept in the page: the first press saves
// the backup and shows the outcome, the second leaves for the start page.
void TfmMain::FatWrite() {
  TUfrFatBootWrite* P = oFatToolBootWrite;
  if (P->iWriteState == 1) {
    // The same call that prepares the page on entry, made here so that the finished run is not
    // left on it.
    P->Init(oFatToolBootRecovery->oInfoLine1, oFatToolBootRecovery->oInfoLine2);
    ShowPage(oRecoveryToolSelection);
    return;
  }
  // The place is read straight from its page; the backup fields shared by the boot record and undo
  // chains are neither used nor changed.
  const TUfrBackupLocation* Place = oFatToolUndoPosSelection;
  const bool Local = Place->RadioButton1->isChecked();
  // Uses the same numbers as iBackupType, 1 for local and 2 for remote, and picks the matching
  // text field below.
  const int32_t Type = Local ? 1 : 2;
  const std::string Address = (Local ? Place->EditLocalFileName : Place->EditRemoteFileName)->text().toStdString();
  P->iWriteState = 1;
  P->ContinueButton()->setText("Done");
  P->ContinueButton()->setToolTip("Back to the Recovery Tools List");
  P->lblStep[0]->setText("Done");
  char Msg[257] = {};
  // The length is iAllocSize divided by 512 with any remainder dropped: 4096 gives 8. One byte of
  // the zeroed message buffer is held back, so the text stays terminated even when all 256 are
  // used.
  const int32_t Saved =
      g_SaveBackup(int32_t(g_iFatDriveId), oFatToolPartitionSelection->iPartitionOffset,
                   oFatToolBootRecovery->oRecoveryState.iAllocSize >> 9, Address.c_str(), "Backup of FAT Boot Block",
                   Type, Place->oFtpUserName.c_str(), Place->oFtpUserPassword.c_str(), Msg, 256);
  // Any result but 0 counts as saved; for 0 the library's own message takes the place of "Done".
  P->lblStep[1]->setText(Saved ? QString("Done") : Msg255(Msg, 256));
  // The rebuilt sector stays in memory: this version never writes it, and says so rather than "Done".
  P->lblStep[2]->setText("Not written");
  P->lblNotWritten->setText("The rebuilt boot sector was not written to the drive. Its parameters are shown above; "
                            "the drive is unchanged.");
}

// The chain runs from place to undo file, drive and result. Nothing is applied until Continue on
// the drive page, where the drive is compared with the one the undo file names.
void TfmMain::BuildUndoChain() {
  oUndoUndoPositionSelection = new TUfrBackupLocation("oUndoUndoPositionSelection", "Undo file Placement Selection",
                                                      "  Select the UNDO file placement  ", false, this);
  oUndoUndoFileSelection = new TUndoUndoFileSelection(this);
  oUndoUndoDriveSelection = new TUfrDriveSelection("oUndoUndoDriveSelection", "Drive Selection for the UNDO file",
                                                   "  Select the drive  ", this);
  oUndoUndoDone = new TUndoUndoDone(this);
  for (QWidget* P : std::initializer_list<QWidget*>{oUndoUndoPositionSelection, oUndoUndoFileSelection,
                                                    oUndoUndoDriveSelection, oUndoUndoDone})
    FPages->addWidget(P);
  oUndoUndoDriveSelection->ContinueButton()->setToolTip("Apply the UNDO File");

  connect(oUndoUndoPositionSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oRecoveryToolSelection); });
  connect(oUndoUndoPositionSelection, &TBasicPage::continueClicked, this, [this] {
    TUfrBackupLocation* P = oUndoUndoPositionSelection;
    // Anything but the local button counts as remote, so the type is 1 or 2 here and never 0 as in
    // the boot record chain.
    if (P->RadioButton1->isChecked()) {
      iBackupType = 1;
      oBackupFileName = P->EditLocalFileName->text().toStdString();
    } else {
      iBackupType = 2;
      oBackupFileName = P->EditRemoteFileName->text().toStdString();
    }
    oUserName = P->oFtpUserName;
    oUserPasswd = P->oFtpUserPassword;
    // The file page gets the place and the sign-in data before Init is called, so that Init starts
    // from the current choice and not from an earlier one.
    TUndoUndoFileSelection* F = oUndoUndoFileSelection;
    F->iUndoMode = uint32_t(iBackupType);
    F->oPathToUndoFiles = oBackupFileName;
    F->oUserName = oUserName;
    F->oUserPasswd = oUserPasswd;
    F->Init();
    ShowPage(F);
  });
  connect(oUndoUndoFileSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oUndoUndoPositionSelection); });
  connect(oUndoUndoFileSelection, &TBasicPage::continueClicked, this, [this] {
    g_iUndoFileId = oUndoUndoFileSelection->iSelectedItemId;
    // The text that identifies the drive the undo file belongs to; it is kept for the comparison
    // on the drive page.
    g_iUndoFileIdentLine = oUndoUndoFileSelection->Edit[2]->text().toStdString();
    TDriveNodeData Node;
    // Set on entry as well, because focusChanged reports only later changes and a drive may be
    // selected already, or none.
    oUndoUndoDriveSelection->ContinueButton()->setEnabled(oUndoUndoDriveSelection->SelectedNode(Node));
    ShowPage(oUndoUndoDriveSelection);
    oUndoUndoDriveSelection->FocusTree();
  });
  connect(oUndoUndoDriveSelection, &TUfrDriveSelection::focusChanged, this, [this] {
    TDriveNodeData Node;
    oUndoUndoDriveSelection->ContinueButton()->setEnabled(oUndoUndoDriveSelection->SelectedNode(Node));
  });
  connect(oUndoUndoDriveSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oUndoUndoFileSelection); });
  connect(oUndoUndoDriveSelection, &TBasicPage::continueClicked, this, [this] {
    TDriveNodeData Node;
    if (!oUndoUndoDriveSelection->SelectedNode(Node)) return;
    g_iDriveIdentificationLine = Node.oNodeText;
    // The two texts must match exactly for the undo to be applied at once; a single different
    // character leads to the alert, which shows both.
    if (g_iDriveIdentificationLine == g_iUndoFileIdentLine) return ApplyUndo(Node.iItemId);
    // ApplyUndo is left to the callback. The drive id is copied into it because Node ends with
    // this lambda, while the alert may be answered later.
    ShowAlert(this, QString::fromStdString(g_iUndoFileIdentLine), QString::fromStdString(g_iDriveIdentificationLine),
              [this, Drive = Node.iItemId] { ApplyUndo(Drive); });
  });
  // The result page leads only forward to the start page; its Back signal is not connected here.
  connect(oUndoUndoDone, &TBasicPage::continueClicked, this, [this] { ShowPage(oRecoveryToolSelection); });
}

// Relies on iBackupType, the file name and the sign-in data as stored by Continue on the undo
// place page, and on g_iUndoFileId from the file page.
void TfmMain::ApplyUndo(uint32_t DriveItemId) {
  QLabel* Result = oUndoUndoDone->lblOperationResult;
  Result->clear();
  // The label is reused, so the colour of the previous result is dropped before the new one is
  // known.
  Result->setPalette(QPalette());
  char Msg[257] = {};
  const int32_t R = g_oApplyUndoFile(int32_t(iBackupType), oBackupFileName.c_str(), oUserName.c_str(),
                                     oUserPasswd.c_str(), g_iUndoFileId, int32_t(DriveItemId), Msg, 256);
  QPalette Pal = Result->palette();
  // Only the result 1 is shown in green; any other value is red. The text is the library's message
  // in both cases.
  Pal.setColor(QPalette::WindowText, R == 1 ? QColor(0x00, 0x80, 0x00) : QColor(0xFF, 0x00, 0x00));
  Result->setPalette(Pal);
  Result->setText(Msg255(Msg, 256));
  ShowPage(oUndoUndoDone);
}

void TfmMain::BuildMftChain() {
  oPartitionDriveSelection = new TUfrDriveSelection("oPartitionDriveSelection", "Partition Table Recovery Tool",
                                                    "  Select a drive to repair  ", this);
  connect(oPartitionDriveSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oRecoveryToolSelection); });
  oMftDriveSelection =
      new TUfrDriveSelection("oMftDriveSelection", "Select a Drive to Repair", "  Select a drive to repair  ", this);
  // The partition page is loaded when a drive is confirmed, not here, since its content depends on
  // that drive.
  oMftPartitionSelection = new TUfrMftPartitionSelection2(this);
  oMftUndoFileSelection = new TUfrBackupLocation("oMftUndoFileSelection", "Backup File Selection",
                                                 "  File Name for backup  ", true, this);
  oMftPartitionScan = new TUfrMftScan(this);
  // The scan is the last page of this chain, so only Back remains.
  oMftPartitionScan->ContinueButton()->hide();
  for (QWidget* P : std::initializer_list<QWidget*>{oPartitionDriveSelection, oMftDriveSelection,
                                                    oMftPartitionSelection, oMftUndoFileSelection, oMftPartitionScan})
    FPages->addWidget(P);

  connect(oMftDriveSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oNtfsToolSelection); });
  connect(oMftDriveSelection, &TBasicPage::continueClicked, this, [this] {
    TDriveNodeData Node;
    if (!oMftDriveSelection->SelectedNode(Node)) {
      ShowMessage(this, AppTitle(), ErrorMsgNoDriveSelected);
      return;
    }
    g_iDriveId = Node.iItemId;
    // The scan page is filled in two stages: the drive here, the partition's range once the backup
    // place is confirmed.
    oMftPartitionScan->iDriveId = g_iDriveId;
    oMftPartitionSelection->LoadPartitions(g_iDriveId);
    ShowPage(oMftPartitionSelection);
  });
  connect(oMftPartitionSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oMftDriveSelection); });
  connect(oMftPartitionSelection, &TBasicPage::continueClicked, this, [this] {
    // Returns the reason why the selection cannot be used, or an empty text when it can; the
    // reason is shown to the user as it is.
    const std::string Why = oMftPartitionSelection->CheckSelection();
    if (!Why.empty()) {
      ShowMessage(this, AppTitle(), QString::fromStdString(Why));
      return;
    }
    g_iPartitionId = 0;
    // The partition is carried on by its offset and length; the id is set to 0 for whichever one
    // was chosen.
    g_iPartitionOffset = oMftPartitionSelection->iPartitionOffset;
    g_iPartitionLength = oMftPartitionSelection->iPartitionLength;
    oMftUndoFileSelection->LoadBackupInfo();
    ShowPage(oMftUndoFileSelection);
  });
  connect(oMftUndoFileSelection, &TBasicPage::backClicked, this, [this] { ShowPage(oMftPartitionSelection); });
  connect(oMftUndoFileSelection, &TBasicPage::continueClicked, this, [this] {
    const TUfrBackupLocation* P = oMftUndoFileSelection;
    // Anything but the local button counts as remote, so one of the two fields must be filled
    // before the scan page can be reached.
    if ((P->RadioButton1->isChecked() ? P->EditLocalFileName : P->EditRemoteFileName)->text().isEmpty()) {
      ShowMessage(this, AppTitle(), "The Backup file name isn`t specified");
      return;
    }
    oMftPartitionScan->iPartitionId = 0;
    // Handed over just before the page is shown, so a partition chosen anew after going back
    // replaces the earlier range.
    oMftPartitionScan->iStartOffset = g_iPartitionOffset;
    oMftPartitionScan->iPartitionLength = g_iPartitionLength;
    ShowPage(oMftPartitionScan);
  });
  connect(oMftPartitionScan, &TBasicPage::backClicked, this, [this] { ShowPage(oMftUndoFileSelection); });
}

}  // namespace kw::morrowcap
