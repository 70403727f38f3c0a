// The advanced-properties inspector of the partitions page: what the reconstruction found for one
// partition (flags, boot records, partition tables, HFS master directory blocks and volume headers, match
// counts) and the few parameters the user may change before the files are built. Every editable row is
// bound by name to a property of the partition node, so an edit goes straight into the engine's data.
#pragma once

#include <QString>
#include <QTreeWidget>

#include <functional>
#include <string>

namespace kw {
class TSR_Partition;
class TPartitions;
class TEngine;
}  // namespace kw

namespace kw::drisket {

class TAdvPartProps : public QTreeWidget {
  Q_OBJECT

public:
  explicit TAdvPartProps(QWidget* Parent = nullptr);
  ~TAdvPartProps() override;

  // Shows the partition's rows; nothing when it is the one shown already; none clears the inspector.
  void ShowPartitionProperties(TSR_Partition* Partition);
  TSR_Partition* Shown() const { return FShown; }
  // The engine whose options decide the total-clusters warnings; none skips them.
  void SetEngine(TEngine* Engine) { FEngine = Engine; }

  // The row of a property or caption (first match, depth first); none when absent.
  QTreeWidgetItem* FindRow(const QString& Name) const;
  // Checks of the total-clusters text: the warning the user gets (through Message) and whether it reads
  // as a number.
  bool ValidateTotalClusters(const QString& NewText);
  // Sets a property row's value as the user would (a check box's state or an edited text); answers whether
  // the row took the value.
  bool EditRow(QTreeWidgetItem* Row, const QString& Text);
  bool EditRow(QTreeWidgetItem* Row, bool Checked);

  // The information box; the tests answer it.
  std::function<void(const QString& Text)> Message;

signals:
  // An option row changed the partition (FAT copies, $MFT use, catalog only).
  void optionChanged();
  void totalClustersChanged();

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  void FitNameColumn();
  void Build(TSR_Partition* P);
  void ItemChanged(QTreeWidgetItem* Item, int Column);
  void Tell(const QString& Text);
  void RefreshPropertyRows(QTreeWidgetItem* Parent);

  TSR_Partition* FShown = nullptr;
  TEngine* FEngine = nullptr;
  bool FBuilding = false;
};

}  // namespace kw::drisket
