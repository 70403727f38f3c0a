// A page of the modules page that runs one module in a container filling it.
#pragma once

#include <QPointer>

#include "shell/KWModuleContainer.h"
#include "shell/UfrBaseFrame.h"

namespace kw::shell {

class TfrModuleContainer : public TfrBaseFrame {
  Q_OBJECT
public:
  using TfrBaseFrame::TfrBaseFrame;

  // Creates the container and loads the row's module; without it (False) the page stays empty.
  bool Init(uint8_t ARow) override;
  bool CloseQuery(QObject* Sender, bool& CanClose) override;

  TKWModuleContainer* Container() const { return FContainer; }
  // The events handed to the container; set also on the container when there is one.
  const TModuleContainerEvents& Events() const { return FEvents; }
  void SetEvents(const TModuleContainerEvents& E);

  bool Running() const { return FContainer && FContainer->Running; }
  bool CanConnect() const { return FContainer && FContainer->CanConnect; }
  bool Connected() const { return FContainer && FContainer->Connected; }
  TUserDetails UserDetails() const { return FContainer ? FContainer->UserDetails : TUserDetails{}; }

  void ApplicationIdle();
  bool IsShortCut(TWMKey& Msg);
  void ConnectNow();
  void ChangeMainWindow(HWND H);

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  QPointer<TKWModuleContainer> FContainer;
  TModuleContainerEvents FEvents;
};

}  // namespace kw::shell
