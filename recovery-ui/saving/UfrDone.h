// The page that ends a saving: where the files went, how many were saved whole, which ones were saved
// with unreadable parts, and the way back to the files list.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {
class TKWClient;
}

namespace kw::drisket {

class TfrDone : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrDone(QWidget* Owner = nullptr);
  ~TfrDone() override;

  void Init(TKWClient* Client);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;
  void BackButtonClick();
  void FrameResize();

  QLabel* TitleLabel;
  QLabel* TargetLabel;
  // The saving's counts; below them the files saved damaged, when there are any.
  QLabel* SummaryLabel;
  QListWidget* DamagedList;
  QPushButton* BackButton;

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  int DamagedListHeight(int Width) const;
  TKWClient* FClient = nullptr;
};

}  // namespace kw::drisket
