// The page of the positions whose own pages come with the partitions, files and saving work: it names
// where the job stands, lists the volumes the analysis found (file system, first sector, sectors, rank)
// while the job waits there, and offers Back, which the job answers at every waiting position.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include <cstdint>
#include <string>
#include <vector>

#include "controls/QMAreaSelector.h"
#include "recovery-ui/UfrBaseFrame.h"

namespace kw {
class TKWClient;
class TEngine;
}  // namespace kw

namespace kw::drisket {

enum TResultsKind { rkPartitions, rkFiles, rkSaveTarget, rkSaving, rkDone, rkLostVolumes };

// One volume of the analysis: its file system, first sector and size in sectors of the scanned device.
struct TFoundVolume {
  std::string FileSystem;
  int64_t Start = 0;
  int64_t Sectors = 0;
  double Rank = 0;
};
std::vector<TFoundVolume> FoundVolumes(TEngine* Engine);

class TfrAnalysisResults : public TfrBaseFrame {
  Q_OBJECT

public:
  explicit TfrAnalysisResults(TResultsKind Kind, QWidget* Owner = nullptr);
  ~TfrAnalysisResults() override;

  TResultsKind Kind() const { return FKind; }
  void Init(TKWClient* Client);
  void EngineAvailable(int32_t JobPosition, TEngine* Engine) override;
  void EngineIsNotAvailable() override;
  void UpdateProgress(int32_t Step, const QString& Comment, int64_t Maximum, int64_t Position);
  void BackButtonClick();

  QLabel* TitleLabel;
  QLabel* HintLabel;
  QTreeWidget* VolumesList;
  TqmAreaSelector* ProgressBar;
  QPushButton* BackButton;

private:
  TResultsKind FKind;
  TKWClient* FClient = nullptr;
  bool FAvailable = false;
};

}  // namespace kw::drisket
