// What the files page tests share: the engine's stages run on a disk image (scan, analysis, every found
// volume chosen, files tree built), an engine client of a chosen edition, the page on that engine, and a
// walk over the page's own models that lists every path it shows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/devices/KWRawDiskImages.h"
#include "engine/jobs/KWClient.h"
#include "engine/partitions/KWNeuralNet.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/files/UfrFiles.h"
#include "tests/common/TestDispatcher.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwdrisket {

// The files page with its message boxes answered by the test: Answer gets the kind (0 information,
// 1 error, 2 question) and the text, and says Yes or No.
class TAnsweredFilesPage : public kw::drisket::TfrFiles {
public:
  std::function<bool(int Kind, const QString& Text)> Answer = [](int, const QString&) { return true; };

protected:
  void Message(int Kind, const QString& Text, std::function<void()> Yes) override {
    if (Answer(Kind, Text) && Kind == 2 && Yes) Yes();
  }
};

// The engine after the job's stages up to the files position, on Image (scanned with those file-system
// adapters too). Quick: the image is one volume, described by its quick scan as the volume editions do.
inline std::unique_ptr<kw::TEngine> BuildFilesTree(const std::string& Image, const kw::TFSAdaptersList& Adapters = {},
                                                   bool Quick = false) {
  using namespace kw;
  auto E = std::make_unique<TEngine>();
  TEnumOptions O;
  O.DiscoverDrives = false;
  E->SetEnumOptions(O);
  E->Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Image), false);
  E->EnumerateDrives({});
  bool Cancel = false;
  if (Quick) {
    if (E->QuickScanDrive(E->Drives()->GetItemIdByIndex(0), {}, {}, Cancel, {}, Adapters) != qsdrOk) return nullptr;
  } else if (!E->ScanDrive(E->Drives()->GetItemIdByIndex(0), {}, Cancel, {}, Adapters)) {
    return nullptr;
  }
  TMemoryStream Physical(std::vector<Byte>(PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()));
  TMemoryStream Logical(std::vector<Byte>(LOGICAL_NNF.begin(), LOGICAL_NNF.end()));
  E->SearchPartitions(&Physical, &Logical, {});
  if (auto* List = E->Partitions()->PartitionsList())
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
  if (!E->ProcessPartitions({}, Cancel)) return nullptr;
  return E;
}

// A client of the edition with that module id; it runs no job.
inline std::unique_ptr<kw::TKWClient> EditionClient(kwtest::TTestDispatcher& D, int ModuleId) {
  switch (ModuleId) {
    case 8: return std::make_unique<kw::TKWWrenfall>(D);
    case 9: return std::make_unique<kw::TKWGlimmerset>(D);
    case 12: return std::make_unique<kw::TKWOrchardine>(D);
    default: return std::make_unique<kw::TKWClient>(D);
  }
}

// One entry the page shows: "/" separated path below its top-level folder, with its kind and deleted flag.
struct TShownEntry {
  bool Folder = false;
  bool Deleted = false;
  int64_t Size = 0;
};

// Every folder and file under the top-level folder Top, walked through the page: each folder is shown by
// navigating to it and its list rows are read from the list model.
inline void WalkShown(kw::drisket::TfrFiles& Page, kw::TST_Folder* Folder, const std::string& Prefix,
                      std::map<std::string, TShownEntry>& Out) {
  using namespace kw::drisket;
  Page.NavigateToFolder(Folder);
  EXPECT_EQ(Page.CurrentFolder(), Folder) << Prefix;
  std::vector<std::pair<kw::TStaticLeaf*, std::string>> Sub;
  const auto& Rows = Page.FilesModel()->Rows();
  for (int r = 0; r < int(Rows.size()); ++r) {
    const std::string Name = Page.FilesModel()->index(r, 0).data().toString().toStdString();
    const std::string Path = Prefix.empty() ? Name : Prefix + "/" + Name;
    TShownEntry E;
    if (auto* D = AsFolder(Rows[size_t(r)].Item)) {
      E.Folder = true;
      E.Deleted = D->GetDeleted();
      Sub.push_back({D, Path});
    } else if (auto* F = AsFile(Rows[size_t(r)].Item)) {
      E.Deleted = F->GetDeleted();
      E.Size = F->GetFileSize();
    }
    Out[Path] = E;
  }
  for (auto& [D, Path] : Sub) WalkShown(Page, static_cast<kw::TST_Folder*>(D), Path, Out);
}

}  // namespace kwdrisket
