// Helpers of the HFS tree tests: the classes and the HFS descriptor registered once, the whole road of an
// image (device scan, partition analysis with the HFS adapter, the HFS files adapter) and the built tree as
// a map by path, with each file's forks read back through the found-file streams.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "engine/hfs/files/KWHFSFilesProcessing.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/session/KWEngine.h"
#include "tests/common/Text.h"
#include "tests/hfs/scan/HFSScanTestSupport.h"

namespace kwtest {

inline void RegisterHFSTreeClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterHFSScanClasses();
  if (!kw::GetStoredClassCode(kw::TPartitions::Class)) kw::RegisterKWPartitions();
  if (!kw::GetStoredClassCode(kw::TSL_File::Class)) kw::RegisterKWFiles();
  if (!kw::GetStoredClassCode(kw::TFiles::Class)) kw::RegisterKWFilesProcessing();
  if (!kw::GetStoredClassCode(kw::TEngine::Class)) kw::RegisterKWEngine();
  kw::RegisterKWHFSPartitions();
  kw::RegisterKWHFSFiles();
  kw::RegisterKWHFSAdapter();
}

struct THFSTreeFile {
  std::string Path;  // below the volume's root folder, "/" separated
  const kw::TSL_HFSFile* Node = nullptr;
  std::string Data, Resource;
};

// The road of one image: scan, analysis, every HFS partition of layer 1 chosen (or those Choose picks), the
// HFS files adapter.
class THFSTreeBuild {
public:
  explicit THFSTreeBuild(const fs::path& Image, kw::Cardinal BytesPerSector = 512,
                         std::function<bool(kw::TSR_HFSPartition&)> Choose = nullptr)
      : FImage(Image), FBytesPerSector(BytesPerSector) {
    RegisterHFSTreeClasses();
    FScan = ScanHFSImage(Image, BytesPerSector);
    FPartitions.SearchPartitions(FScan.R.get(), kw::TPartitionsOptions{}, nullptr, nullptr, {});
    if (auto* list = FPartitions.PartitionsList())
      for (kw::Integer i = 0; i < list->ChildrensCount(); ++i)
        if (auto* p = dynamic_cast<kw::TSR_HFSPartition*>(list->GetPartitions(i))) {
          FHFSPartitions.push_back(p);
          const bool take = Choose ? Choose(*p) : (p->GetLayer() & kw::LayerBit(kw::plLayer1)) != 0;
          if (take) p->SetSelected(true);
        }
    FDisk = std::make_unique<kw::TFileStream64>(Image.string(), kw::fmOpenRead | kw::fmShareDenyNone);
  }

  // Runs the files adapter; Progress sees every report.
  void Extract(const kw::TEngineProgress& Progress = nullptr) {
    kw::THFSFilesFSAdapter adapter(&FFiles);
    adapter.ExtractFiles(*FDisk, *FScan.R, FPartitions, Progress, FCancel);
  }

  // The files root's own build, which runs every registered files adapter; MaxRAW switches carved files on.
  void ExtractThroughFilesRoot(kw::Int64 MaxRAW) {
    FFiles.ExtractFiles_Streamed({1}, *FDisk, FScan.R.get(), &FPartitions, true, true, true, false, MaxRAW, {});
  }

  kw::TFiles& Files() { return FFiles; }
  kw::TScanResult& Scan() { return *FScan.R; }
  kw::TPartitions& Partitions() { return FPartitions; }
  const std::vector<kw::TSR_HFSPartition*>& HFSPartitions() const { return FHFSPartitions; }
  kw::TStream64& Disk() { return *FDisk; }
  bool& Cancel() { return FCancel; }

  std::vector<kw::TSR_HFSVolume*> Volumes() const {
    std::vector<kw::TSR_HFSVolume*> v;
    for (kw::Integer i = 0; i < FFiles.ChildrensCount(); ++i)
      if (auto* h = dynamic_cast<kw::TSR_HFSVolume*>(FFiles.Childrens(i))) v.push_back(h);
    return v;
  }

