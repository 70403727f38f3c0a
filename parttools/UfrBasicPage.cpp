#include "parttools/UfrBasicPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QResizeEvent>

#include <cstring>
#include <memory>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"
#include "parttools/UdmDesign.h"
#include "modulebase/KWWorkerBridge.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::morrowcap {

TMessageBoxFunc& MessageBoxHook() {
  static TMessageBoxFunc Hook;
  return Hook;
}

void ShowMessage(QWidget* Parent, const QString& Caption, const QString& Text, QMessageBox::Icon Icon,
                 QMessageBox::StandardButtons Buttons, TMessageAnswered Answered) {
  if (MessageBoxHook()) {
    const QMessageBox::StandardButton B = MessageBoxHook()(Parent, Caption, Text, Icon, Buttons);
    if (Answered) Answered(B);
    return;
  }
  auto* Box = new QMessageBox(Icon, Caption, Text, Buttons, Parent);
  kw::drisket::OpenWindowModal(Box, [Box, Answered = std::move(Answered)](int) {
    if (Answered) Answered(Box->standardButton(Box->clickedButton()));
  });
}

bool Confirmed(QWidget* Parent, const QString& Caption, const QString& Text, std::function<void()> Yes) {
  // The hook answers inside this call: its Yes is the caller's to act on now.
  auto Inside = std::make_shared<bool>(true);
  auto Now = std::make_shared<bool>(false);
  ShowMessage(Parent, Caption, Text, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
              [Inside, Now, Yes = std::move(Yes)](QMessageBox::StandardButton B) {
                if (B != QMessageBox::Yes) return;
                if (*Inside)
                  *Now = true;
                else
                  Yes();
              });
  *Inside = false;
  return *Now;
}

QString AppTitle() { return QString::fromStdString(kw::ApplicationTitle()); }

QString Msg255(const char* Buffer, size_t Size) { return QString::fromLocal8Bit(Buffer, int(strnlen(Buffer, Size))); }

namespace {

// The design module of the form the widget lies on; none outside a form (a dialog made on its own).
kw::TdmDesign* DesignOf(QObject* Widget) {
  for (QObject* O = Widget; O; O = O->parent())
    if (auto* D = O->findChild<kw::TdmDesign*>(QString(), Qt::FindDirectChildrenOnly)) return D;
  return nullptr;
}

QIcon ThemeIcon(const char* Name) {
  kw::UseDesktopIconTheme();
  // Action pictures of the desktop theme come as symbolic icons only.
  QIcon Icon = QIcon::fromTheme(Name);
  if (Icon.isNull()) Icon = QIcon::fromTheme(QString(Name) + "-symbolic");
  return Icon;
}

// Keeps the column at least as wide as the header, which is as wide as the list's viewport: a header section
// ending short of the edge leaves an empty stretch the drive trees' own header would not paint.
class TFillHeader : public QObject {
 public:
  explicit TFillHeader(QHeaderView* Header) : QObject(Header) { Header->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    // The header lays its sections out again after a resize of its own, with this minimum.
    if (Event->type() == QEvent::Resize) {
      auto* Header = static_cast<QHeaderView*>(Watched);
      Header->setMinimumSectionSize(static_cast<QResizeEvent*>(Event)->size().width());
    }
    return false;
  }
};

}  // namespace

void ShowLinesWhole(QTreeView* List) {
  QHeaderView* Header = List->header();
  // A stretched last section is exactly as wide as the list, and the view elides whatever is longer.
  Header->setStretchLastSection(false);
  Header->setSectionResizeMode(QHeaderView::ResizeToContents);
  new TFillHeader(Header);
}

QTreeWidget* MakePartitionsList(const QString& Header, QWidget* Parent) {
  auto* Tree = new QTreeWidget(Parent);
  Tree->setObjectName("vtPartitions");
  Tree->setHeaderLabels({Header});
  Tree->setRootIsDecorated(false);
  ShowLinesWhole(Tree);
  return Tree;
}

QPushButton* MakeButton(const QString& Name, const QString& Caption, const char* ThemeIcon, QWidget* Parent) {
  kw::TdmDesign* Design = DesignOf(Parent);
  QPushButton* B = Design ? new kw::TqmButton(Parent) : new QPushButton(Parent);
  B->setObjectName(Name);
  B->setText(Caption.trimmed());
  if (auto* Q = qobject_cast<kw::TqmButton*>(B)) {
    Q->SetqmStyle(Design->stButtons);
    Q->setMinimumHeight(33);  // the height of the pages' buttons
  }
  SetButtonIcon(B, ThemeIcon);
  return B;
}

void SetButtonIcon(QPushButton* Button, const char* Name) {
  const QIcon Icon = ThemeIcon(Name);
  // Kept on a styled button too: its size hint makes room for the glyph.
  Button->setIcon(Icon);
  auto* Q = qobject_cast<kw::TqmButton*>(Button);
  kw::TdmDesign* Design = Q ? DesignOf(Q) : nullptr;
  if (!Design) return;
  // The style draws its glyphs from the design's three lists, one picture per state at the same index.
  const QSize Size(Design->ilButtons->Width(), Design->ilButtons->Height());
  const int Index = Design->ilButtons->Add(Icon.pixmap(Size).toImage());
  Design->ilButtonsHot->Add(Icon.pixmap(Size, QIcon::Active).toImage());
  Design->ilButtonsDisabled->Add(Icon.pixmap(Size, QIcon::Disabled).toImage());
  Q->SetImageIndex(Index);
}

TBasicPage::TBasicPage(const QString& Name, const QString& Title, QWidget* Parent) : QWidget(Parent) {
  setObjectName(Name);
  auto* Outer = new QVBoxLayout(this);
  auto* Caption = new QLabel(Title, this);
  Caption->setObjectName("lblTitle");
  QFont F = Caption->font();
  F.setBold(true);
  F.setPointSizeF(F.pointSizeF() * 1.3);
  Caption->setFont(F);
  Outer->addWidget(Caption);
  FBody = new QVBoxLayout;
  Outer->addLayout(FBody, 1);
  auto* Buttons = new QHBoxLayout;
  FBack = MakeButton("qmBack", "Back", "go-previous", this);
  FContinue = MakeButton("qmContinue", "Continue", "go-next", this);
  // The arrow after the text.
  if (auto* Q = qobject_cast<kw::TqmButton*>(FContinue)) Q->SetLayout(kw::blGlyphRight);
  else FContinue->setLayoutDirection(Qt::RightToLeft);
  Buttons->addWidget(FBack);
  Buttons->addStretch(1);
  Buttons->addWidget(FContinue);
  Outer->addLayout(Buttons);
  connect(FBack, &QPushButton::clicked, this, &TBasicPage::backClicked);
  connect(FContinue, &QPushButton::clicked, this, &TBasicPage::continueClicked);
}

QGroupBox* TBasicPage::Group(const QString& Caption) {
  if (!FGroup) {
    FGroup = new QGroupBox(Caption.trimmed(), this);
    FGroup->setObjectName("GroupBox1");
    FBody->insertWidget(0, FGroup, 1);
  }
  return FGroup;
}

QGroupBox* TBasicPage::LowerGroup(const QString& Caption) {
  if (!FLower) {
    FLower = new QGroupBox(Caption.trimmed(), this);
    FLower->setObjectName("GroupBox2");
    FBody->addWidget(FLower);
  }
  return FLower;
}

}  // namespace kw::morrowcap
