// The save log the server answers a To Save List with: every selected file saved, except those an earlier
// run saved when the client asks to skip them. Names are the client's to make safe at its target: none is
// left out for its name, so that the counts of a saving cover every selected file. What the
// server keeps between connections and restarts: each files tree's last list and the files saved from it,
// on disk under a folder of its own.
#pragma once

#include <filesystem>
#include <functional>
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
  // Folder empty: nothing is kept on disk. Lists an earlier run kept there past their time or bound go, and
  // so do its unfinished writes; Log hears of what is set aside.
  explicit TSavingState(std::filesystem::path Folder = {}, std::function<void(const std::string&)> Log = {});
  // Items, read from List (the list's bytes as the client sent them), which is kept in the folder too, so
  // that a saving resumed after a restart finds it.
  void PutList(const TGUID& Id, std::vector<TToSaveListItem> Items, const std::vector<Byte>& List = {});
  void DropList(const TGUID& Id);
  // The plan for a saving of Id; false when no list of it came, in this run or one kept from an earlier one,
  // or when the files saved from it cannot be read just now.
  bool Plan(const TGUID& Id, bool SkipSaved, TSavePlan& Plan);
  // Kept in memory and appended to the folder's log, on disk when it returns; false when the log could not
  // take them (the log keeps its whole lines).
  bool MarkSaved(const TGUID& Id, const std::vector<std::string>& Keys);
  size_t SavedCount(const TGUID& Id);

  // Lists kept at once; the oldest goes first.
  static constexpr size_t MAX_LISTS = 8;
  // Files trees known at once (their lists and saved files), lists included.
  static constexpr size_t MAX_ENTRIES = 64;
  // Lists kept on disk: the most recently used go on, each for a week after its last saving began.
  static constexpr size_t MAX_STORED_LISTS = 64;
  static constexpr int64_t STORED_LIST_KEEP_SECONDS = 7 * 86400;
  // The largest list kept on disk, as the client sent it.
  static constexpr size_t MAX_STORED_LIST_BYTES = 64u << 20;

private:
  struct TEntry {
    std::vector<TToSaveListItem> Items;
    bool HasList = false;
    std::set<std::string> Saved;
    bool Loaded = false;  // Saved holds the folder's log of them too
    uint64_t Used = 0;
  };
  TEntry& Entry(const TGUID& Id);
  std::filesystem::path SavedFile(const TGUID& Id) const;
  std::filesystem::path ListFile(const TGUID& Id) const;
  // The list an earlier run kept for Id into E (a damaged one is set aside); false when there is none.
  [[nodiscard]] bool LoadList(const TGUID& Id, TEntry& E);
  // Removes the kept lists past their time, then the least recently used past the bound.
  void PruneLists();
  void Log(const std::string& Line) const {
    if (FLog) FLog(Line);
  }
  std::mutex FLock;
  std::filesystem::path FFolder;
  std::function<void(const std::string&)> FLog;
  std::map<std::string, TEntry> FEntries;
  uint64_t FClock = 0;
};

}  // namespace kw::server
