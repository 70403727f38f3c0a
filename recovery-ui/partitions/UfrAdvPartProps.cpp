#include "recovery-ui/partitions/UfrAdvPartProps.h"

#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "controls/KWNotice.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/hfs/structures/KWHFS.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/partitions/VolumeRecordRows.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

namespace {

constexpr int PropertyRole = Qt::UserRole + 10;  // the bound property's name

QString Num(UInt64 V) { return QString::number(V); }

template <class T, class V>
struct THolds;
template <class T, class... A>
struct THolds<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// A number the node holds, of whichever width it answers: a sector past 2^32 comes as a 64-bit value.
bool NumberOf(const TPropertyValue& V, UInt64& N) {
  return std::visit(
      [&N](const auto& X) {
        using T = std::decay_t<decltype(X)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          N = static_cast<UInt64>(X);
          return true;
        } else {
          return false;
        }
      },
      V);
}

// An edited number as the node takes it: 32-bit while it fits, else 64-bit where the node has such values.
template <class V = TPropertyValue>
std::optional<V> NumberValue(UInt64 N) {
  if (FitsIn<Cardinal>(N)) return V(std::in_place_type<Cardinal>, static_cast<Cardinal>(N));
  if constexpr (THolds<UInt64, V>::value)
    return V(std::in_place_type<UInt64>, N);
  else
    return std::nullopt;
}

// A row bound to a property of the node; editable rows in the editable colour.
QTreeWidgetItem* Prop(QTreeWidgetItem* Parent, const TSR_Partition& P, const char* Name, const QString& Caption,
                      bool Editable) {
  TPropertyValue V;
  P.GetProperty(Name, V);
  auto* I = new QTreeWidgetItem(Parent, QStringList{Caption});
  I->setData(0, PropertyRole, QString::fromLatin1(Name));
  Qt::ItemFlags Flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (const bool* B = std::get_if<bool>(&V)) {
    I->setCheckState(1, *B ? Qt::Checked : Qt::Unchecked);
    I->setText(1, BoolToYesNo(*B));
    if (Editable) Flags |= Qt::ItemIsUserCheckable;
  } else if (UInt64 N = 0; NumberOf(V, N)) {
    I->setText(1, Num(N));
    if (Editable) Flags |= Qt::ItemIsEditable;
  } else if (const std::string* S = std::get_if<std::string>(&V)) {
    I->setText(1, SafeDiskText(*S));
  }
  I->setFlags(Flags);
  if (Editable) I->setForeground(1, QColor(0, 128, 0));
  return I;
}

bool HFSHasHeaders(THFSPrtValidItems V) {
  return HasValidItem(V, viFirstMDB) || HasValidItem(V, viLastMDB) || HasValidItem(V, viFirstVH) ||
         HasValidItem(V, viLastVH);
}

}  // namespace

TAdvPartProps::TAdvPartProps(QWidget* Parent) : QTreeWidget(Parent) {
  setObjectName(QStringLiteral("JvInspector"));
  setColumnCount(2);
  setHeaderHidden(true);
  setIndentation(10);
  setRootIsDecorated(true);
  setUniformRowHeights(false);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                  QAbstractItemView::EditKeyPressed);
  header()->setStretchLastSection(true);
  header()->resizeSection(0, 160);
  QPalette P = palette();
  P.setColor(QPalette::Base, Qt::white);
  P.setColor(QPalette::Highlight, QColor(192, 192, 192));
  P.setColor(QPalette::HighlightedText, Qt::black);
  setPalette(P);
  connect(this, &QTreeWidget::itemChanged, this, &TAdvPartProps::ItemChanged);
  // Only the value column of a bound row is ever edited.
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* I, int) {
    if (I->flags() & Qt::ItemIsEditable) editItem(I, 1);
  });
}

TAdvPartProps::~TAdvPartProps() = default;

void TAdvPartProps::Tell(const QString& Text) {
  if (Message) return Message(Text);
  ShowNotice(this, QMessageBox::Information, QString::fromStdString(ApplicationTitle()), Text);
}

void TAdvPartProps::ShowPartitionProperties(TSR_Partition* Partition) {
  if (Partition == FShown && (Partition || topLevelItemCount() == 0)) return;
  FBuilding = true;
  setUpdatesEnabled(false);
  clear();
  if (Partition) Build(Partition);
  expandAll();
  FitNameColumn();
  setUpdatesEnabled(true);
  FBuilding = false;
  FShown = Partition;
}

