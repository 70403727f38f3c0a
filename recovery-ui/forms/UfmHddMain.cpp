/*
 * Builds the lost-partitions form around a plain engine client on a connection from the common
 * form, and asks the user before the common close handling runs.
 */
#include "recovery-ui/forms/UfmHddMain.h"

namespace kw::drisket {

const TfmHddMain::TClass TfmHddMain::Class;

TfmHddMain::TfmHddMain(QWidget* Parent) : TfmCmnMain(Parent) {
  setObjectName(QStringLiteral("fmHddMain"));
  HDDKWClientConnection = CreateConnection();
  auto Client = std::make_unique<TKWClient>(Dispatcher(), HDDKWClientConnection);
  // The pointer is kept before SetClient takes the ownership away.
  HDDKWClient = Client.get();
  SetClient(std::move(Client));
}

TfmHddMain::~TfmHddMain() = default;

void TfmHddMain::FormCloseQuery(bool& CanClose) {
  CanClose = AskToClose();
  TfmCmnMain::FormCloseQuery(CanClose);
}

TfmBaseForm* TfmHddMain::TClass::CreateForm(QWidget* Parent) const {
  auto* Form = new TfmHddMain(Parent);
  Form->FormCreate();
  return Form;
}

}  // namespace kw::drisket
