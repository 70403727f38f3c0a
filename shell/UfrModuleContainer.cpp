#include "shell/UfrModuleContainer.h"

namespace kw::shell {

bool TfrModuleContainer::Init(uint8_t ARow) {
  TfrBaseFrame::Init(ARow);
  FContainer = new TKWModuleContainer(this);
  FContainer->setGeometry(rect());
  FContainer->show();
  FContainer->Events = FEvents;
  if (FContainer->LoadModule(ARow)) return true;
  delete FContainer.data();
  return false;
}

bool TfrModuleContainer::CloseQuery(QObject*, bool& CanClose) {
  return FContainer && FContainer->CloseQuery(CanClose);
}

void TfrModuleContainer::SetEvents(const TModuleContainerEvents& E) {
  FEvents = E;
  if (FContainer) FContainer->Events = E;
}

void TfrModuleContainer::ApplicationIdle() {
  if (FContainer) FContainer->ApplicationIdle();
}

bool TfrModuleContainer::IsShortCut(TWMKey& Msg) { return FContainer && FContainer->IsShortCut(Msg); }

void TfrModuleContainer::ConnectNow() {
  if (FContainer) FContainer->ConnectNow();
}

void TfrModuleContainer::ChangeMainWindow(HWND H) {
  if (FContainer) FContainer->ChangeMainWindow(H);
}

void TfrModuleContainer::resizeEvent(QResizeEvent* Event) {
  TfrBaseFrame::resizeEvent(Event);
  if (FContainer) FContainer->setGeometry(rect());  // the container fills the page
}

}  // namespace kw::shell
