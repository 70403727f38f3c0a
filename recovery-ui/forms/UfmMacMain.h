// The Mac volumes edition of the recovery module: its engine client, its session files and its FTP
// target section; everything else is the common form's.
#pragma once

#include "recovery-ui/forms/UfmCmnMain.h"

namespace kw::drisket {

class TfmMacMain : public TfmCmnMain {
  Q_OBJECT

public:
  explicit TfmMacMain(QWidget* Parent = nullptr);
  ~TfmMacMain() override;

  TKWClient* GetClient() override { return KWOrchardine; }
  TKWClientConnection* GetClientConnection() override { return OrchardineKWClientConnection; }
  std::string GetFtpSettingsSection() const override { return "MCFTP"; }
  std::string GetTempSessionFileName() const override { return "mctemp.kwb"; }
  std::string GetLastSessionFileName() const override { return "mclast.kwb"; }
  QString EditionName() const override { return QStringLiteral("Mac Volumes Recovery"); }
  void FormCloseQuery(bool& CanClose) override;

  TKWOrchardine* KWOrchardine = nullptr;
  // Signs in through the host; made by the common form, which owns it.
  TKWClientConnection* OrchardineKWClientConnection = nullptr;

  class TClass : public TfmCmnMainClass {
  public:
    const char* ClassName() const override { return "TfmMacMain"; }
    TfmBaseForm* CreateForm(QWidget* Parent) const override;
  };
  static const TClass Class;
};

}  // namespace kw::drisket
