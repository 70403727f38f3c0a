// The rows of a property inspector as the tests read them: "name=value" for a row, "[caption]" for a
// category followed by its rows, depth first.
#pragma once

#include <QStringList>
#include <QTreeWidget>

namespace kwdrisket {

inline void PropertyRows(QTreeWidgetItem* Item, QStringList& Out) {
  for (int I = 0; I < Item->childCount(); ++I) {
    QTreeWidgetItem* C = Item->child(I);
    if (C->isFirstColumnSpanned()) {
      Out << "[" + C->text(0) + "]";
      PropertyRows(C, Out);
    } else {
      Out << C->text(0) + "=" + C->text(1);
    }
  }
}

inline QStringList PropertyRows(QTreeWidgetItem* Item) {
  QStringList Out;
  PropertyRows(Item, Out);
  return Out;
}

// Only the rows directly under Item.
inline QStringList OwnRows(QTreeWidgetItem* Item) {
  QStringList Out;
  for (int I = 0; I < Item->childCount(); ++I) {
    QTreeWidgetItem* C = Item->child(I);
    Out << (C->isFirstColumnSpanned() ? "[" + C->text(0) + "]" : C->text(0) + "=" + C->text(1));
  }
  return Out;
}

inline QStringList RowNames(const QStringList& Rows) {
  QStringList N;
  for (const QString& R : Rows) N << R.section('=', 0, 0);
  return N;
}

// The value of the first row called Name, or "<none>".
inline QString RowValue(const QStringList& Rows, const QString& Name) {
  for (const QString& R : Rows)
    if (R.section('=', 0, 0) == Name) return R.section('=', 1);
  return QStringLiteral("<none>");
}

// The categories directly under Item whose caption starts with Prefix.
inline std::vector<QTreeWidgetItem*> Categories(QTreeWidgetItem* Item, const QString& Prefix) {
  std::vector<QTreeWidgetItem*> R;
  for (int I = 0; I < Item->childCount(); ++I)
    if (Item->child(I)->isFirstColumnSpanned() && Item->child(I)->text(0).startsWith(Prefix)) R.push_back(Item->child(I));
  return R;
}

}  // namespace kwdrisket
