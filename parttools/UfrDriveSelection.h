// The drive pages of the tools: one tree column "Devices" with the physical drives of the module's drive
// table. The focused node is the page's choice.
#pragma once

#include <QPainter>
#include <QTreeWidget>

#include <cstdint>
#include <string>

#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

// Node data of the drive trees.
struct TDriveNodeData {
  uint32_t iItemId = 0;   // row of the drive table
  uint32_t iImageId = 0;  // image index
  std::string oNodeText;
};

// The background of a header cell of the drive trees: a grey-blue gradient over two shadow lines, with a
// raised right edge when RightBorder.
void PaintDrivesHeaderBackground(QPainter& Painter, const QRect& Cell, bool RightBorder);

class TUfrDriveSelection : public TBasicPage {
  Q_OBJECT
 public:
  TUfrDriveSelection(const QString& Name, const QString& Title, const QString& GroupCaption,
                     QWidget* Parent = nullptr);

  // Clears the tree and adds a node per physical drive of the drive table.
  void FillDriveTree();
  QTreeWidget* Tree() const { return FTree; }
  // The focused node's data; false when no node is focused.
  bool SelectedNode(TDriveNodeData& Data) const;
  void FocusTree();

 signals:
  // The focused node changed (with or without a node).
  void focusChanged();

 private:
  QTreeWidget* FTree = nullptr;
};

}  // namespace kw::morrowcap
