/*
 * Edits the engine's recovery options in a tabbed dialog and hands them back only after OK.
 * LoadFrom copies the engine's values into the widgets, the user changes them there, and SaveTo
 * writes them to an engine. The maximal RAW size doubles as the on/off switch of RAW recovery: 0
 * means off. RecoverRAWFiles_cbClick keeps the size field and the RAW-only box in step with that
 * switch, using two remembered values to restore what was there before. OpenOptionsDlg ties the
 * steps together and calls back when the dialog is accepted.
 */
#include "recovery-ui/dialogs/UfmOptionsDlg.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>
#include <QVBoxLayout>

#include "engine/session/KWEngine.h"
#include "modulebase/UfmBaseForm.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace {

// The page gets its vertical layout here, and Check and Explain rely on it: both add to
// Tab->layout() without testing it for null.
QWidget* Tab(QTabWidget* Tabs, const QString& Caption, const QString& Hint) {
  auto* W = new QWidget(Tabs);
  new QVBoxLayout(W);
  const int I = Tabs->addTab(W, Caption);
  Tabs->setTabToolTip(I, Hint);
  return W;
}

// Rows appear in the order of the calls, so the order in the constructor is the order on the page.
// Name becomes the object name, by which the box can be found.
QCheckBox* Check(QWidget* Tab, const char* Name, const char* Caption) {
  auto* C = new QCheckBox(QString::fromLatin1(Caption), Tab);
  C->setObjectName(QLatin1String(Name));
  Tab->layout()->addWidget(C);
  return C;
}

// Adds an indented, wrapping hint with a small icon, placed under whatever was added to the page
// last.
void Explain(QWidget* Tab, const char* Text) {
  auto* Row = new QHBoxLayout;
  auto* Icon = new QLabel(Tab);
  Icon->setPixmap(Tab->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
  Icon->setAlignment(Qt::AlignTop);
  auto* L = new QLabel(QString::fromLatin1(Text), Tab);
  L->setWordWrap(true);
  QPalette P = L->palette();
  P.setColor(QPalette::WindowText, QColor(70, 70, 90));
  L->setPalette(P);
  Row->addSpacing(20);
  Row->addWidget(Icon);
  Row->addWidget(L, 1);
  // addLayout belongs to the box layouts and not to QLayout, hence the cast. It holds because Tab
  // creates each page with a QVBoxLayout.
  static_cast<QVBoxLayout*>(Tab->layout())->addLayout(Row);
}

}  // namespace

