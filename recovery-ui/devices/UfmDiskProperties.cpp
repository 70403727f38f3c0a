#include "recovery-ui/devices/UfmDiskProperties.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstring>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }
QString N(long long V) { return QString::number(V); }
QString Size(long long Bytes) { return QLocale().toString(Bytes); }
QString Hex8(uint32_t V) { return QStringLiteral("%1").arg(V, 8, 16, QLatin1Char('0')).toUpper(); }

QTreeWidgetItem* Category(QTreeWidget* I, QTreeWidgetItem* Parent, const QString& Caption, bool Expanded) {
  auto* C = Parent ? new QTreeWidgetItem(Parent) : new QTreeWidgetItem(I);
  C->setText(0, Caption);
  C->setFirstColumnSpanned(true);
  C->setBackground(0, QColor(208, 219, 233));
  QFont F = C->font(0);
  F.setBold(true);
  C->setFont(0, F);
  C->setExpanded(Expanded);
  return C;
}

void Row(QTreeWidgetItem* C, const char* Name, const QString& Value) {
  AddInspectorString(C, QString::fromLatin1(Name), Value);
}

QString Hex2(Byte V) { return QStringLiteral("$%1").arg(V, 2, 16, QLatin1Char('0')).toUpper(); }

// The storage bus numbers by name: 1 to 8, and past them the numbers the drive enumeration gives Linux's
// own buses (11 SATA, 13 MMC and SD cards, 14 virtio, 15 loop devices, 17 NVMe), with the numbers between
// them named after the same table; any other number is shown as it is.
QString BusType(Byte T) {
  static const char* const Names[] = {"",      "SCSI", "ATAPI", "ATA", "1394",    "SSA",
                                      "Fibre", "USB",  "RAID",  "iSCSI", "SAS",   "SATA",
                                      "SD",    "MMC",  "Virtual", "File Backed Virtual", "Spaces", "NVMe"};
  if (T >= 1 && T <= 17) return QString::fromLatin1(Names[T]);
  return QStringLiteral("Unknown (%1)").arg(T);
}

void AdapterBlock(QTreeWidgetItem* C, bool Ok, Cardinal MaxTransfer, Byte Bus) {
  if (!Ok) {
    Row(C, "Has adapter params", BoolToYesNo(false));
    return;
  }
  Row(C, "Adapter Max transfer length", N(MaxTransfer));
  Row(C, "Adapter bus type", BusType(Bus));
}

// The dynamic-disk database keeps its identifiers as texts and the engine holds them in that text's own
// layout (the last two groups as one 64-bit number): shown as the text they were read from.
QString LDMGUIDText(const TGUID& G) {
  uint64_t Tail = 0;
  for (int i = 7; i >= 0; --i) Tail = (Tail << 8) | G.D4[i];
  return QStringLiteral("{%1-%2-%3-%4-%5}")
      .arg(G.D1, 8, 16, QLatin1Char('0'))
      .arg(G.D2, 4, 16, QLatin1Char('0'))
      .arg(G.D3, 4, 16, QLatin1Char('0'))
      .arg(qulonglong(Tail >> 48), 4, 16, QLatin1Char('0'))
      .arg(qulonglong(Tail & 0xFFFFFFFFFFFFull), 12, 16, QLatin1Char('0'))
      .toUpper();
}

void DynamicBlock(QTreeWidget* I, QTreeWidgetItem* C, const TDynamicInfo& D) {
  if (!D.GotDynamicInfo) {
    Row(C, "Dynamic disk", BoolToYesNo(false));
    return;
  }
  QTreeWidgetItem* B = Category(I, C, QStringLiteral("Dynamic Disk Properies"), false);
  Row(B, "Disk Id", LDMGUIDText(D.DiskId));
  Row(B, "Group Id", LDMGUIDText(D.GroupId));
  Row(B, "Host Id", LDMGUIDText(D.HostId));
  Row(B, "Group Name", Q(D.GroupName));
  Row(B, "Logical start sector", N(D.LogicalStart));
  Row(B, "Logical sectors count", N(D.LogicalSize));
  PrepareInspectorCategory(B);
}

