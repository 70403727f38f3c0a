// The network settings dialog: the server's host and port (shown only when Shift is held while it
// opens), automatic proxy detection, and a proxy of three protocols with its account.
#pragma once

#include <QDialog>
#include <functional>

#include "contract/KWModulesCommon.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kw::shell {

class TfmNetworkOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TfmNetworkOptionsDialog(QWidget* Parent = nullptr);

  // Fills the fields from Properties; ShowServer shows the server host and port.
  void Prepare(const TConnectionProperties& Properties, bool ShowServer);
  // The fields into Properties (after OK).
  void Store(TConnectionProperties& Properties) const;

  // The protocol item: 0 SOCKS 4, 1 SOCKS 5, 2 HTTP.
  int Protocol() const;
  void SetProtocol(int Item);
  void ApplyEnabling();
  void Defaults();
  // "Ok": both ports must be decimal numbers from 0 to 65535.
  void OkClicked();

  QLabel* HostLabel = nullptr;
  QLineEdit* HostEdit = nullptr;
  QLabel* PortLabel = nullptr;
  QLineEdit* PortEdit = nullptr;
  QCheckBox* AutoProxyCheckBox = nullptr;
  QCheckBox* UseProxyCheckBox = nullptr;
  QGroupBox* SOCKSGroup = nullptr;
  QRadioButton* ProtocolItems[3] = {};
  QCheckBox* Socks4ACheckBox = nullptr;
  QLabel* SOCKSHostLabel = nullptr;
  QLineEdit* SOCKSHostEdit = nullptr;
  QLabel* SOCKSPortLabel = nullptr;
  QLineEdit* SOCKSPortEdit = nullptr;
  QLabel* SOCKSUserLabel = nullptr;
  QLineEdit* SOCKSUserEdit = nullptr;
  QLabel* SOCKSPassLabel = nullptr;
  QLineEdit* SOCKSPassEdit = nullptr;
  QPushButton* DefaultButton = nullptr;
  QPushButton* OkButton = nullptr;
  QPushButton* CancelButton = nullptr;

  // The message box; replaceable for tests.
  std::function<void(const QString&)> ShowMessage;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  QWidget* FServerFields = nullptr;
};

// Opens the dialog window-modal over Parent, which owns Properties (Shift held down shows the server
// fields), and copies the settings back when it is confirmed; no loop of its own.
void EditNetworkSettings(TConnectionProperties& Properties, QWidget* Parent);

}  // namespace kw::shell
