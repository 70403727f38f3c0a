// The save log the server answers a To Save List with: every selected file saved, except those an earlier
// run saved when the client asks to skip them. Names are the client's to make safe at its target: none is
// left out for its name, so that the counts of a saving cover every selected file. What the
// server keeps between connections: each files tree's last list and the files saved from it, on disk
// under a folder of its own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/jobs/KWClientToSaveList.h"

namespace kw::server {

struct TSavePlan {
  std::vector<Byte> Commands;
  std::vector<Integer> FileOf;    // per command, the file it belongs to (an index into Keys), or -1
  std::vector<std::string> Keys;  // per selected file of the list, the key that finds it again
  Int64 BytesToSave = 0;
  Integer FilesToSave = 0;
};

// The commands for Items (a whole list); a file whose key is in Saved is skipped when SkipSaved.
TSavePlan PlanSaveLog(const std::vector<TToSaveListItem>& Items, const std::set<std::string>& Saved, bool SkipSaved);

// The braced upper-case text of a files tree id, the name the server files it under.
std::string FilesIdText(const TGUID& Id);

class TSavingState {
public:
  // Folder empty: nothing is kept on disk.
  explicit TSavingState(std::filesystem::path Folder = {});
  void PutList(const TGUID& Id, std::vector<TToSaveListItem> Items);
  void DropList(const TGUID& Id);
  // The plan for a saving of Id; false when no list of it came.
  bool Plan(const TGUID& Id, bool SkipSaved, TSavePlan& Plan);
  // Kept in memory and appended to the folder's log, on disk when it returns; false when the log could not
  // take them (the log keeps its whole lines).
  bool MarkSaved(const TGUID& Id, const std::vector<std::string>& Keys);
  size_t SavedCount(const TGUID& Id);

  // Lists kept at once; the oldest goes first.
  static constexpr size_t MAX_LISTS = 8;
  // Files trees known at once (their lists and saved files), lists included.
  static constexpr size_t MAX_ENTRIES = 64;

private:
  struct TEntry {
    std::vector<TToSaveListItem> Items;
    bool HasList = false;
    std::set<std::string> Saved;
    bool Loaded = false;
    uint64_t Used = 0;
  };
  TEntry& Entry(const TGUID& Id);
  std::filesystem::path SavedFile(const TGUID& Id) const;
  std::mutex FLock;
  std::filesystem::path FFolder;
  std::map<std::string, TEntry> FEntries;
  uint64_t FClock = 0;
};

}  // namespace kw::server
