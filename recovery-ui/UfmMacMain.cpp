/*
 * Sets up a main window over TfmCmnMain: the constructor gives it a TKWOrchardine client working
 * on its dispatcher, and closing puts a question first.
 */
#include "recovery-ui/UfmMacMain.h"

#include <QMessageBox>

namespace kw::drisket {

const TfmMacMain::TClass TfmMacMain::Class;

TfmMacMain::TfmMacMain(QWidget* Parent) : TfmCmnMain(Parent) {
  setObjectName(QStringLiteral("fmMacMain"));
  auto Client = std::make_unique<TKWOrchardine>(Dispatcher(), OrchardineKWClientConnection);
  // The raw pointer is read before the move, because the move leaves Client empty.
  KWOrchardine = Client.get();
  SetClient(std::move(Client));
}

TfmMacMain::~TfmMacMain() = default;

void TfmMacMain::FormCloseQuery(bool& CanClose) {
  const QString Question = QStringLiteral("Close ") + EditionName() + QStringLiteral("?");
  if (CloseQuestion)
    CanClose = CloseQuestion(Question);
  else
    CanClose = QMessageBox::question(this, QString::fromStdString(ApplicationTitle()), Question,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  // The base runs after either answer and receives it in CanClose.
  TfmCmnMain::FormCloseQuery(CanClose);
}

TfmBaseForm* TfmMacMain::TClass::CreateForm(QWidget* Parent) const {
  auto* Form = new TfmMacMain(Parent);
  Form->FormCreate();
  return Form;
}

}  // namespace kw::drisket
