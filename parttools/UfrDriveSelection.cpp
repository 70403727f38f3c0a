#include "parttools/UfrDriveSelection.h"

#include <QHeaderView>
#include <QIcon>

#include "controls/KWGraphics.h"
#include "parttools/RecoveryLibrary.h"

namespace kw::morrowcap {

namespace {
constexpr int RoleItemId = Qt::UserRole + 1;
}

TUfrDriveSelection::TUfrDriveSelection(const QString& Name, const QString& Title, const QString& GroupCaption,
                                       QWidget* Parent)
    : TBasicPage(Name, Title, Parent) {
  auto* G = Group(GroupCaption);
  auto* L = new QVBoxLayout(G);
  FTree = new QTreeWidget(G);
  FTree->setObjectName("vtDrives");
  FTree->setColumnCount(1);
  FTree->setHeaderLabels({"Devices"});
  FTree->setSelectionBehavior(QAbstractItemView::SelectRows);
  FTree->setRootIsDecorated(true);
  L->addWidget(FTree);
  connect(FTree, &QTreeWidget::currentItemChanged, this, [this] {
    if (OnFocusChanged) OnFocusChanged();
  });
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
