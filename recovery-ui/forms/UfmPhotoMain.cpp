/*
 * Builds the photo and media form around its own engine client and asks the user before the common
 * close handling runs.
 */
#include "recovery-ui/forms/UfmPhotoMain.h"

namespace kw::drisket {

const TfmPhotoMain::TClass TfmPhotoMain::Class;

TfmPhotoMain::TfmPhotoMain(QWidget* Parent) : TfmCmnMain(Parent) {
  setObjectName(QStringLiteral("fmPhotoMain"));
  GlimmersetKWClientConnection = CreateConnection();
  auto Client = std::make_unique<TKWGlimmerset>(Dispatcher(), GlimmersetKWClientConnection);
  KWGlimmerset = Client.get();
  SetClient(std::move(Client));
}

TfmPhotoMain::~TfmPhotoMain() = default;

void TfmPhotoMain::FormCloseQuery(bool& CanClose) {
  CanClose = AskToClose();
  TfmCmnMain::FormCloseQuery(CanClose);
}

TfmBaseForm* TfmPhotoMain::TClass::CreateForm(QWidget* Parent) const {
  auto* Form = new TfmPhotoMain(Parent);
  // FormCreate waits until construction is over, when virtual calls reach this class's overrides.
  Form->FormCreate();
  return Form;
}

}  // namespace kw::drisket