TfmOptionsDlg::TfmOptionsDlg(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName(QStringLiteral("fmOptionsDlg"));
  setWindowTitle(QStringLiteral("Advanced Recovery Settings"));
  auto* Root = new QVBoxLayout(this);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  Root->addWidget(PageControl, 1);

  QWidget* Fat = Tab(PageControl, QStringLiteral("FAT 12/16/32"), QStringLiteral("Recovery settings for FAT 12/16/32 file systems"));
  CheckD_cb = Check(Fat, "CheckD_cb", "Check DATE field of file descriptors.");
  CheckT_cb = Check(Fat, "CheckT_cb", "Check TIME field of file descriptors.");
  Explain(Fat, "Turning these options off may generate more found files, but the content may become less accurate.");
  ReadWhole_cb = Check(Fat, "ReadWhole_cb", "Redundant folder cluster reading.");
  Explain(Fat, "This option helps to find more files which is especially useful if you are searching for deleted or "
               "lost files.");
  UseFAT1_cb = Check(Fat, "UseFAT1_cb", "Use first FAT copy.");
  UseFAT2_cb = Check(Fat, "UseFAT2_cb", "Use second FAT copy.");
  Explain(Fat, "It is recommended to use both FAT copies. But if you are not satisfied with recovery results try once "
               "more with these options turned off.");
  // The stretch takes the spare height, so the rows stay together at the top of the page. It has
  // to come after the last row.
  static_cast<QVBoxLayout*>(Fat->layout())->addStretch(1);

  QWidget* Ntfs = Tab(PageControl, QStringLiteral("NTFS"), QStringLiteral("Recovery settings for NTFS file system"));
  UseNTFiles_cb = Check(Ntfs, "UseNTFiles_cb", "Use NTFS Files for volume size detection.");
  Explain(Ntfs, "This option may affect size of located NTFS volumes.");
  UseMFT_cb = Check(Ntfs, "UseMFT_cb", "Use $MFT file.");
  Explain(Ntfs, "Turning this option on forces Kestrelwyn to use $MFT for data recovery. In most cases, it gives better "
                "accuracy of data recovery. But if $MFT is corrupted, it may lead to incorrect results.");
  MFTFilesOnly_cb = Check(Ntfs, "MFTFilesOnly_cb", "Show files that belong to $MFT only.");
  Explain(Ntfs, "Files not included in $MFT most probably are just garbage. But in some rare cases turning this option "
                "on allows to locate good copy of file.");
  static_cast<QVBoxLayout*>(Ntfs->layout())->addStretch(1);

  QWidget* Common = Tab(PageControl, QStringLiteral("Common"), QStringLiteral("Recovery settings common to all file systems"));
  UseBoot_cb = Check(Common, "UseBoot_cb", "Use Boot Records.");
  UsePT_cb = Check(Common, "UsePT_cb", "Use Partition Tables.");
  Explain(Common, "Using Partition Tables and Boot Records can help to calculate file system details with better "
                  "accuracy. But if they are corrupted, it may cause worse precision.");
  ExtSearch_cb = Check(Common, "ExtSearch_cb", "Extensive volumes search.");
  Explain(Common, "Turning this option on forces Kestrelwyn to find all possible volumes on the drive. It takes more "
                  "time, but gives better prediction on combining volumes and their parameters.");
  static_cast<QVBoxLayout*>(Common->layout())->addStretch(1);

  QWidget* Raw = Tab(PageControl, QStringLiteral("RAW"), QStringLiteral("File system independent recovery settings"));
  Explain(Raw, "RAW recovery uses internal structure of some popular file formats. Kestrelwyn can recognize files "
               "without references from folders, all these files are grouped by types (*.BMP, *.JPG etc). RAW files "
               "can't be recovered with original file names and sizes.");
  RecoverRAWFiles_cb = Check(Raw, "RecoverRAWFiles_cb", "Recover RAW files.");
  auto* SizeRow = new QHBoxLayout;
  MaxSizeLabel = new QLabel(QStringLiteral("Maximal file size:"), Raw);
  MaxSizeEdit = new QLineEdit(Raw);
  MaxSizeEdit->setObjectName(QStringLiteral("MaxSizeEdit"));
  BytesLabel = new QLabel(QStringLiteral("bytes."), Raw);
  SizeRow->addSpacing(20);
  SizeRow->addWidget(MaxSizeLabel);
  SizeRow->addWidget(MaxSizeEdit, 1);
  SizeRow->addWidget(BytesLabel);
  static_cast<QVBoxLayout*>(Raw->layout())->addLayout(SizeRow);
  ForceRAW_cb = Check(Raw, "ForceRAW_cb", "Recover RAW files only.");
  static_cast<QVBoxLayout*>(Raw->layout())->addStretch(1);

  auto* Buttons = new QHBoxLayout;
  DefaultButton = new QPushButton(QStringLiteral("Default"), this);
  DefaultButton->setObjectName(QStringLiteral("DefaultButton"));
  DefaultButton->setToolTip(QStringLiteral("Reset all settings to default values."));
  OkButton = new QPushButton(QStringLiteral("Ok"), this);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  Buttons->addWidget(DefaultButton);
  Buttons->addStretch(1);
  Buttons->addWidget(OkButton);
  Buttons->addWidget(CancelButton);
  Root->addLayout(Buttons);
  // clicked is not emitted by setChecked. LoadFrom and DefaultButtonClick therefore call the
  // handler themselves after setting the box.
  connect(RecoverRAWFiles_cb, &QCheckBox::clicked, this, &TfmOptionsDlg::RecoverRAWFiles_cbClick);
  connect(OkButton, &QPushButton::clicked, this, &TfmOptionsDlg::OkButtonClick);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(DefaultButton, &QPushButton::clicked, this, &TfmOptionsDlg::DefaultButtonClick);
  PageControl->setCurrentIndex(0);
  resize(520, 420);
}

