#include "recovery-ui/forms/UfmFRMain.h"

#include <QMessageBox>

namespace kw::drisket {

const TfmFRMain::TClass TfmFRMain::Class;

TfmFRMain::TfmFRMain(QWidget* Parent) : TfmCmnMain(Parent) {
  setObjectName(QStringLiteral("fmFRMain"));
  FileRecoveryKWClientConnection = CreateConnection();
  auto Client = std::make_unique<TKWWrenfall>(Dispatcher(), FileRecoveryKWClientConnection);
  KWWrenfall = Client.get();
  SetClient(std::move(Client));
}

TfmFRMain::~TfmFRMain() = default;

void TfmFRMain::FormCloseQuery(bool& CanClose) {
  CanClose = AskToClose();
  TfmCmnMain::FormCloseQuery(CanClose);
}

QString TfmFRMain::FullScanHint() {
  // Every NTFS and FAT volume gets the volume scan whatever its size; one that still cannot have it holds no file
  // system the scan can read at its first sector, and the scan of its whole disk finds what it holds.
  return QStringLiteral("Deleted Files Recovery found no file system it can read at the start of this volume, so "
                        "it cannot scan the volume by itself. Select the disk that holds the volume and click "
                        "Recover to scan the whole disk for deleted files.");
}

void TfmFRMain::KWClientError(TKWClient* Sender, int32_t ErrorCode) {
  if (ErrorCode != 40129) {
    TfmCmnMain::KWClientError(Sender, ErrorCode);
    return;
  }
  if (Destroying()) return;
  auto* Box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(ApplicationTitle()), FullScanHint(),
                              QMessageBox::Ok, this);
  OpenWindowModal(Box, [Shown = Dispatcher().Defer()](int) { Shown(); });
}

TfmBaseForm* TfmFRMain::TClass::CreateForm(QWidget* Parent) const {
  auto* Form = new TfmFRMain(Parent);
  Form->FormCreate();
  return Form;
}

}  // namespace kw::drisket