void TAdvPartProps::Build(TSR_Partition* P) {
  const TPartitions* Root = P->GetPartitions();
  const Cardinal SectorSize = Root && Root->BytesPerSector() ? Root->BytesPerSector() : 512;
  const QString Number = QString::number(P->PartitionNumber());
  const Cardinal F = P->Flags();
  auto StartAndCount = [&](QTreeWidgetItem* C) {
    PropertyText(C, QStringLiteral("Partition start sector"), Num(P->VolumeStart()));
    PropertyText(C, QStringLiteral("Partition sectors count"), Num(P->VolumeSize()));
  };
  if (auto* Raw = dynamic_cast<TSR_RAWPartition*>(P)) {
    QTreeWidgetItem* C = PropertyCategory(nullptr, this, QStringLiteral("RAW Partition ") + Number);
    StartAndCount(C);
    PropertyText(C, QStringLiteral("Data Area start sector"), Num(Raw->ZeroLCN()));
    PropertyText(C, QStringLiteral("Sectors per cluster"), Num(Raw->SectPerClust()));
    Prop(C, *Raw, "TotalClusters", QStringLiteral("Total clusters"), true);
  } else if (auto* N = dynamic_cast<TSR_NTFSPartition*>(P)) {
    QTreeWidgetItem* C = PropertyCategory(nullptr, this, QStringLiteral("NTFS Partition ") + Number);
    PropertyText(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    AddNTFSFlagsRows(C, this, F);
    StartAndCount(C);
    PropertyText(C, QStringLiteral("Data Area start sector"), Num(N->ZeroLCN()));
    PropertyText(C, QStringLiteral("Sectors per cluster"), Num(N->SectPerClust()));
    Prop(C, *N, "TotalClusters", QStringLiteral("Total clusters"), true);
    if (N->MFT() != 0) {
      Prop(C, *N, "UseMFT", QStringLiteral("Use $MFT"), true);
      Prop(C, *N, "UseMFTasFilesFilter", QStringLiteral("Process files from $MFT only"), true);
    }
    PropertyText(C, QStringLiteral("Folders match"), Num(N->FoldersWeight()));
    PropertyText(C, QStringLiteral("Files match"), Num(N->FilesWeight()));
    PropertyText(C, QStringLiteral("$LogFile match"), Num(N->LogWeight()));
    PropertyText(C, QStringLiteral("$AttrDef match"), Num(N->AttrDefWeight()));
    PropertyText(C, QStringLiteral("$UpCase match"), Num(N->UpCaseWeight()));
    if (N->MFT()) PropertyText(C, QStringLiteral("$MFT sector"), Num(N->MFT()));
    if (N->LogFile()) PropertyText(C, QStringLiteral("$LogFile sector"), Num(N->LogFile()));
    if (N->AttrDef()) PropertyText(C, QStringLiteral("$AttrDef sector"), Num(N->AttrDef()));
    if (N->UpCase()) PropertyText(C, QStringLiteral("$UpCase sector"), Num(N->UpCase()));
    PropertyText(C, QStringLiteral("Sectors per $MFT file record"), Num(N->SectPerFile()));
    PropertyText(C, QStringLiteral("Sectors count from system files"), Num(N->VolumeSizeFromFiles()));
    if (N->GetHaveBootRecord()) AddNTFSBootRecordRows(C, this, N->Boot());
    if (N->GetHavePartitionTable()) AddPartitionTableRows(C, this, N->PartTab());
  } else if (auto* A = dynamic_cast<TSR_FATPartition*>(P)) {
    QTreeWidgetItem* C = PropertyCategory(nullptr, this, QStringLiteral("FAT Partition ") + Number);
    PropertyText(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    Prop(C, *A, "FileSystemStr", QStringLiteral("File system"), false);
    QTreeWidgetItem* Flags = AddFATFlagsRows(C, this, F);
    Prop(Flags, *A, "FoundFAT1", QStringLiteral("Found FAT1"), false);
    Prop(Flags, *A, "FoundFAT2", QStringLiteral("Found FAT2"), false);
    StartAndCount(C);
    PropertyText(C, QStringLiteral("Data Area start ector"), Num(A->SecondClust()));
    PropertyText(C, QStringLiteral("Sectors per cluster"), Num(A->SectPerClust()));
    PropertyText(C, QStringLiteral("Sectors per FAT"), Num(A->FatSize()));
    Prop(C, *A, "UseFirstFAT", QStringLiteral("Use first FAT"), true);
    Prop(C, *A, "UseSecondFAT", QStringLiteral("Use second FAT"), true);
    Prop(C, *A, "FirstFat", QStringLiteral("First FAT sector"), true);
    Prop(C, *A, "SecondFat", QStringLiteral("Second FAT sector"), true);
    Prop(C, *A, "TotalClusters", QStringLiteral("Total clusters"), true);
    PropertyText(C, QStringLiteral("Folders match"), Num(A->FoldersWeight()));
    PropertyText(C, QStringLiteral("Files match"), Num(A->FilesWeight()));
    if (A->GetHaveBootRecord()) AddFATBootRecordRows(C, this, A->Flags(), A->Boot(), SectorSize);
    if (A->GetHavePartitionTable()) AddPartitionTableRows(C, this, A->PartTab());
  } else if (auto* H = dynamic_cast<TSR_HFSPartition*>(P)) {
    const THFSPrtValidItems V = H->ValidItems();
    QTreeWidgetItem* C =
        PropertyCategory(nullptr, this, QString::fromStdString(H->FSTypeStr()) + QStringLiteral(" Partition ") + Number);
    PropertyText(C, QStringLiteral("Rank"), FormatRank(P->GetRank(), 3, false));
    AddHFSFlagsRows(C, this, F, H->FSType() == ptHFSPlus);
    PropertyText(C, QStringLiteral("Creation date"), HFSDateText(H->CreationDate()));
    StartAndCount(C);
    PropertyText(C, QStringLiteral("Data Area start sector"), Num(H->ZeroLCN()));
    PropertyText(C, QStringLiteral("Sectors per cluster"), Num(H->SectorsPerCluster()));
    if (HFSHasHeaders(V)) Prop(C, *H, "TakeFilesFromBTreeOnly", QStringLiteral("Take files from catalog only"), true);
    Prop(C, *H, "TotalClusters", QStringLiteral("Total clusters"), true);
    PropertyText(C, QStringLiteral("Files match"), Num(H->FilesMatch()));
    PropertyText(C, QStringLiteral("Journal weight"), QString::number(H->JournalMatch()));
    PropertyText(C, QStringLiteral("B-Tree weight"), QString::number(H->BTreeMatch()));
    PropertyText(C, QStringLiteral("Max cluster number of file match"), Num(H->MaxFileLCN()));
    PropertyText(C, QStringLiteral("Sectors count from boot record"), Num(H->VolumeSize_Boot()));
    PropertyText(C, QStringLiteral("Sectors count from partitions map"), Num(H->VolumeSize_PrtTab()));
    PropertyText(C, QStringLiteral("Sectors count from wrapper MDB"), Num(H->VolumeSize_WrapperMDB()));
    if (HasValidItem(V, viPrtRecord)) AddApplePartitionRecordRows(C, this, H->PartitionRecord());
    if (HasValidItem(V, viWrapperMDB)) AddHFSMDBRows(C, this, QStringLiteral("MDB wrapper"), H->WrapperMDB());
    if (HasValidItem(V, viFirstMDB)) AddHFSMDBRows(C, this, QStringLiteral("First MDB"), H->FirstMDB());
    if (HasValidItem(V, viLastMDB)) AddHFSMDBRows(C, this, QStringLiteral("Last MDB"), H->LastMDB());
    if (HasValidItem(V, viFirstVH))
      AddHFSVolumeHeaderRows(C, this, QStringLiteral("First Volume Header"), H->FirstVH());
    if (HasValidItem(V, viLastVH)) AddHFSVolumeHeaderRows(C, this, QStringLiteral("Last Volume Header"), H->LastVH());
  }
}

void TAdvPartProps::FitNameColumn() {
  // The names show whole while the values keep some room; a cut value has its tooltip.
  const int Names = sizeHintForColumn(0);
  const int Values = fontMetrics().horizontalAdvance(QStringLiteral("00 Dec 0000 00:00")) + 8;
  header()->resizeSection(0, std::max(80, std::min(Names, viewport()->width() - Values)));
}

void TAdvPartProps::resizeEvent(QResizeEvent* Event) {
  QTreeWidget::resizeEvent(Event);
  FitNameColumn();
}

QTreeWidgetItem* TAdvPartProps::FindRow(const QString& Name) const {
  QTreeWidgetItemIterator It(const_cast<TAdvPartProps*>(this));
  for (; *It; ++It)
    if ((*It)->data(0, PropertyRole).toString() == Name || (*It)->text(0) == Name) return *It;
  return nullptr;
}

bool TAdvPartProps::ValidateTotalClusters(const QString& NewText) {
  // A text that is no number is refused without a word.
  bool Ok = false;
  NewText.trimmed().toUInt(&Ok);
  if (!Ok) return false;
  if (FShown && FEngine) {
    bool HasBoot = false, InTable = FShown->GetHavePartitionTable(), NTFSFiles = false;
    if (auto* N = dynamic_cast<TSR_NTFSPartition*>(FShown)) {
      HasBoot = N->GetHaveBootRecord();
      NTFSFiles = N->VolumeSizeFromFiles() > 0;
    } else if (auto* A = dynamic_cast<TSR_FATPartition*>(FShown)) {
      HasBoot = A->GetHaveBootRecord();
    } else if (auto* H = dynamic_cast<TSR_HFSPartition*>(FShown)) {
      const THFSPrtValidItems V = H->ValidItems();
      HasBoot = HasValidItem(V, viWrapperMDB) || HFSHasHeaders(V);
      InTable = HasValidItem(V, viPrtRecord);
    }
    if (FEngine->UseBootRecords() && HasBoot)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because it has boot record and \"Use "
                          "Boot Records\" option is enabled in \"Advanced Settings\"."));
    else if (FEngine->UsePartTabsForVolumeSizeDetection() && InTable)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because it is found in partition table "
                          "and \"Use Partition Tables\" option is enabled in \"Advanced Settings\"."));
    else if (FEngine->UseNTFilesForVolumeSizeDetection() && NTFSFiles)
      Tell(QStringLiteral("Cannot change Clusters count for this partition because \"Use NTFS Files for volume size "
                          "detection\" option is enabled in \"Advanced Settings\"."));
  }
  return true;
}

