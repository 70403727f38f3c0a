// The deleted-files edition of the recovery module: its engine client, its session files and its FTP
// target section; everything else is the common form's.
#pragma once

#include "recovery-ui/forms/UfmCmnMain.h"

namespace kw::drisket {

class TfmFRMain : public TfmCmnMain {
  Q_OBJECT

public:
  explicit TfmFRMain(QWidget* Parent = nullptr);
  ~TfmFRMain() override;

  TKWClient* GetClient() override { return KWWrenfall; }
  TKWClientConnection* GetClientConnection() override { return FileRecoveryKWClientConnection; }
  std::string GetFtpSettingsSection() const override { return "FRFTP"; }
  std::string GetTempSessionFileName() const override { return "frtemp.kwb"; }
  std::string GetLastSessionFileName() const override { return "frlast.kwb"; }
  QString EditionName() const override { return QStringLiteral("Deleted Files Recovery"); }
  void FormCloseQuery(bool& CanClose) override;
  // 40129 (a volume that needs a full scan) gets the edition's hint instead of the error box.
  void KWClientError(TKWClient* Sender, int32_t ErrorCode) override;
  void KWWrenfallError(TKWClient* Sender, int32_t ErrorCode) { KWClientError(Sender, ErrorCode); }
  // The hint's text.
  static QString FullScanHint();

  TKWWrenfall* KWWrenfall = nullptr;
  // Signs in through the host; made by the common form, which owns it.
  TKWClientConnection* FileRecoveryKWClientConnection = nullptr;

  class TClass : public TfmCmnMainClass {
  public:
    const char* ClassName() const override { return "TfmFRMain"; }
    TfmBaseForm* CreateForm(QWidget* Parent) const override;
  };
  static const TClass Class;
};

}  // namespace kw::drisket
