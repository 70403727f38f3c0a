// The frames of the optical-disc client that the module still carries. Nothing in the wizard makes them;
// they keep the client's exit, connect and disconnect actions and its logo link.
#pragma once

#include <QAction>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace kw::morrowcap {

class TdmUndManager;

// Opens a web address in the desktop's browser (or the handler set for its scheme).
bool launchURLInNewBrowser(const QString& Url);

// The maker's web site, opened by the frames' logo.
inline constexpr const char* MakerWebSite = "https://www.kestrelwyn.com";

class TBasicFrame : public QWidget {
  Q_OBJECT
 public:
  explicit TBasicFrame(QWidget* Owner = nullptr);
  ~TBasicFrame() override;
  // Detaches the frame and frees it once control is back in the event loop; nothing while it is being
  // destroyed.
  void Release();

 protected:
  bool FDestroying = false;
};

class TUndBasicFrame : public TBasicFrame {
  Q_OBJECT
 public:
  TUndBasicFrame(TdmUndManager* Manager, QWidget* Owner = nullptr);

  QAction* acExit;
  QAction* acConnect;
  QAction* acDisconnect;
  QToolButton* Logo;

 protected:
  TdmUndManager* FManager;
};

}  // namespace kw::morrowcap
