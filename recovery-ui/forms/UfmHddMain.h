// The lost-partitions edition of the recovery module: its engine client, its session files and its FTP
// target section; everything else is the common form's.
#pragma once

#include "recovery-ui/forms/UfmCmnMain.h"

namespace kw::drisket {

class TfmHddMain : public TfmCmnMain {
  Q_OBJECT

public:
  explicit TfmHddMain(QWidget* Parent = nullptr);
  ~TfmHddMain() override;

  TKWClient* GetClient() override { return HDDKWClient; }
  TKWClientConnection* GetClientConnection() override { return HDDKWClientConnection; }
  std::string GetFtpSettingsSection() const override { return "HDDFTP"; }
  std::string GetTempSessionFileName() const override { return "temp.kwb"; }
  std::string GetLastSessionFileName() const override { return "last.kwb"; }
  QString EditionName() const override { return QStringLiteral("Lost Partitions Recovery"); }
  void FormCloseQuery(bool& CanClose) override;

  TKWClient* HDDKWClient = nullptr;
  // Signs in through the host; made by the common form, which owns it.
  TKWClientConnection* HDDKWClientConnection = nullptr;

  class TClass : public TfmCmnMainClass {
  public:
    const char* ClassName() const override { return "TfmHddMain"; }
    TfmBaseForm* CreateForm(QWidget* Parent) const override;
  };
  static const TClass Class;
};

}  // namespace kw::drisket
