#include "parttools/UfrDriveSelection.h"

#include <QHeaderView>
#include <QIcon>
#include <QPainter>
#include <QStyleOptionHeader>

#include "controls/KWGraphics.h"
#include "parttools/RecoveryLibrary.h"

namespace kw::morrowcap {

namespace {

constexpr int RoleItemId = Qt::UserRole + 1;

// The header paints its own background and leaves the caption to the style.
class TDrivesHeader : public QHeaderView {
 public:
  explicit TDrivesHeader(QWidget* Parent) : QHeaderView(Qt::Horizontal, Parent) { setSectionsClickable(false); }

 protected:
  void paintSection(QPainter* Painter, const QRect& Rect, int Index) const override {
    if (!Rect.isValid()) return;
    PaintDrivesHeaderBackground(*Painter, Rect, true);
    QStyleOptionHeader Opt;
    initStyleOption(&Opt);
    initStyleOptionForIndex(&Opt, Index);
    Opt.rect = Rect;
    Painter->save();
    style()->drawControl(QStyle::CE_HeaderLabel, &Opt, Painter, this);
    Painter->restore();
  }
};

}  // namespace

void PaintDrivesHeaderBackground(QPainter& Painter, const QRect& Cell, bool RightBorder) {
  // Right and Bottom are exclusive, as the cell's edges are counted here.
  const int Left = Cell.left(), Top = Cell.top(), Right = Cell.left() + Cell.width(),
            Bottom = Cell.top() + Cell.height();
  const QColor From(0xF0, 0xEF, 0xEF), To(0xD7, 0xCF, 0xCB);
  // One of 100 colours per row: the top row takes the first, the bottom row the last.
  constexpr int Steps = 100;
  const int H = Bottom - Top;
  for (int Y = Top; Y < Bottom; ++Y) {
    const int Step = H > 1 ? (Y - Top) * (Steps - 1) / (H - 1) : 0;
    auto Mix = [Step](int A, int B) { return A + (B - A) * Step / (Steps - 1); };
    Painter.fillRect(QRect(Left, Y, Right - Left, 1),
                     QColor(Mix(From.red(), To.red()), Mix(From.green(), To.green()), Mix(From.blue(), To.blue())));
  }
  const QColor Light(0xC7, 0xC3, 0xBA), Dark(0xB6, 0xB2, 0xAA);
  Painter.fillRect(QRect(Left, Bottom - 2, Right - Left, 1), Light);
  Painter.fillRect(QRect(Left, Bottom - 1, Right - Left, 1), Dark);
  if (RightBorder && Bottom - 5 > Top + 5) {
    Painter.fillRect(QRect(Right - 2, Top + 5, 1, Bottom - 5 - (Top + 5)), Dark);
    Painter.fillRect(QRect(Right - 1, Top + 5, 1, Bottom - 5 - (Top + 5)), Qt::white);
  }
}

TUfrDriveSelection::TUfrDriveSelection(const QString& Name, const QString& Title, const QString& GroupCaption,
                                       QWidget* Parent)
    : TBasicPage(Name, Title, Parent) {
  auto* G = Group(GroupCaption);
  auto* L = new QVBoxLayout(G);
  FTree = new QTreeWidget(G);
  FTree->setObjectName("vtDrives");
  FTree->setHeader(new TDrivesHeader(FTree));
  FTree->setColumnCount(1);
  FTree->setHeaderLabels({"Devices"});
  FTree->setSelectionBehavior(QAbstractItemView::SelectRows);
  FTree->setRootIsDecorated(true);
  // A drive's line (model, serial, firmware, size) is often wider than the page.
  ShowLinesWhole(FTree);
  L->addWidget(FTree);
  connect(FTree, &QTreeWidget::currentItemChanged, this, &TUfrDriveSelection::focusChanged);
}

void TUfrDriveSelection::FillDriveTree() {
  FTree->clear();
  kw::UseDesktopIconTheme();
  const QIcon Icon = QIcon::fromTheme("drive-harddisk");
  for (uint32_t i = 0; i < 32; ++i) {
    const TDriveInfoLocal& Row = g_oLocalDrivesList[i];
    if (Row.oNameShort.empty() || Row.iDriveType != 1) continue;
    const std::string Text = Row.oNameShort + ", [" + Row.oDriveLength + "]";
    auto* Node = new QTreeWidgetItem(FTree, {QString::fromStdString(Text)});
    Node->setIcon(0, Icon);
    Node->setData(0, RoleItemId, i);
    // An expand button although no children are ever added: the drive pages of every tool look alike.
    Node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
  // No drive is chosen until the user chooses one (the view would otherwise take the first on focus).
  FTree->setCurrentIndex(QModelIndex());
}

bool TUfrDriveSelection::SelectedNode(TDriveNodeData& Data) const {
  const QTreeWidgetItem* Node = FTree->currentItem();
  if (!Node) return false;
  Data.iItemId = Node->data(0, RoleItemId).toUInt();
  Data.iImageId = 0;
  Data.oNodeText = Node->text(0).toStdString();
  return true;
}

void TUfrDriveSelection::FocusTree() { FTree->setFocus(); }

}  // namespace kw::morrowcap
