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
  return QStringLiteral("Deleted Files Recovery was unable to scan this disk: the volume is severely corrupted. "
                        "Please use Lost Partitions Recovery to recover data from it.");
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
