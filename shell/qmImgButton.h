// A push button drawn entirely from an image list: one picture per visual state, and always the size of
// the list's pictures.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "controls/KWGraphics.h"

namespace kw::shell {

class TqmImgButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TqmImgButton(QWidget* Parent = nullptr);
  ~TqmImgButton() override;

  TCustomImageList* Images() const { return FImages; }
  void SetImages(TCustomImageList* Value);
  bool AllowDown() const { return FAllowDown; }
  void SetAllowDown(bool Value) { FAllowDown = Value; }

  bool Hot() const { return FHot; }
  bool Pressed() const { return FPressed; }
  bool Down() const { return FDown; }
  bool TabStop() const { return focusPolicy() & Qt::TabFocus; }

  // The picture for the current state, after the fall-backs for a short list; -1 without pictures.
  int FaceIndex() const;
  // Polled every 50 ms while the mouse is over the button, so a missed leave still clears the hot look.
  void UpdateHot();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void MouseEnter();
  void MouseLeave();
  void FitToImages();

  QPointer<TCustomImageList> FImages;
  QMetaObject::Connection FChangeLink;
  QMetaObject::Connection FFreeLink;
  bool FAllowDown = false;
  bool FHot = false;
  bool FPressed = false;
  bool FDown = false;
  QTimer FTimer;
};

}  // namespace kw::shell
