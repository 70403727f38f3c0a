// Test support of the FAT tree builder: FAT images described by a table of folders and files (made by
// mkfs.fat and mtools, then partly deleted), the whole build from the device scan to the files tree, and a
// flat view of the tree by path with each file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/files/KWFilesFATProcessor.h"
#include "filesystems/FATTestSupport.h"
#include "tests/partitions/PartitionsTestSupport.h"

namespace kwtest {

using namespace kw;

// The bytes of a made-up file: distinct in every 256-byte block, so a misplaced cluster shows.
inline std::string FATTreeBytes(size_t Size, unsigned Seed) {
  std::string s(Size, '\0');
  for (size_t k = 0; k < Size; ++k)
    s[k] = char((k * 131 + Seed * 7919 + (k >> 8) * 17 + (k >> 16) * 101) & 255);
  return s;
}

// Overwritten: deleted, then its directory entry went to a later file.
enum class TFATTreeFate { Live, Deleted, Overwritten };

// A folder (Size -1), a shell command (Size -2, the command in Path) or a file of the image, in creation order.
struct TFATTreeEntry {
  std::string Path;
  long Size;
  unsigned Seed;
  TFATTreeFate Fate;
};

// The recipe of an image: mkfs.fat, Before, then every entry in order (the files' bytes made by one python run,
// with the generator of FATTreeBytes), then the deletions (mdel, mdeltree or any other command).
inline std::string FATTreeRecipe(const std::string& MkfsArgs, const std::string& SizeArg,
                                 const std::vector<TFATTreeEntry>& Entries, const std::vector<std::string>& Deletions,
                                 const std::string& Before = "") {
  std::ostringstream r;
  r << "python3 - <<'PY'\nfor i, n, s in [";
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].Size >= 0) r << "(" << i << "," << Entries[i].Size << "," << Entries[i].Seed << "),";
  r << "]:\n    open('g%d.bin' % i, 'wb').write(bytes(((k*131+s*7919+(k>>8)*17+(k>>16)*101)&255) for k in range(n)))\n"
    << "PY\ntruncate -s " << SizeArg << " \"$OUT\"\nmkfs.fat " << MkfsArgs << " \"$OUT\" >/dev/null\n" << Before;
  for (size_t i = 0; i < Entries.size(); ++i) {
    const auto& e = Entries[i];
    if (e.Size == -2)
      r << e.Path << "\n";
    else if (e.Size < 0)
      r << "mmd -i \"$OUT\" \"::/" << e.Path << "\"\n";
    else
      r << "mcopy -i \"$OUT\" g" << i << ".bin \"::/" << e.Path << "\"\n";
  }
  for (const auto& d : Deletions) r << d << "\n";
  return r.str();
}

// One file of the built tree.
struct TFATTreeFile {
  std::string Path;  // below the volume's root folder, "/" separated
  Int64 Size = 0;
  bool Deleted = false, Unknown = false;
  Word Flags = 0;
  std::string Bytes;
  const TSL_FATFile* Node = nullptr;
};

// The whole build over an image held in memory: the device scan, the partition analysis, every FAT partition
// of layer 1 chosen, and the FAT tree builder into a files root.
class TFATTreeBuild {
public:
  explicit TFATTreeBuild(std::vector<Byte> Image, bool XPDelCase = false) : FDisk(std::move(Image)) {
    FScan.Scan(Int64(FDisk.Data().size() / 512), 512, {1}, "image", 0xF8, false, FDisk, true, true, nullptr, {}, {}, 0,
               0xFFFFFFFF);
    FPartitions.SearchPartitions(&FScan, TPartitionsOptions{}, nullptr, nullptr, {});
    if (auto* List = FPartitions.PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TSR_FATPartition*>(List->GetPartitions(i)))
          if (F->GetLayer() & LayerBit(plLayer1)) F->SetSelected(true);
    bool abort = false;
    TFATProcessor P;
    P.ProcessFATPartitions(&FFiles, FDisk, &FScan, &FPartitions, XPDelCase, false, true, true, 0, {}, abort);
  }

  TFiles& Files() { return FFiles; }
  std::vector<TSR_FATVolume*> Volumes() const {
    std::vector<TSR_FATVolume*> v;
    for (Integer i = 0; i < FFiles.ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TSR_FATVolume*>(FFiles.Childrens(i))) v.push_back(F);
    return v;
  }

  // Every file below the volume's root folder by path; the folders by path in Folders.
  std::map<std::string, TFATTreeFile> Tree(TSR_FATVolume& Volume, std::vector<std::string>* Folders = nullptr) {
    std::map<std::string, TFATTreeFile> out;
    if (Volume.RootFolder()) Walk(*Volume.RootFolder(), "", out, Folders);
    return out;
  }

private:
  void Walk(TST_Folder& F, const std::string& Prefix, std::map<std::string, TFATTreeFile>& Out,
            std::vector<std::string>* Folders) {
    for (Integer i = 0; i < F.ChildrensCount(); ++i) {
      if (auto* Sub = dynamic_cast<TST_Folder*>(F.Childrens(i))) {
        const std::string p = Prefix + Utf8(Sub->GetName());
        if (Folders) Folders->push_back(p);
        Walk(*Sub, p + "/", Out, Folders);
      } else if (auto* File = dynamic_cast<TSL_FATFile*>(F.Childrens(i))) {
        TFATTreeFile t;
        t.Path = Prefix + Utf8(File->GetName());
        t.Size = File->GetFileSize();
        t.Deleted = File->GetDeleted();
        t.Unknown = File->GetUnknown();
        t.Flags = File->FATFlags();
        t.Node = File;
        auto s = File->GetDataStream(0, &FDisk, false, 0, 0, 512);
        t.Bytes.resize(size_t(t.Size));
        const Int64 got = t.Size ? s->Read64(t.Bytes.data(), t.Size) : 0;
        t.Bytes.resize(size_t(std::max<Int64>(got, 0)));
        Out[t.Path] = std::move(t);
      }
    }
  }

  TMemoryStream FDisk;
  TScanResult FScan;
  TPartitions FPartitions;
  TFiles FFiles;
};

// Deleted files as fls -r -d -p lists them: path (a deleted short name's first letter shown as "x", as the
// builder names it) and inode; folders and the orphan-files folder left out.
inline std::map<std::string, std::string> FlsDeletedFiles(const std::string& Image) {
  std::map<std::string, std::string> out;
  std::istringstream in(ToolOut("fls -r -d -p " + Quote(Image)));
  for (std::string line; std::getline(in, line);) {
    // "r/r * 1234:\tpath"
    if (line.rfind("r/r * ", 0) != 0) continue;
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string inode = line.substr(6, colon - 6), path = line.substr(colon + 2);
    if (path.rfind("$", 0) == 0) continue;
    for (size_t at = 0; at < path.size();) {
      if (path[at] == '_') path[at] = 'x';
      const size_t slash = path.find('/', at);
      at = slash == std::string::npos ? path.size() : slash + 1;
    }
    out[path] = inode;
  }
  return out;
}

}  // namespace kwtest
