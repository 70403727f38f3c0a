// Test peer of the saving: the server's obvious answer to a To Save List (enter every folder, save every file
// and every stream), run against a files saver, and the saved tree read back by path.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/jobs/KWFilesSaver.h"
#include "files/FATTreeTestSupport.h"
#include "files/NTFSTreeTestSupport.h"
#include "engine/files/KWFilesProcessing.h"
#include "jobs/SaveListTestSupport.h"
#include "tests/jobs/DMGTestSupport.h"
#include "tests/common/Files.h"

namespace kwtest {

using namespace kw;

// The save-log commands that enter every folder and save every stream of every selected file.
inline std::vector<Byte> ObviousSaveLog(const std::vector<TToSaveListItem>& Items) {
  std::vector<Byte> out;
  for (const auto& it : Items) switch (it.Kind) {
      case sikFileNotSelected: out.push_back(slcSkipFile); break;
      case sikFolderNotSelected: out.push_back(slcSkipFolder); break;
      case sikFolder: out.push_back(slcEnterFolder); break;
      case sikFolderEnd: out.push_back(slcLeaveFolder); break;
      case sikFile: out.push_back(slcBeginFile); break;
      case sikFileStream: out.push_back(slcSaveStream); break;
      case sikFileEnd: out.push_back(slcEndFile); break;
      case sikEOF: out.push_back(slcEndOfSaving); break;
    }
  return out;
}

// The To Save List of the selected files, decoded as the server reads it.
inline std::vector<TToSaveListItem> ToSaveItems(TFiles& Files) {
  TMemoryStream m;
  TKWToSaveListWriter w;
  if (w.StoreList(m, Files, nullptr, false) != 0) throw std::runtime_error("the list could not be written");
  return DecodeToSaveList(m.Data(), false).Items;
}

struct TSaveRun {
  std::vector<TSaveLogRecord> Replies;
  TErrorCode Error = 0;  // the code that ended the run, 0 when command 9 ended it
};

// Runs the commands as the job's loop does: every command answered, a failure that is not a cancel ends it.
inline TSaveRun RunSaveLog(TFilesSaver& Saver, const std::vector<Byte>& Commands, const bool* Cancel = nullptr) {
  TSaveRun r;
  Int64 serial = 0;
  for (Byte c : Commands) {
    TSaveLogRecord rec{};
    const TErrorCode e = Saver.PerformCommand(c, rec, ++serial);
    r.Replies.push_back(rec);
    if (e != 0 && !(Cancel && *Cancel)) {
      r.Error = e;
      break;
    }
    if (c == slcEndOfSaving || (Cancel && *Cancel)) break;
  }
  return r;
}

// Every regular file below Root by relative path, with its bytes; folders by path in Folders.
inline std::map<std::string, std::string> SavedTree(const std::filesystem::path& Root,
                                                    std::vector<std::string>* Folders = nullptr) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(Root); it != std::filesystem::end(it); ++it) {
    if (it->is_symlink()) continue;
    const std::string rel = it->path().lexically_relative(Root).string();
    if (it->is_directory()) {
      if (Folders) Folders->push_back(rel);
    } else if (it->is_regular_file()) {
      const auto b = ReadFile(it->path());
      out[rel] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

// fls -r -p -o 64 of an image: path -> inode, metadata files left out.
inline std::map<std::string, std::string> DmgFiles(const std::filesystem::path& Image) {
  return dmgtest::FlsFileInodes(ToolOut("fls -r -p -o 64 " + Quote(Image.string())));
}

inline std::string Icat(const std::filesystem::path& Image, const std::string& Inode) {
  return ToolOut("icat -o 64 " + Quote(Image.string()) + " " + Inode);
}

// ---- The FAT image of the saving tests: folders, live and deleted files of 0 to 200,000 bytes -------------------
using F = TFATTreeFate;
inline const std::vector<TFATTreeEntry> kSaverTree = {
    {"Docs", -1, 0, F::Live},
    {"Docs/report.doc", 12000, 1, F::Live},
    {"Docs/big.bin", 200000, 2, F::Live},
    {"Docs/block.bin", 65536, 3, F::Live},
    {"Docs/block1.bin", 65537, 4, F::Live},
    {"Docs/Sub", -1, 0, F::Live},
    {"Docs/Sub/deep.txt", 700, 5, F::Live},
    {"Docs/gone doc.txt", 5000, 6, F::Deleted},
    {"readme.txt", 100, 7, F::Live},
    {"empty.bin", 0, 8, F::Live},
    {"gone.bin", 30000, 9, F::Deleted},
    {"later.bin", 150000, 10, F::Live},
};

inline std::string SaverImage() {
  return Fixture("saver-fat", FATTreeRecipe("-F 16 -n SAVER", "32M", kSaverTree,
                                            {"mdel -i \"$OUT\" \"::/Docs/gone doc.txt\"",
                                             "mdel -i \"$OUT\" \"::/gone.bin\""}));
}

// The entry a file of the built tree stands for: the same path, or for a deleted file the same path but for the
// first letter of its name, which the deletion took.
inline const TFATTreeEntry* EntryOf(const TFATTreeFile& File) {
  for (const auto& e : kSaverTree) {
    if (e.Size < 0) continue;
    if (e.Path == File.Path) return &e;
    const size_t slash = e.Path.rfind('/');
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    if (File.Deleted && e.Fate == F::Deleted && e.Path.size() == File.Path.size() &&
        e.Path.compare(0, at, File.Path, 0, at) == 0 && e.Path.compare(at + 1, std::string::npos, File.Path, at + 1) == 0)
      return &e;
  }
  return nullptr;
}

// A FAT build with every file below the root folder selected; the image read through a read-only stream.
struct TSaverBuild {
  std::string Image = SaverImage();
  TFATTreeBuild B{ReadImage(Image)};
  ntfstree::TTreeImageStream Disk{Image};
  TSR_FATVolume* V = nullptr;
  std::map<std::string, TFATTreeFile> Tree;
  std::string Root;  // the root folder's name as saved

  TSaverBuild() {
    if (B.Volumes().size() != 1) return;
    V = B.Volumes()[0];
    Tree = B.Tree(*V);
    for (auto& [p, f] : Tree) const_cast<TSL_FATFile*>(f.Node)->SetSelected(true);
    Root = KeptHostName(V->RootFolder()->GetName());
  }
  TSL_FATFile* Node(const std::string& Path) { return const_cast<TSL_FATFile*>(Tree.at(Path).Node); }
};

struct TSaveTo {
  TSavingInfo Info;  // before the saver, whose end (an image cut off is named then) still counts into it
  TFilesSaver Saver;
  bool Cancel = false;
  std::vector<std::string> Questions;
  TSaveTo() {
    Saver.SetCanceled(&Cancel);
    Saver.SetResolveDupNames(true);
  }
};

// Stands in for syncfs(2) of a folder target (TFilesSaver::SetSyncFs): each sync waits until the test lets it
// through (or two minutes passed, so that a test gone wrong fails instead of hanging), and the ones numbered in
// Failing (from 1) fail with EIO, the others are real.
struct TGatedSyncs {
  std::mutex Lock;
  std::condition_variable Changed;
  int Started = 0, Returned = 0, Let = 1 << 30;
  std::set<int> Failing;

  int Sync(int Fd) {
    std::unique_lock<std::mutex> L(Lock);
    const int N = ++Started;
    Changed.notify_all();
    Changed.wait_for(L, std::chrono::seconds(120), [&] { return Let >= N; });
    int R = -1;
    if (Failing.count(N)) errno = EIO;
    else R = ::syncfs(Fd);
    const int Error = errno;
    ++Returned;
    Changed.notify_all();
    errno = Error;
    return R;
  }
  void LetThrough(int N) {
    std::lock_guard<std::mutex> L(Lock);
    Let = N;
    Changed.notify_all();
  }
  bool WaitStarted(int N) { return WaitFor(Started, N); }
  bool WaitReturned(int N) { return WaitFor(Returned, N); }

private:
  bool WaitFor(const int& Count, int N) {
    std::unique_lock<std::mutex> L(Lock);
    return Changed.wait_for(L, std::chrono::seconds(120), [&] { return Count >= N; });
  }
};

// The saved path of every stream record of a list, by record index (folder names cleaned as the saver does).
inline std::map<size_t, std::string> StreamPaths(const std::vector<TToSaveListItem>& Items) {
  std::map<size_t, std::string> out;
  std::vector<std::string> path;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (Items[i].Kind == sikFolder) path.push_back(KeptHostName(Items[i].Name));
    if (Items[i].Kind == sikFolderEnd) path.pop_back();
    if (Items[i].Kind == sikFileStream) {
      std::string p;
      for (const auto& c : path) p += c + "/";
      out[i] = p + KeptHostName(Items[i].Name);
    }
  }
  return out;
}

}  // namespace kwtest