// Fills the widgets from the engine without changing it. The order at the end matters: the lock,
// the remembered values and the RAW box must be set before the click handler runs, because it
// reads all of them.
void TfmOptionsDlg::LoadFrom(const TEngine& E, bool Locked) {
  CheckD_cb->setChecked(E.CheckDateOfFileDescriptors());
  CheckT_cb->setChecked(E.CheckTimeOfFileDescriptors());
  ReadWhole_cb->setChecked(E.FATReadWholeCluster());
  UseFAT1_cb->setChecked(E.DefaultUseFAT1());
  UseFAT2_cb->setChecked(E.DefaultUseFAT2());
  UseNTFiles_cb->setChecked(E.UseNTFilesForVolumeSizeDetection());
  UseMFT_cb->setChecked(E.DefaultUseMFT());
  MFTFilesOnly_cb->setChecked(E.DefaultUseMFTAsFilesFilter());
  UseBoot_cb->setChecked(E.UseBootRecords());
  UsePT_cb->setChecked(E.UsePartTabsForVolumeSizeDetection());
  ExtSearch_cb->setChecked(E.ExtensiveSearch());
  ForceRAW_cb->setChecked(E.ForceRAWRecovery());
  // No separate on/off flag is read for RAW recovery: a size above 0 checks the box, and 0 leaves
  // it unchecked.
  RecoverRAWFiles_cb->setChecked(E.MaxRAWFileSize() > 0);
  MaxSizeEdit->setText(QString::number(E.MaxRAWFileSize()));
  ForceRAW_cb->setEnabled(!Locked);
  // The enabled state of this box also serves as the record of the lock; RecoverRAWFiles_cbClick
  // and DefaultButtonClick look at it later.
  ExtSearch_cb->setEnabled(!Locked);
  FRememberedForceRAW = E.ForceRAWRecovery();
  FRememberedSize = QString::number(E.MaxRAWFileSize());
  // Brings the RAW widgets in line with the loaded values. With a size of 5000 the handler puts
  // 5000 back into the field; with 0 it clears and disables both the field and the RAW-only box.
  RecoverRAWFiles_cbClick();
}

// Writes each option as the widgets show it, including those that are disabled. It does not check
// the size, so it belongs after an accepted OK.
void TfmOptionsDlg::SaveTo(TEngine& E) const {
  E.SetCheckDateOfFileDescriptors(CheckD_cb->isChecked());
  E.SetCheckTimeOfFileDescriptors(CheckT_cb->isChecked());
  E.SetFATReadWholeCluster(ReadWhole_cb->isChecked());
  E.SetDefaultUseFAT1(UseFAT1_cb->isChecked());
  E.SetDefaultUseFAT2(UseFAT2_cb->isChecked());
  E.SetUseNTFilesForVolumeSizeDetection(UseNTFiles_cb->isChecked());
  E.SetDefaultUseMFT(UseMFT_cb->isChecked());
  E.SetDefaultUseMFTAsFilesFilter(MFTFilesOnly_cb->isChecked());
  E.SetUseBootRecords(UseBoot_cb->isChecked());
  E.SetUsePartTabsForVolumeSizeDetection(UsePT_cb->isChecked());
  E.SetExtensiveSearch(ExtSearch_cb->isChecked());
  E.SetForceRAWRecovery(ForceRAW_cb->isChecked());
  // toLongLong gives 0 for text that is no number, which would switch RAW recovery off.
  // OkButtonClick refuses such text before the dialog can be accepted.
  E.SetMaxRAWFileSize(MaxSizeEdit->text().trimmed().toLongLong());
}