bool TAdvPartProps::EditRow(QTreeWidgetItem* Row, const QString& Text) {
  if (!Row || !(Row->flags() & Qt::ItemIsEditable)) return false;
  Row->setText(1, Text);
  return Row->text(1) == Text;
}

bool TAdvPartProps::EditRow(QTreeWidgetItem* Row, bool Checked) {
  if (!Row || !(Row->flags() & Qt::ItemIsUserCheckable)) return false;
  Row->setCheckState(1, Checked ? Qt::Checked : Qt::Unchecked);
  return true;
}

void TAdvPartProps::RefreshPropertyRows(QTreeWidgetItem* Parent) {
  // The node's setters may refuse or adjust a value: every bound row shows what the node holds now.
  for (int i = 0; i < Parent->childCount(); ++i) {
    QTreeWidgetItem* I = Parent->child(i);
    const QString Name = I->data(0, PropertyRole).toString();
    if (!Name.isEmpty() && FShown) {
      TPropertyValue V;
      if (FShown->GetProperty(Name.toStdString(), V)) {
        if (const bool* B = std::get_if<bool>(&V)) {
          I->setCheckState(1, *B ? Qt::Checked : Qt::Unchecked);
          I->setText(1, BoolToYesNo(*B));
        } else if (UInt64 N = 0; NumberOf(V, N)) {
          I->setText(1, Num(N));
        }
      }
    }
    RefreshPropertyRows(I);
  }
}

