// The base of every dialog of the recovery module: the page colour and font, centred on the desktop.
#pragma once

#include <QDialog>

namespace kw {

class TfmBaseDlg : public QDialog {
  Q_OBJECT

public:
  explicit TfmBaseDlg(QWidget* Parent = nullptr);
  ~TfmBaseDlg() override;

protected:
  void showEvent(QShowEvent* Event) override;
};

}  // namespace kw