// Switches the dependent RAW widgets on or off and remembers what they held. With 1000 in the
// field, unchecking stores "1000" and shows 0, and checking again brings 1000 back. The remembered
// values live only as long as the dialog.
void TfmOptionsDlg::RecoverRAWFiles_cbClick() {
  const bool On = RecoverRAWFiles_cb->isChecked();
  if (On) {
    MaxSizeEdit->setEnabled(true);
    // An empty or "0" memory means there was no usable size, as when the engine was loaded with
    // RAW recovery off. The default of 50000000 then steps in, since 0 with the box checked would
    // fail the test in OkButtonClick.
    MaxSizeEdit->setText(FRememberedSize.isEmpty() || FRememberedSize == QLatin1String("0") ? QStringLiteral("50000000")
                                                                                           : FRememberedSize);
    // Turning RAW recovery on must not unlock this box in locked mode, so it follows the extensive
    // search box, which is disabled only by the lock.
    ForceRAW_cb->setEnabled(ExtSearch_cb->isEnabled());
    ForceRAW_cb->setChecked(FRememberedForceRAW);
  } else {
    // The text is saved before "0" replaces it, and the same goes for the RAW-only state below; in
    // the other order the user's values would be lost.
    FRememberedSize = MaxSizeEdit->text();
    MaxSizeEdit->setText(QStringLiteral("0"));
    MaxSizeEdit->setEnabled(false);
    FRememberedForceRAW = ForceRAW_cb->isChecked();
    ForceRAW_cb->setChecked(false);
    ForceRAW_cb->setEnabled(false);
  }
  MaxSizeLabel->setEnabled(On);
  BytesLabel->setEnabled(On);
}

void TfmOptionsDlg::OkButtonClick() {
  bool Number = false;
  // Number turns false for empty text, for letters or separators as in "50,000", and for values
  // beyond 64 bits. Blanks around the digits are allowed.
  const qlonglong Size = MaxSizeEdit->text().trimmed().toLongLong(&Number);
  // Zero passes only while RAW recovery is off, which is the value the handler puts into the field
  // then. With the box checked the size must be at least 1.
  if (!Number || (Size <= 0 && RecoverRAWFiles_cb->isChecked()) || Size < 0) {
    const QString Text =
        QStringLiteral("\"Maximal file size\" contains invalid value. Should be a number bigger than 0");
    // The message opens over this dialog with an empty callback, because nothing has to happen
    // when it closes.
    OpenWindowModal(new QMessageBox(QMessageBox::Critical, QString::fromStdString(ApplicationTitle()), Text,
                                    QMessageBox::Ok, this),
                    {});
    return;
  }
  accept();
}

// Changes the widgets only; the engine keeps its values until the dialog is accepted and SaveTo
// runs, so Cancel still undoes a reset.
void TfmOptionsDlg::DefaultButtonClick() {
  CheckD_cb->setChecked(true);
  CheckT_cb->setChecked(true);
  ReadWhole_cb->setChecked(true);
  UseBoot_cb->setChecked(true);
  UsePT_cb->setChecked(false);
  UseNTFiles_cb->setChecked(true);
  RecoverRAWFiles_cb->setChecked(true);
  MaxSizeEdit->setText(QStringLiteral("50000000"));
  UseMFT_cb->setChecked(true);
  MFTFilesOnly_cb->setChecked(true);
  UseFAT1_cb->setChecked(true);
  UseFAT2_cb->setChecked(true);
  ForceRAW_cb->setChecked(false);
  // In locked mode the extensive search box keeps the value it was loaded with.
  if (ExtSearch_cb->isEnabled()) ExtSearch_cb->setChecked(false);
  FRememberedForceRAW = false;
  // The handler called next copies the remembered values into the widgets when the RAW box is
  // checked. Without resetting them first it would overwrite the defaults just set with the
  // earlier size and RAW-only state.
  FRememberedSize = QStringLiteral("50000000");
  RecoverRAWFiles_cbClick();
}

// The engine is read before this returns and is not captured by the callback, so the reference
// need not outlive the call. The returned dialog is already filled.
TfmOptionsDlg* OpenOptionsDlg(const TEngine& Engine, bool Locked, QWidget* Parent,
                              std::function<void(const TfmOptionsDlg& Dialog)> Accepted) {
  auto* Dialog = new TfmOptionsDlg(Parent);
  Dialog->LoadFrom(Engine, Locked);
  OpenWindowModal(Dialog, [Dialog, Accepted = std::move(Accepted)](int Result) {
    // QDialog::Accepted is the result code and the plain Accepted is the caller's function, which
    // may be empty. The dialog is passed so that the caller can use SaveTo on it; any other result
    // drops the edits.
    if (Result == QDialog::Accepted && Accepted) Accepted(*Dialog);
  });
  return Dialog;
}

}  // namespace kw::drisket
