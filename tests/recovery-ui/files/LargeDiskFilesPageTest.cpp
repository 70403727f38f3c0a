// The photos edition's files page for a bare disk of more than 2^32 sectors: pictures carved below, across and
// past sector 2^32 of a test disk whose holes cost nothing are all listed, each piece of the disk's carved files
// under a top folder of its own name, and the totals count every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/devices/KWFilesStreams.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "tests/carving/PhotoFiles.h"
#include "tests/recovery-ui/FilesPageTestSupport.h"
#include "tests/scan/LargeDiskTestSupport.h"

namespace largefilespage {

using namespace kw;
using namespace kw::drisket;

TEST(LargeDiskFilesPage, PhotosEditionListsEveryPictureOfABareDiskOver2To32Sectors) {
  KW_REQUIRE_TOOLS("convert", "cjpeg");
  // The engine's units as the module starts them, its checkers among them.
  const kwdrisket::TDrisketUnits units;
  const std::vector<Byte> pictures[] = {kwtest::PhotoFile(kwtest::JpegBaseline()),
                                        kwtest::PhotoFile(kwtest::JpegProgressive()),
                                        kwtest::PhotoFile(kwtest::JpegRestarts())};
  const TSector starts[] = {kwtest::kPast32 - 3000, kwtest::kPast32 - 40, kwtest::kPast32 + 5000};
  const TSector sectors = kwtest::kPast32 + 65536;
  kwtest::TPlantedDrives disk;
  disk.AddDisk(sectors);
  for (size_t i = 0; i < 3; ++i) disk.Plant(starts[i], pictures[i]);
  TDiskStream stream(&disk, 0);
  TEngine engine;
  engine.SetForceRAWRecovery(true);
  engine.ScanResult()->Scan(Int64(sectors), 512, disk.GetItemIdByIndex(0), "bare", 0xF8, false, stream, true, true,
                            {}, {}, {}, kwtest::kPast32 - 5000, kwtest::kPast32 + 8000);
  engine.SearchPartitions(nullptr, nullptr, {});
  engine.Files()->ExtractFiles_Streamed(disk.GetItemIdByIndex(0), stream, engine.ScanResult(), engine.Partitions(),
                                        true, true, true, false, 50000000, {});

  TfrFiles::SetSettingsFileName(kwdrisket::ScratchFolder("large-files-page").string() + "/drisket.ini");
  kwtest::TTestDispatcher dispatcher;
  std::unique_ptr<TKWClient> client = kwdrisket::EditionClient(dispatcher, 9);
  kwdrisket::TAnsweredFilesPage page;
  page.resize(1000, 600);
  page.Init(client.get());
  page.SetThumbnailsView(false);
  page.show();
  page.EngineAvailable(15, &engine);

  // The top folders: one per piece of the disk's carved files, each named apart.
  std::vector<std::string> tops;
  std::map<std::string, kwdrisket::TShownEntry> shown;
  for (int r = 0; r < page.FoldersModel()->rowCount(); ++r) {
    const QModelIndex top = page.FoldersModel()->index(r, 0);
    tops.push_back(top.data().toString().toStdString());
    TST_Folder* folder = nullptr;
    for (TSR_Volume* v : engine.Files()->Volumes())
      for (TST_Folder* root : {v->RootFolder(), v->RawRoot()})
        if (root && QString::fromStdU16String(root->GetName()).toStdString() == tops.back()) folder = root;
    ASSERT_NE(folder, nullptr) << tops.back();
    kwdrisket::WalkShown(page, folder, tops.back(), shown);
  }
  EXPECT_EQ(tops, (std::vector<std::string>{"Raw Files", "Raw Files 2"}));
  std::vector<int64_t> sizes;
  for (const auto& [path, entry] : shown)
    if (!entry.Folder) sizes.push_back(entry.Size);
  std::vector<int64_t> want;
  for (const auto& p : pictures) want.push_back(int64_t(p.size()));
  std::sort(sizes.begin(), sizes.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sizes, want);
  EXPECT_EQ(page.TotalLabel->text().toStdString(),
            "Total <b>" + FormatDriveSize(engine.Files()->GetFilteredFilesSize()) + "</b> in <b>3</b> files.");
  page.EngineIsNotAvailable();
}

}  // namespace largefilespage
