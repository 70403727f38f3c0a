// The base of every page of the shell's modules page: the catalog row it shows, a posted activation and
// a posted release.
#pragma once

#include <QFrame>

#include <cstdint>

namespace kw::shell {

class TfrBaseFrame : public QFrame {
  Q_OBJECT
public:
  explicit TfrBaseFrame(QWidget* Parent = nullptr);

  virtual void Activate() {}
  // False: the page has no question.
  virtual bool CloseQuery(QObject* Sender, bool& CanClose);
  virtual bool Init(uint8_t ARow);
  // Ends any open menu and frees the page once control is back in the event loop; a released page must
  // not be used any more.
  virtual void Release();

  // Asks for Activate once, after the current handler has returned.
  void RequestActivate();

  uint8_t Row = 0;
  bool ActivationPending = false;

protected:
  bool event(QEvent* Event) override;
};

}  // namespace kw::shell