void TAdvPartProps::ItemChanged(QTreeWidgetItem* Item, int Column) {
  if (FBuilding || Column != 1 || !FShown) return;
  const QString Name = Item->data(0, PropertyRole).toString();
  if (Name.isEmpty()) return;
  FBuilding = true;
  const std::string Key = Name.toStdString();
  TPropertyValue Old;
  FShown->GetProperty(Key, Old);
  // A value the partition refuses shows as it was once the rows are read again below.
  if (std::holds_alternative<bool>(Old)) {
    const bool New = Item->checkState(1) == Qt::Checked;
    if (New != std::get<bool>(Old)) (void)FShown->SetProperty(Key, New);
  } else if (UInt64 Was = 0; NumberOf(Old, Was)) {
    const QString T = Item->text(1);
    const bool IsTotal = Name == QLatin1String("TotalClusters");
    bool Ok = false;
    const std::optional<TPropertyValue> New = NumberValue(T.trimmed().toULongLong(&Ok));
    if (New && (IsTotal ? ValidateTotalClusters(T) : Ok)) (void)FShown->SetProperty(Key, *New);
  }
  for (int i = 0; i < topLevelItemCount(); ++i) RefreshPropertyRows(topLevelItem(i));
  FBuilding = false;
  if (Name == QLatin1String("TotalClusters"))
    emit totalClustersChanged();
  else
    emit optionChanged();
}

}  // namespace kw::drisket
