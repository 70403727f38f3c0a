/*
 * Builds one page that serves several positions of the recovery: the constructor creates the
 * title, hint, volume table, progress bar and Back button for any kind, then shows or hides the
 * table, bar and button to suit it. Back stays disabled until EngineAvailable arrives, which also
 * refills the table from what FoundVolumes reads out of the engine. EngineIsNotAvailable disables
 * Back again but leaves the rows. A click reaches the job through the client handed over by Init.
 */
#include "recovery-ui/UfrAnalysisResults.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QVBoxLayout>

#include "engine/jobs/KWClient.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {

struct TKindTexts {
  const char* Title;
  const char* Hint;
};

TKindTexts Texts(TResultsKind Kind) {
  switch (Kind) {
    case rkPartitions:
      return {"Analysis complete: volumes found on the device",
              "These are the volumes the analysis found, best first. Click Back to choose another device."};
    case rkFiles:
      return {"Files of the found volumes are ready",
              "The found files were built for the volumes below. Click Back to return to the volumes."};
    case rkLostVolumes:
      return {"Lost volumes found", "These are the lost volumes found on the device. Click Back to start again."};
    case rkSaveTarget: return {"Choose where to save the files", "Click Back to return to the files."};
    case rkSaving: return {"Saving files", "The files are being saved."};
    case rkDone: return {"Recovery finished", "Click Back to start a new recovery."};
  }
  // Reached only by a value outside the enumerators, each of which returns above; such a page gets
  // a blank title and hint.
  return {"", ""};
}

// P must not be null; FoundVolumes filters that. A FAT partition names its own variant, and a
// class that is neither FAT nor NTFS falls back to its class description.
QString FileSystemOf(TSR_Partition* P) {
  if (auto* F = dynamic_cast<TSR_FATPartition*>(P)) return QString::fromStdString(F->GetFileSystemStr());
  if (dynamic_cast<TSR_NTFSPartition*>(P)) return QStringLiteral("NTFS");
  return QString::fromLatin1(P->GetStaticClass().Description);
}

}  // namespace

// Keeps the order of the engine's list. A missing engine, partition object or list gives an empty
// result, so callers need no checks of their own.
std::vector<TFoundVolume> FoundVolumes(TEngine* Engine) {
  std::vector<TFoundVolume> R;
  if (!Engine || !Engine->Partitions()) return R;
  TSR_PartitionsList* List = Engine->Partitions()->PartitionsList();
  if (!List) return R;
  for (Integer i = 0; i < List->ChildrensCount(); ++i)
    if (TSR_Partition* P = List->GetPartitions(i))
      R.push_back({FileSystemOf(P).toStdString(), Int64(P->VolumeStart()), Int64(P->VolumeSize()), P->GetRank()});
  return R;
}