  // Every file below the volume's root folder by path; the folders by path in Folders.
  std::map<std::string, THFSTreeFile> Tree(kw::TSR_HFSVolume& Volume, std::vector<std::string>* Folders = nullptr,
                                           bool ReadBytes = true) {
    std::map<std::string, THFSTreeFile> out;
    if (Volume.RootFolder()) Walk(*Volume.RootFolder(), "", out, Folders, ReadBytes);
    return out;
  }

  std::string ReadStream(const kw::TSL_HFSFile& File, kw::Integer Index) {
    auto s = File.GetDataStream(Index, FDisk.get(), false, 0, 0, FBytesPerSector);
    const kw::Int64 size = File.GetDataStreamSize(Index);
    std::string bytes(size_t(std::max<kw::Int64>(size, 0)), '\0');
    const kw::Int64 got = size > 0 ? s->Read64(bytes.data(), size) : 0;
    bytes.resize(size_t(std::max<kw::Int64>(got, 0)));
    return bytes;
  }

private:
  void Walk(kw::TST_Folder& F, const std::string& Prefix, std::map<std::string, THFSTreeFile>& Out,
            std::vector<std::string>* Folders, bool ReadBytes) {
    // Breadth by an explicit list: the trees of these tests may be deep.
    std::vector<std::pair<kw::TST_Folder*, std::string>> todo{{&F, Prefix}};
    while (!todo.empty()) {
      auto [folder, prefix] = todo.back();
      todo.pop_back();
      for (kw::Integer i = 0; i < folder->ChildrensCount(); ++i) {
        if (auto* sub = dynamic_cast<kw::TST_Folder*>(folder->Childrens(i))) {
          const std::string p = prefix + Utf8(sub->GetName());
          if (Folders) Folders->push_back(p);
          todo.push_back({sub, p + "/"});
        } else if (auto* file = dynamic_cast<kw::TSL_HFSFile*>(folder->Childrens(i))) {
          THFSTreeFile t;
          t.Path = prefix + Utf8(file->GetName());
          t.Node = file;
          if (ReadBytes) {
            t.Data = ReadStream(*file, 0);
            if (file->GetStreamsCount() > 1) t.Resource = ReadStream(*file, 1);
          }
          Out[t.Path] = std::move(t);
        }
      }
    }
  }

  fs::path FImage;
  kw::Cardinal FBytesPerSector;
  THFSScan FScan;
  kw::TPartitions FPartitions;
  std::vector<kw::TSR_HFSPartition*> FHFSPartitions;
  kw::TFiles FFiles;
  std::unique_ptr<kw::TFileStream64> FDisk;
  bool FCancel = false;
};

// One regular file as fls -m lists it.
struct TFlsFile {
  std::string Path;
  uint64_t Inode = 0, Size = 0;
  int64_t ATime = 0, MTime = 0, CrTime = 0;
};

// The regular files of the volume at Offset, the file system's "$" files and the private folder left out.
inline std::vector<TFlsFile> FlsBody(const std::string& Image, uint64_t Offset = 0) {
  std::vector<TFlsFile> out;
  std::istringstream in(ShellOut("fls -r -p -m / -o " + std::to_string(Offset) + " " + Quote(Image)));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string part; std::getline(ls, part, '|');) f.push_back(part);
    if (f.size() < 11 || f[3].rfind("r/r", 0) != 0) continue;
    TFlsFile t;
    t.Path = f[1].substr(1);
    if (t.Path.empty() || t.Path[0] == '$' || t.Path.find("Private Data") != std::string::npos) continue;
    t.Inode = std::stoull(f[2]);
    t.Size = std::stoull(f[6]);
    t.ATime = std::stoll(f[7]);
    t.MTime = std::stoll(f[8]);
    t.CrTime = std::stoll(f[10]);
    out.push_back(t);
  }
  return out;
}

inline constexpr int64_t kHFSEpochToUnix = 2082844800;

}  // namespace kwtest
