/*
 * Builds the Mac volumes form around its own engine client and puts the user's answer ahead of the
 * common close handling.
 */
#include "recovery-ui/forms/UfmMacMain.h"

namespace kw::drisket {

const TfmMacMain::TClass TfmMacMain::Class;

TfmMacMain::TfmMacMain(QWidget* Parent) : TfmCmnMain(Parent) {
  setObjectName(QStringLiteral("fmMacMain"));
  OrchardineKWClientConnection = CreateConnection();
  auto Client = std::make_unique<TKWOrchardine>(Dispatcher(), OrchardineKWClientConnection);
  KWOrchardine = Client.get();
  SetClient(std::move(Client));
}

TfmMacMain::~TfmMacMain() = default;

void TfmMacMain::FormCloseQuery(bool& CanClose) {
  // The answer travels on by reference, and the common handler runs even after a refusal.
  CanClose = AskToClose();
  TfmCmnMain::FormCloseQuery(CanClose);
}

TfmBaseForm* TfmMacMain::TClass::CreateForm(QWidget* Parent) const {
  auto* Form = new TfmMacMain(Parent);
  Form->FormCreate();
  return Form;
}

}  // namespace kw::drisket
