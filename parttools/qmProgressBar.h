// A small styled progress bar: a background box with an indicator box inside it whose width follows a
// position between a minimum and a maximum. Both boxes paint one face of the same button style.
#pragma once

#include <QRect>
#include <QWidget>

#include <memory>

#include "controls/QMSpeedButton.h"

namespace kw {

class TqmProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit TqmProgressBar(QWidget* parent = nullptr);
  ~TqmProgressBar() override;

  int Min() const { return FMin; }
  int Max() const { return FMax; }
  int Position() const { return FPosition; }
  // A value that would leave Min < Max and Min <= Position <= Max false is refused: the property keeps
  // its previous value and nothing else changes.
  void SetMin(int value);
  void SetMax(int value);
  void SetPosition(int value);

  // Inset of the indicator from the left/right and the top/bottom edges, in pixels.
  int IndLeft() const { return FIndLeft; }
  int IndTop() const { return FIndTop; }
  void SetIndLeft(int value);
  void SetIndTop(int value);

  TqmButtonStyle* Style() const;
  void SetStyle(TqmButtonStyle* value);
  TButtonFace FaceInd() const;
  TButtonFace FaceBkg() const;
  void SetFaceInd(TButtonFace value);
  void SetFaceBkg(TButtonFace value);
  bool DoubleBuffered() const { return FDoubleBuffered; }
  void SetDoubleBuffered(bool value);

  // After the properties were set in one go (as a form loader does): lays the boxes out again.
  void Loaded();

  // The bounds the layout gave the boxes, in the parent's coordinates as the control's own geometry.
  // The indicator's height may be negative when the insets exceed the control; nothing is drawn then.
  QRect BackgroundBounds() const { return FBkgRect; }
  QRect IndicatorBounds() const { return FIndRect; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  bool Valid() const { return FMin < FMax && FMin <= FPosition && FPosition <= FMax; }
  void SetChecked(int& field, int value);
  void UpdateLayout();

  int FPosition = 0;
  int FMin = 0;
  int FMax = 100;
  int FIndLeft = 2;
  int FIndTop = 2;
  // Child widgets of the bar, so Qt paints the indicator over the background; freed here before QWidget
  // frees its children.
  std::unique_ptr<TqmStyledBox> FBkgBox;
  std::unique_ptr<TqmStyledBox> FIndBox;
  // Kept for the forms that set it: Qt paints every widget into its window's back buffer anyway.
  bool FDoubleBuffered = false;
  QRect FBkgRect;
  QRect FIndRect;
};

}  // namespace kw
