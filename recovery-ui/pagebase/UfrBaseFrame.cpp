#include "recovery-ui/pagebase/UfrBaseFrame.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/job/KWJobAdapter.h"

namespace kw {

void ApplyPageLook(QWidget* W) {
  W->setAutoFillBackground(true);
  QPalette P = W->palette();
  P.setColor(QPalette::Window, QColor::fromRgb(PAGE_BACKGROUND));
  P.setColor(QPalette::WindowText, Qt::black);
  W->setPalette(P);
  QFont F = W->font();
  F.setFamily("MS Shell Dlg 2");
  W->setFont(F);
}

TfrBaseFrame::TfrBaseFrame(QWidget* Owner) : QWidget(Owner) { ApplyPageLook(this); }

TfrBaseFrame::~TfrBaseFrame() = default;

void TfrBaseFrame::Release() {
  if (FDestroying) return;
  if (QWidget* Popup = QApplication::activePopupWidget())
    if (qobject_cast<QMenu*>(Popup)) Popup->close();
  FDestroying = true;
  hide();
  setParent(nullptr);
  deleteLater();
}

void TfrBaseFrame::EngineAvailable(int32_t, TEngine*) {}

void TfrBaseFrame::EngineIsNotAvailable() {}

void TfrBaseFrame::DrawHeaderBackground(QPainter& Canvas, const QRect& Rect, bool RightBorder) {
  // A gradient in 100 bands, as the device lists always showed it.
  const QColor From(240, 239, 239), To(215, 207, 203);
  const int H = Rect.height();
  for (int i = 0; i < 100; ++i) {
    const int Top = Rect.top() + H * i / 100, Bottom = Rect.top() + H * (i + 1) / 100;
    if (Bottom <= Top) continue;
    const QColor C(From.red() + (To.red() - From.red()) * i / 99, From.green() + (To.green() - From.green()) * i / 99,
                   From.blue() + (To.blue() - From.blue()) * i / 99);
    Canvas.fillRect(QRect(Rect.left(), Top, Rect.width(), Bottom - Top), C);
  }
  const int Bottom = Rect.top() + H;  // one past the last row
  Canvas.fillRect(QRect(Rect.left(), Bottom - 2, Rect.width(), 1), QColor(199, 195, 186));
  Canvas.fillRect(QRect(Rect.left(), Bottom - 1, Rect.width(), 1), QColor(182, 178, 170));
  if (RightBorder) {
    const int Right = Rect.left() + Rect.width();
    const int Y0 = Rect.top() + 5, Y1 = Bottom - 5;
    if (Y1 > Y0) {
      Canvas.fillRect(QRect(Right - 2, Y0, 1, Y1 - Y0), QColor(182, 178, 170));
      Canvas.fillRect(QRect(Right - 1, Y0, 1, Y1 - Y0), Qt::white);
    }
  }
}

TKWListHeader::TKWListHeader(QWidget* Parent) : QHeaderView(Qt::Horizontal, Parent) {}

void TKWListHeader::paintSection(QPainter* Painter, const QRect& Rect, int LogicalIndex) const {
  if (!Rect.isValid()) return;
  Painter->save();
  const bool Last = visualIndex(LogicalIndex) == count() - 1;
  TfrBaseFrame::DrawHeaderBackground(*Painter, Rect, !Last);
  const QVariant Caption = model() ? model()->headerData(LogicalIndex, orientation(), Qt::DisplayRole) : QVariant();
  Painter->setPen(Qt::black);
  // A caption wider than its column is elided, not cut.
  const QRect TextRect = Rect.adjusted(4, 0, -4, -2);
  Painter->drawText(TextRect, Qt::AlignVCenter | Qt::AlignLeft,
                    fontMetrics().elidedText(Caption.toString(), Qt::ElideRight, TextRect.width()));
  Painter->restore();
}

int TfrBaseFrame::ScreenPixelsPerInch() const {
  const QScreen* S = screen() ? screen() : QGuiApplication::primaryScreen();
  return S ? int(S->logicalDotsPerInch()) : 96;
}

void TfrBaseFrame::SetDeviceListPalette(QWidget* List, const QColor& InactiveHighlight) {
  QPalette P = List->palette();
  P.setColor(QPalette::Active, QPalette::Highlight, QColor(86, 117, 162));
  P.setColor(QPalette::Active, QPalette::HighlightedText, Qt::white);
  P.setColor(QPalette::Inactive, QPalette::Highlight, InactiveHighlight);
  P.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
  P.setColor(QPalette::Base, Qt::white);
  List->setPalette(P);
}

void TfrBaseFrame::SetJob(drisket::TKWJobAdapter* Job) { FJob = Job; }

drisket::TKWJobAdapter* TfrBaseFrame::Job() const { return FJob; }

QWidget* TfrBaseFrame::Form() const {
  for (QWidget* W = parentWidget(); W; W = W->parentWidget())
    if (qobject_cast<TfmBaseForm*>(W)) return W;
  return window();
}

int TfrBaseFrame::UnansweredResult(const QMessageBox* Box) {
  return Box->standardButtons() & QMessageBox::Cancel ? QMessageBox::Cancel : QMessageBox::No;
}

void TfrBaseFrame::OpenQuestion(QMessageBox* Box, std::function<void(int)> Done, std::shared_ptr<void> Keep) {
  QPointer<TfrBaseFrame> Self(this);
  const bool JobsOwn = Keep && FJob;
  auto Answered = [Self, Done = std::move(Done), Keep = std::move(Keep)](int Answer) mutable {
    const auto Held = std::move(Keep);  // given back with the answer, not when the box is freed
    if (Self && Done) Done(Answer);
  };
  if (JobsOwn)
    FJob->OpenQuestion(Box, UnansweredResult(Box), std::move(Answered));
  else
    drisket::OpenWindowModal(Box, std::move(Answered));
}

std::shared_ptr<void> TfrBaseFrame::PauseJob() const { return FJob ? FJob->Pause() : nullptr; }

void TfrBaseFrame::AskYesNo(const QString& Text, std::function<void()> Yes) {
  auto* Box = new QMessageBox(QMessageBox::Question, QString::fromStdString(ApplicationTitle()), Text,
                              QMessageBox::Yes | QMessageBox::No, this);
  OpenQuestion(Box, [Yes = std::move(Yes)](int Answer) {
    if (Answer == QMessageBox::Yes && Yes) Yes();
  });
}

void TfrBaseFrame::Inform(const QString& Text, bool Error) {
  auto* Box = new QMessageBox(Error ? QMessageBox::Critical : QMessageBox::Information,
                              QString::fromStdString(ApplicationTitle()), Text, QMessageBox::Ok, this);
  OpenQuestion(Box, {});
}

}  // namespace kw
