// Test peer of the saving: the server's obvious answer to a To Save List (enter every folder, save every file
// and every stream), run against a files saver, and the saved tree read back by path.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/jobs/KWFilesSaver.h"
#include "engine/scan/KWFilesProcessing.h"
#include "jobs/SaveListTestSupport.h"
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

}  // namespace kwtest
