// The photos and media edition of the recovery module: its engine client, its session files and its FTP
// target section; everything else is the common form's.
#pragma once

#include "recovery-ui/forms/UfmCmnMain.h"

namespace kw::drisket {

class TfmPhotoMain : public TfmCmnMain {
  Q_OBJECT

public:
  explicit TfmPhotoMain(QWidget* Parent = nullptr);
  ~TfmPhotoMain() override;

  TKWClient* GetClient() override { return KWGlimmerset; }
  TKWClientConnection* GetClientConnection() override { return GlimmersetKWClientConnection; }
  std::string GetFtpSettingsSection() const override { return "PHOTOFTP"; }
  std::string GetTempSessionFileName() const override { return "phtemp.kwb"; }
  std::string GetLastSessionFileName() const override { return "phlast.kwb"; }
  QString EditionName() const override { return QStringLiteral("Photo and Media Recovery"); }
  void FormCloseQuery(bool& CanClose) override;

  TKWGlimmerset* KWGlimmerset = nullptr;
  // Signs in through the host; made by the common form, which owns it.
  TKWClientConnection* GlimmersetKWClientConnection = nullptr;

  class TClass : public TfmCmnMainClass {
  public:
    const char* ClassName() const override { return "TfmPhotoMain"; }
    TfmBaseForm* CreateForm(QWidget* Parent) const override;
  };
  static const TClass Class;
};

}  // namespace kw::drisket