// A volume's name is where the system reaches it (its mount point, else its device node); the node is
// its interface when the two differ.
void NameAndInterface(QTreeWidgetItem* C, const std::string& LogicalName, const std::string& GUIDName) {
  const std::string& Name = LogicalName.empty() ? GUIDName : LogicalName;
  Row(C, "Name", Q(Name));
  if (!GUIDName.empty() && GUIDName != Name) Row(C, "Interface", Q(GUIDName));
}

void AssignedDisk(QTreeWidgetItem* C, TDrives* Drives, bool Assigned, bool Manually, Integer DiskNo) {
  Row(C, "Disk assigned", BoolToYesNo(Assigned));
  Row(C, "Disk assigned manually", BoolToYesNo(Manually));
  if (Assigned) Row(C, "Disk", Q(Drives->GetFriendlyName(DiskNo)));
}

}  // namespace

QString LDMComponentTypeText(Byte Type) {
  switch (Type) {
    case 1: return QStringLiteral("Stripe set (RAID0)");
    case 2: return QStringLiteral("Volume set");
    case 3: return QStringLiteral("RAID5 backward dynamic");
    case 20: return QStringLiteral("RAID5 forward");
    case 21: return QStringLiteral("RAID5 backward");
    case 22: return QStringLiteral("RAID5 forward dynamic");
    case 23: return QStringLiteral("RAID5 backward delayed");
    case 24: return QStringLiteral("RAID4");
    default: return QStringLiteral("Unknown (") + Hex2(Type) + QLatin1Char(')');
  }
}

QString NT4MemberStateText(Cardinal State) {
  static const char* const Names[] = {"PART_STATE_Healthy", "PART_STATE_Orphaned", "PART_STATE_Regenerating",
                                      "PART_STATE_Initializing", "PART_STATE_SyncWithCopy"};
  return State < 5 ? QString::fromLatin1(Names[State]) : QStringLiteral("Unknown");
}

QString NT4VolumeTypeText(Cardinal Type) {
  static const char* const Names[] = {"PART_TYPE_Mirror",    "PART_TYPE_Stripe", "PART_TYPE_ParityStripe",
                                      "PART_TYPE_VolumeSet", "PART_TYPE_NonFT",  "PART_TYPE_WholeDisk"};
  return Type < 6 ? QString::fromLatin1(Names[Type]) : QStringLiteral("Unknown");
}

QString NT4VolumeStateText(Cardinal State) {
  static const char* const Names[] = {
      "VOL_STATE_FtStateOk",
      "VOL_STATE_FtHasOrphan (set is running, but one member is turned off)",
      "VOL_STATE_FtDisabled (set has been turned off - it cannot be used)",
      "VOL_STATE_FtRegenerating (member of set is being generated from check data)",
      "VOL_STATE_FtInitializing (set is being initialized)",
      "VOL_STATE_FtCheckParity (check data is not in sync)",
      "VOL_STATE_FtNoCheckData (parity has not been initialized)"};
  return State < 7 ? QString::fromLatin1(Names[State]) : QStringLiteral("Unknown");
}

QString GUIDText(const void* Guid16) {
  TGUID G;
  std::memcpy(&G, Guid16, 16);
  QString S = QStringLiteral("{%1-%2-%3-").arg(G.D1, 8, 16, QLatin1Char('0')).arg(G.D2, 4, 16, QLatin1Char('0')).arg(G.D3, 4, 16, QLatin1Char('0'));
  for (int i = 0; i < 8; ++i) {
    if (i == 2) S += QLatin1Char('-');
    S += QStringLiteral("%1").arg(G.D4[i], 2, 16, QLatin1Char('0'));
  }
  return (S + QLatin1Char('}')).toUpper();
}

int DevicePictureKind(const TDrives& Drives, int Index) {
  switch (Drives.GetItemType(Index)) {
    case INDEX_PHYSICAL: return Drives.GetIsRemovable(Index) ? DISK_IMG_REMOVABLE : DISK_IMG_HDD;
    case INDEX_SIMPLE: {
      const int Parent = Drives.GetItemParent(Index);
      if (Parent >= 0 && Drives.GetItemType(Parent) == INDEX_DISK_IMAGE) return DISK_IMG_DISKIMG_LOGICAL;
      if (Parent >= 0 && Drives.GetItemType(Parent) == INDEX_DISK_COPY) return DISK_IMG_DISKCPY_LOGICAL;
      return Drives.GetIsRemovable(Index) ? DISK_IMG_REMOVABLE : DISK_IMG_LOGICAL;
    }
    case INDEX_LDM: case INDEX_FTNT4: return DISK_IMG_LOGICAL;
    case INDEX_USER: return DISK_IMG_USER;
    case INDEX_LOST_VOLUME: return DISK_IMG_LOST;
    case INDEX_DISK_IMAGE: return DISK_IMG_DISKIMAGE;
    case INDEX_DISK_COPY: return DISK_IMG_DISKCOPY;
    default: return DISK_IMG_HDD;
  }
}

