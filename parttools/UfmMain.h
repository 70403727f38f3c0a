// The tools module's main form: a one-window wizard whose pages lie on top of each other, exactly one
// shown. Back and Continue of every page call the form, which hides all pages and shows the next one.
#pragma once

#include <QStackedLayout>

#include <cstdint>
#include <string>

#include "parttools/UdmDesign.h"
#include "parttools/UfrBackupLocation.h"
#include "parttools/UfrBasicPage.h"
#include "parttools/UfrDriveSelection.h"
#include "parttools/UfrFatPages.h"
#include "parttools/UfrMbrPages.h"
#include "parttools/UfrMftPages.h"
#include "parttools/UfrUndoUndoPages.h"
#include "parttools/UdmUndManager.h"
#include "modulebase/KWWorkerBridge.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::morrowcap {

class TfmMain : public kw::TfmBaseForm {
  Q_OBJECT
 public:
  // Binds the partition access library; throws when it cannot, so the module's start fails.
  explicit TfmMain(QWidget* Parent = nullptr);
  ~TfmMain() override;

  // The image lists and button faces the pages' buttons wear; made before the pages.
  kw::TdmDesign* dmDesign = nullptr;

  // The pages (object names are the field names).
  TBasicPage* oRecoveryToolSelection = nullptr;
  TUfrDriveSelection* oMbrDriveSelection = nullptr;
  TUfrMbrRecoveryToolStep2* oMbrBootBlockSelection = nullptr;
  TUfrBackupLocation* oMbrUndoFileSelection = nullptr;
  TUfrMbrScan* oMbrScan = nullptr;
  TUfrMbrWrite* oMbrBootRecordUpdate = nullptr;
  TBasicPage* oFatToolSelection = nullptr;
  TUfrDriveSelection* oFatToolDriveSelection = nullptr;
  TUfrFatToolPartitionSelection* oFatToolPartitionSelection = nullptr;
  TUfrBackupLocation* oFatToolUndoPosSelection = nullptr;
  TUfrFatBootRecovery* oFatToolBootRecovery = nullptr;
  TUfrFatBootWrite* oFatToolBootWrite = nullptr;
  TBasicPage* oNtfsToolSelection = nullptr;
  TUfrBackupLocation* oUndoUndoPositionSelection = nullptr;
  TUndoUndoFileSelection* oUndoUndoFileSelection = nullptr;
  TUfrDriveSelection* oUndoUndoDriveSelection = nullptr;
  TUndoUndoDone* oUndoUndoDone = nullptr;
  // The NTFS repair chain and the partition-table tool's drive page: laid out and filled, reached by no page.
  TUfrDriveSelection* oPartitionDriveSelection = nullptr;
  TUfrDriveSelection* oMftDriveSelection = nullptr;
  TUfrMftPartitionSelection2* oMftPartitionSelection = nullptr;
  TUfrBackupLocation* oMftUndoFileSelection = nullptr;
  TUfrMftScan* oMftPartitionScan = nullptr;

  // The page shown now, and the way to another (the unwired chains are entered only this way).
  QWidget* CurrentPage() const { return FPages->currentWidget(); }
  void ShowPage(QWidget* Page);

  // The server-link managers: the one made with the form, and the reduced twin made on job position 1 and
  // on close. The wizard never needs the server.
  TdmUndManager* UndManager() const { return FUndManager.get(); }
  TdmRecoveryManager* RecoveryManager() const { return FRecoveryManager.get(); }
  void OnPluginConnected(const TConnectionProperties* Properties) override;
  void OnUserWantToConnect() override;
  bool DontGoToBeginning = false;

  // Wizard state.
  int32_t iBackupType = 0;
  std::string oBackupAddress, oUserName, oUserPasswd;
  uint32_t iOsId = 0, iBootId = 0, iWriteType = 0;
  std::string oBackupFileName;
  uint32_t iCompilationType = 0, iFunctionalityId = 0;
  uint32_t iFatOperationType = 0;

 signals:
  // The manager's job position, queued to the form.
  void jobPositionChanged(uint8_t Position);

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

 private:
  void BuildToolSelection();
  void BuildMftChain();
  void BuildMbrChain();
  void BuildUndoChain();
  void BuildFatChain();
  void FatWrite();
  void MbrWrite();
  void StartMbrWrite(int32_t Drive);
  void ApplyUndo(uint32_t DriveItemId);

  void JobPositionChanged(uint8_t Position);
  void MakeRecoveryManager();

  QStackedLayout* FPages = nullptr;
  // The managers' way to the window: their events are queued, a worker waits on it, never the window.
  std::unique_ptr<drisket::TKWWorkerBridge> FBridge;
  std::unique_ptr<IUndHost> FHost;
  std::unique_ptr<TdmUndManager> FUndManager;
  std::unique_ptr<TdmRecoveryManager> FRecoveryManager;
  bool FClosed = false;
  // Why the boot-code template could not be made, told when the boot-block page has no system to offer.
  std::string FBootCodeMissing;
  // The close question was answered Yes: the next close goes through.
  bool FCloseConfirmed = false;
  uint32_t g_iUndoFileId = 0;
  uint32_t g_iFatDriveId = 0;
  std::string g_iUndoFileIdentLine, g_iDriveIdentificationLine;
  uint32_t g_iDriveId = 0, g_iPartitionId = 0, g_iPartitionOffset = 0, g_iPartitionLength = 0;
};

// Makes TfmMain the class both exports of the module dispatch through.
void RegisterMorrowcapMain();

}  // namespace kw::morrowcap