TfrAnalysisResults::TfrAnalysisResults(TResultsKind Kind, QWidget* Owner) : TfrBaseFrame(Owner), FKind(Kind) {
  // Fetched first because the local layout named Texts further down hides the function from there
  // on.
  const TKindTexts T = Texts(Kind);
  auto* Root = new QVBoxLayout(this);
  Root->setContentsMargins(12, 12, 12, 12);
  auto* Top = new QHBoxLayout;
  auto* Picture = new QLabel(this);
  Picture->setPixmap(DevicePicture(Kind == rkLostVolumes ? DISK_IMG_LOST : DISK_IMG_LOGICAL, 40));
  Top->addWidget(Picture);
  auto* Texts = new QVBoxLayout;
  TitleLabel = new QLabel(QString::fromLatin1(T.Title), this);
  TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
  QFont Bold = TitleLabel->font();
  Bold.setBold(true);
  TitleLabel->setFont(Bold);
  HintLabel = new QLabel(QString::fromLatin1(T.Hint), this);
  HintLabel->setObjectName(QStringLiteral("HintLabel"));
  HintLabel->setWordWrap(true);
  Texts->addWidget(TitleLabel);
  Texts->addWidget(HintLabel);
  Top->addLayout(Texts, 1);
  Root->addLayout(Top);
  VolumesList = new QTreeWidget(this);
  VolumesList->setObjectName(QStringLiteral("VolumesList"));
  VolumesList->setHeaderLabels({QStringLiteral("File system"), QStringLiteral("Start sector"),
                                QStringLiteral("Sectors"), QStringLiteral("Size"), QStringLiteral("Rank")});
  VolumesList->setRootIsDecorated(false);
  // The labels set above live in the tree's model and survive the change of header, while the
  // resize mode belongs to the header itself and so has to follow it.
  VolumesList->setHeader(new TKWListHeader(VolumesList));
  VolumesList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The table exists even on pages that hide it, so EngineAvailable can fill it without asking for
  // the kind.
  VolumesList->setVisible(Kind == rkPartitions || Kind == rkFiles || Kind == rkLostVolumes);
  Root->addWidget(VolumesList, 1);
  ProgressBar = new TqmAreaSelector(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setFixedHeight(23);
  ProgressBar->setVisible(Kind == rkSaving);
  Root->addWidget(ProgressBar);
  // A visible table takes the spare height; without it this stretch keeps the button at the
  // bottom.
  if (Kind != rkPartitions && Kind != rkFiles && Kind != rkLostVolumes) Root->addStretch(1);
  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  BackButton = new QPushButton(QStringLiteral("< Back"), this);
  BackButton->setObjectName(QStringLiteral("BackButton"));
  BackButton->setEnabled(false);
  BackButton->setVisible(Kind != rkSaving);
  connect(BackButton, &QPushButton::clicked, this, &TfrAnalysisResults::BackButtonClick);
  Buttons->addWidget(BackButton);
  Root->addLayout(Buttons);
}

TfrAnalysisResults::~TfrAnalysisResults() = default;

// The pointer is kept without ownership, so the client has to stay valid while Back can be
// clicked. Before this call a click does nothing.
void TfrAnalysisResults::Init(TKWClient* Client) { FClient = Client; }

void TfrAnalysisResults::EngineAvailable(int32_t, TEngine* Engine) {
  FAvailable = true;
  BackButton->setEnabled(true);
  // Engine availability can be announced repeatedly; clearing first keeps the rows from doubling.
  VolumesList->clear();
  const QLocale L;
  for (const TFoundVolume& V : FoundVolumes(Engine)) {
    // Passing the tree as parent appends the row and hands over its ownership, so clear() deletes
    // it.
    auto* Row = new QTreeWidgetItem(VolumesList);
    Row->setText(0, QString::fromStdString(V.FileSystem));
    Row->setText(1, L.toString(qlonglong(V.Start)));
    Row->setText(2, L.toString(qlonglong(V.Sectors)));
    // Sectors count as 512 bytes here: 2097152 of them give 1073741824 bytes.
    Row->setText(3, QString::fromStdString(FormatDriveSize(V.Sectors * 512)));
    Row->setText(4, QString::number(V.Rank, 'f', 0));
    for (int c = 1; c < 5; ++c) Row->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
  }
}

void TfrAnalysisResults::EngineIsNotAvailable() {
  FAvailable = false;
  BackButton->setEnabled(false);
}

void TfrAnalysisResults::UpdateProgress(int32_t, const QString&, int64_t Maximum, int64_t Position) {
  // A maximum of zero or less becomes 1, so the bar does not get an empty range.
  ProgressBar->SetMax(Maximum > 0 ? Maximum : 1);
  ProgressBar->SetAreaMax(Position);
}

void TfrAnalysisResults::BackButtonClick() {
  // The flag is tested here too, because this public method can be called without going through
  // the disabled button.
  if (FAvailable && FClient) FClient->GoBack();
}

}  // namespace kw::drisket