void FillDeviceProperties(QTreeWidget* I, QTreeWidgetItem* Parent, TDrives* Drives, bool TopLevel, TStaticLeaf* Node) {
  if (!Node) return;
  const int Index = [&] {
    for (Integer i = 0; i < Drives->GetCount(); ++i)
      if (Drives->GetItem(i) == Node) return int(i);
    return -1;
  }();
  const QString Display = Index >= 0 ? Q(Drives->GetFriendlyName(Index)) : QString();
  const QString Serial = Index >= 0 ? Q(Drives->GetSerialNumber(Index)) : QString();
  // Volumes found on a disk, image or copy, nested and collapsed.
  auto Volumes = [&](QTreeWidgetItem* C, TStaticTree* Disk) {
    for (Integer v = 0; v < Disk->ChildrensCount(); ++v)
      if (auto* Volume = dynamic_cast<TSL_SimpleVolume*>(Disk->Childrens(v)))
        FillDeviceProperties(I, C, Drives, false, Volume);
  };
  auto Copies = [&](QTreeWidgetItem* C, TStaticTree* Disk) {
    if (!TopLevel) return;
    for (Integer c = 0; c < Disk->ChildrensCount(); ++c)
      if (auto* Copy = dynamic_cast<TST_DiskCopy*>(Disk->Childrens(c))) FillDeviceProperties(I, C, Drives, false, Copy);
  };
  if (auto* V = dynamic_cast<TSL_SimpleVolume*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Volume ") + Display, TopLevel);
    NameAndInterface(C, V->LogicalName, V->GUIDName);
    Row(C, "File system", Q(V->Sys));
    Row(C, "Volume label", Q(V->Name));
    Row(C, "Size", Size(V->VolumeSize * V->SectorSize));
    Row(C, "Bytes per sector", N(V->SectorSize));
    Row(C, "Start sector", N(V->VolumeStart));
    Row(C, "Sectors count", N(V->VolumeSize));
    Row(C, "Mounted", BoolToYesNo(!V->NotMounted));
    Row(C, "Serial number", Hex8(V->SerialNumber));
    if (!V->DiskAssigned) {
      AdapterBlock(C, V->ntAdapter_InfoOk, V->ntAdapter_MaximumTransferLength, V->ntAdapter_BusType);
      Row(C, "Removable", BoolToYesNo(V->ntDevice_RemovableMedia));
    }
    PrepareInspectorCategory(C);
    if (V->DiskAssigned && TopLevel) FillDeviceProperties(I, C, Drives, false, Drives->GetItem(V->DiskIndex));
  } else if (auto* D = dynamic_cast<TST_PhysicalDrive*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Disk ") + Q(D->Name), TopLevel);
    Row(C, "Name", Q(D->Name));
    Row(C, "Size", Size(D->SectCnt * D->SectorSize));
    Row(C, "Bytes per sector", N(D->SectorSize));
    Row(C, "Hardware bytes per sector", N(D->DeviceSectorSize));
    Row(C, "Sectors", N(D->SectCnt));
    Row(C, "Cylinders", N(D->C));
    Row(C, "Heads", N(D->H));
    Row(C, "Sectors per track", N(D->S));
    Row(C, "Serial number", Q(D->SerialNumber));
    Row(C, "MBR is valid", BoolToYesNo(D->ValidMBR));
    Row(C, "MBR signature", Hex8(D->Signature));
    DynamicBlock(I, C, D->DynInfo);
    AdapterBlock(C, D->ntAdapter_InfoOk, D->ntAdapter_MaximumTransferLength, D->ntAdapter_BusType);
    Row(C, "Removable", BoolToYesNo(D->ntDevice_RemovableMedia));
    PrepareInspectorCategory(C);
    Volumes(C, D);
    Copies(C, D);
  } else if (auto* Img = dynamic_cast<TST_DiskImage*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Disk Image"), TopLevel);
    Row(C, "File name", Q(Img->FMainFile));
    Row(C, "Serial number", Serial);
    QTreeWidgetItem* Files = Category(I, C, QStringLiteral("Files list"), false);
    for (size_t f = 0; f < Img->FFilesList.size(); ++f)
      AddInspectorString(Files, QStringLiteral("File %1").arg(f + 1), Q(Img->FFilesList[f]));
    PrepareInspectorCategory(Files);
    Row(C, "Ignore integrity errors", BoolToYesNo(Img->FIgnoreIntegrityErrors));
    if (Img->FGotImageInfo) {
      Row(C, "Disk name", Q(Img->FDiskFriendlyName));
      Row(C, "Disk size", Size(Img->FDiskSectorsCount * Img->FDiskBytesPerSector));
      Row(C, "Disk sectors", N(Img->FDiskSectorsCount));
      Row(C, "Disk cylinders", N(Img->FDiskCylinders));
      Row(C, "Disk heads", N(Img->FDiskHeads));
      Row(C, "Disk sectors per track", N(Img->FDiskSectorsPerTrack));
      Row(C, "Bytes per sector", N(Img->FSectorSize));
      Row(C, "Disk bytes per sector", N(Img->FDiskBytesPerSector));
      Row(C, "Image start sector", N(Img->FImageStartSector));
      Row(C, "Image sectors count", N(Img->FImageSectorsCount));
      Row(C, "Image Id", GUIDText(&Img->FImageGUID));
      Row(C, "MBR signature", Hex8(Img->FSignature));
      DynamicBlock(I, C, Img->FDynInfo);
    } else {
      Row(C, "Got image info", BoolToYesNo(false));
    }
    PrepareInspectorCategory(C);
    Volumes(C, Img);
    Copies(C, Img);
  } else if (auto* Copy = dynamic_cast<TST_DiskCopy*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Disk Copy"), TopLevel);
    Row(C, "Disk name", Q(Copy->FriendlyName()));
    Row(C, "Disk size", Size(Copy->SectorsCount() * 512));
    Row(C, "Disk sectors", N(Copy->SectorsCount()));
    Row(C, "Copy start sector", N(Copy->DataStartSector()));
    Row(C, "Copy sectors count", N(Copy->DataSectorsCount()));
    Row(C, "Copy Id", GUIDText(&Copy->DiskCopyGUID()));
    Row(C, "MBR is valid", BoolToYesNo(Copy->ValidMBR));
    Row(C, "MBR signature", Hex8(Copy->Signature));
    DynamicBlock(I, C, Copy->DynInfo);
    PrepareInspectorCategory(C);
    Volumes(C, Copy);
    if (TopLevel) {
      TStaticLeaf* Carrier = Copy->ParentDiskAssigned() ? Drives->GetItem(Copy->ParentDiskIndex()) : nullptr;
      if (Carrier)
        FillDeviceProperties(I, C, Drives, false, Carrier);
      else
        Row(C, "Parent disk", QStringLiteral("not found"));
    }
  } else if (auto* L = dynamic_cast<TST_LDMVolume*>(Node)) {
    const TVBLKVolume& R = L->Data;
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Dynamic Volume ") + Display, TopLevel);
    NameAndInterface(C, L->LogicalName, L->GUIDName);
    Row(C, "File system", Q(L->Sys));
    Row(C, "Volume label", Q(L->VolLabel));
    Row(C, "Size", Size(R.Size * L->SectorSize));
    Row(C, "Bytes per sector", N(L->SectorSize));
    Row(C, "Serial number", Serial);
    Row(C, "Object Id", N(R.ObjectId));
    Row(C, "Internal Name", Q(R.Name));
    Row(C, "Volume type", Q(R.VolumeType));
    Row(C, "Volume state", Q(R.VolumeState));
    Row(C, "Volume type byte", Hex2(R.VolumeTypeByte));
    Row(C, "Volume number", Hex2(R.VolumeNumber));
    Row(C, "Volume flags", Hex2(R.VolumeFlags));
    Row(C, "Childrens count", N(R.ChildrenCount));
    Row(C, "Internal Size", N(R.Size));
    Row(C, "Partition type", Hex2(R.PartitionType));
    Row(C, "Volume GUID", LDMGUIDText(SwapGUIDFields(R.VolumeGUID)));
    Row(C, "ExSize", N(R.ExSize));
    Row(C, "Drive hint", Q(R.DriveHint));
    Row(C, "Errors in structure", BoolToYesNo(!L->Good));
    Row(C, "All disks found", BoolToYesNo(L->AllDisksFound));
    DynamicBlock(I, C, L->ldmDynInfo);
    PrepareInspectorCategory(C);
    if (auto* Group = dynamic_cast<TST_LDMGroup*>(L->Owner())) FillDeviceProperties(I, C, Drives, false, Group);
    for (Integer c = 0; c < L->GetComponentsCount(); ++c) FillDeviceProperties(I, C, Drives, false, L->GetComponents(c));
  } else if (auto* Comp = dynamic_cast<TST_LDMComponent*>(Node)) {
    const TVBLKComponent& R = Comp->Data;
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Component"), TopLevel);
    Row(C, "Object Id", N(R.ObjectId));
    Row(C, "Name", Q(R.Name));
    Row(C, "Volume state", Q(R.VolumeState));
    Row(C, "Component type", LDMComponentTypeText(R.ComponentType));
    Row(C, "Childrens count", N(R.ChildrenCount));
    Row(C, "Parent Id (Volume)", N(R.ParentId));
    Row(C, "Stripe size", N(R.StripeSize));
    Row(C, "Number of columns", N(R.NumberOfColumns));
    Row(C, "Errors in structure", BoolToYesNo(!Comp->Good));
    PrepareInspectorCategory(C);
    for (Integer p = 0; p < Comp->GetPartitionsCount(); ++p)
      FillDeviceProperties(I, C, Drives, false, Comp->GetPartitions(p));
  } else if (auto* P = dynamic_cast<TSL_LDMPartition*>(Node)) {
    const TVBLKPartition& R = P->Data;
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Partition"), TopLevel);
    Row(C, "Object Id", N(R.ObjectId));
    Row(C, "Name", Q(R.Name));
    Row(C, "Start sector", N(R.Start));
    Row(C, "Sectors count", N(R.Size));
    Row(C, "Volume offset", N(R.VolumeOffset));
    Row(C, "Parent Id", N(R.ParentId));
    Row(C, "Disk Id", N(R.DiskId));
    Row(C, "Component index", N(R.ComponentIndex));
    Row(C, "Disk Object Id", N(P->Disk.ObjectId));
    Row(C, "Disk Name", Q(P->Disk.Name));
    Row(C, "Disk GUID", LDMGUIDText(P->Disk.DiskGUID));
    Row(C, "Disk Alternate name", Q(P->Disk.AlternateName));
    Row(C, "Errors in structure", BoolToYesNo(!P->Good));
    AssignedDisk(C, Drives, P->DiskAssigned, P->UserLink, P->DiskNo);
    PrepareInspectorCategory(C);
  } else if (auto* G = dynamic_cast<TST_LDMGroup*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Group Properties"), TopLevel);
    Row(C, "Group Id", LDMGUIDText(G->GroupId));
    Row(C, "Group Name", Q(G->GroupName));
    PrepareInspectorCategory(C);
  } else if (auto* F = dynamic_cast<TST_NT4FTVolume*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("NT 4.0 Fault-tolerant volume ") + Display, TopLevel);
    Row(C, "Name", Q(F->LogicalName));
    Row(C, "File system", Q(F->Sys));
    Row(C, "Volume label", Q(F->Name));
    Row(C, "Size", Size(F->Size));
    Row(C, "Letter assigned", BoolToYesNo(F->LetterAssigned));
    Row(C, "Logical found", BoolToYesNo(F->LogicalFound));
    Row(C, "Volume type", NT4VolumeTypeText(F->VolumeType));
    Row(C, "Volume state", NT4VolumeStateText(F->VolumeState));
    Row(C, "Stripe size", N(F->StripeSz));
    Row(C, "Errors in structure", BoolToYesNo(!F->Good));
    PrepareInspectorCategory(C);
    for (Integer m = 0; m < F->GetMembersCount(); ++m) FillDeviceProperties(I, C, Drives, false, F->GetMembers(m));
  } else if (auto* M = dynamic_cast<TSL_NT4FTMember*>(Node)) {
    QTreeWidgetItem* C = Category(I, Parent, QStringLiteral("Member %1").arg(M->MemberIndex), TopLevel);
    Row(C, "Partition state", NT4MemberStateText(M->State));
    Row(C, "Partition start", N(M->Partition.Start));
    Row(C, "Partition size", N(M->Partition.Size));
    Row(C, "Disk MBR signature", Hex8(M->Partition.DiskSign));
    AssignedDisk(C, Drives, M->Partition.DiskAssigned, M->Partition.UserLink, M->Partition.DiskNo);
    PrepareInspectorCategory(C);
  }
}

void AddDeviceRows(QTreeWidget* Inspector, QTreeWidgetItem* Category, TDrives* Drives, bool TopLevel,
                   TStaticLeaf* Device) {
  FillDeviceProperties(Inspector, Category, Drives, TopLevel, Device);
}

TfmDiskProperties::TfmDiskProperties(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName(QStringLiteral("fmDiskProperties"));
  setWindowTitle(QStringLiteral("Device Properties"));
  setMinimumSize(368, 450);
  auto* Root = new QVBoxLayout(this);
  auto* Tabs = new QTabWidget(this);
  auto* Sheet = new QWidget(Tabs);
  Tabs->addTab(Sheet, QStringLiteral("Disk Properties"));
  auto* S = new QVBoxLayout(Sheet);
  auto* Top = new QHBoxLayout;
  Image = new QLabel(Sheet);
  Image->setFixedSize(47, 46);
  DescriptionLabel = new QLabel(Sheet);
  DescriptionLabel->setObjectName(QStringLiteral("DescriptionLabel"));
  QFont Bold = DescriptionLabel->font();
  Bold.setBold(true);
  DescriptionLabel->setFont(Bold);
  Top->addWidget(Image);
  Top->addWidget(DescriptionLabel, 1);
  S->addLayout(Top);
  auto* Bevel1 = new QFrame(Sheet);
  Bevel1->setFrameShape(QFrame::HLine);
  S->addWidget(Bevel1);
  JvInspector = new QTreeWidget(Sheet);
  JvInspector->setObjectName(QStringLiteral("JvInspector"));
  JvInspector->setColumnCount(2);
  JvInspector->setHeaderHidden(true);
  JvInspector->header()->resizeSection(0, 160);
  JvInspector->setIndentation(12);
  S->addWidget(JvInspector, 1);
  Root->addWidget(Tabs, 1);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch(1);
  OkButton = new QPushButton(QStringLiteral("Ok"), this);
  OkButton->setObjectName(QStringLiteral("OkButton"));
  OkButton->setDefault(true);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  Buttons->addWidget(OkButton);
  Buttons->addWidget(CancelButton);
  Root->addLayout(Buttons);
  connect(OkButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  resize(368, 450);
}

void TfmDiskProperties::Fill(TDrives* Drives, int DeviceIndex) {
  Image->setPixmap(DevicePicture(DevicePictureKind(*Drives, DeviceIndex), 44));
  TStaticLeaf* Node = Drives->GetItem(DeviceIndex);
  switch (Drives->GetItemType(DeviceIndex)) {
    case INDEX_SIMPLE: DescriptionLabel->setText(QStringLiteral("Logical Partition")); break;
    case INDEX_USER: DescriptionLabel->setText(QStringLiteral("Virtual Volume")); break;
    case INDEX_LOST_VOLUME: DescriptionLabel->setText(QStringLiteral("Lost Partition")); break;
    default: DescriptionLabel->setText(Node ? QString::fromLatin1(Node->GetClassDescription()) : QString()); break;
  }
  JvInspector->clear();
  FillDeviceProperties(JvInspector, nullptr, Drives, true, Node);
  JvInspector->resizeColumnToContents(0);
}

void ShowDiskProperties(TDrives* Drives, int DeviceIndex, QWidget* Parent) {
  if (!Drives) return;
  auto* Dialog = new TfmDiskProperties(Parent);
  Dialog->Fill(Drives, DeviceIndex);
  OpenWindowModal(Dialog, {});
}

}  // namespace kw::drisket
