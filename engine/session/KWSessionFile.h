// The session file: a whole recovery session (the engine tree with its device tree, scan result, partitions and
// files tree) with the job position it reached, the server session id and the name of the recovered device.
// The job writes it after every stage, patches its position and session id in place between saves, and reads
// it back to resume; the user interface reads its header to offer resuming.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/foundation/KWErrors.h"
#include "engine/session/KWEngine.h"

namespace kw {

// ---- Layout ----------------------------------------------------------------------------------------------
inline constexpr Integer SESSION_FILE_MAGIC_SIZE = 28;
inline constexpr char SESSION_FILE_MAGIC_V5[] = "Kestrelwyn Session File v5.0";
// Read only: no description after the session id.
inline constexpr char SESSION_FILE_MAGIC_V4[] = "Kestrelwyn Session File v4.0";
static_assert(sizeof(SESSION_FILE_MAGIC_V5) == SESSION_FILE_MAGIC_SIZE + 1);
static_assert(sizeof(SESSION_FILE_MAGIC_V4) == SESSION_FILE_MAGIC_SIZE + 1);
inline constexpr const char* SESSION_FILE_EXT = ".kwb";

#pragma pack(push, 1)
// The fixed start of every session file; v5.0 follows it with the description (int32 n, n 8-bit characters),
// then both versions with the compression flag byte and the tree.
struct TSessionFileHeader {
  char Magic[SESSION_FILE_MAGIC_SIZE];
  int32_t JobPosition;
  int32_t SessionId;
};
#pragma pack(pop)
static_assert(sizeof(TSessionFileHeader) == 36);
static_assert(offsetof(TSessionFileHeader, JobPosition) == 28);
static_assert(offsetof(TSessionFileHeader, SessionId) == 32);

// Flag byte values: 1 = the tree is one zlib stream; any other value = the tree is stored plainly.
inline constexpr Byte SESSION_TREE_DEFLATED = 1;
inline constexpr Byte SESSION_TREE_STORED = 0;
inline constexpr int SESSION_TREE_ZLIB_LEVEL = 1;

// Stored positions: 0 to 22 are job positions; 23 marks a session saved at the devices page after a RAID
// reconstruction or with user-built volumes.
inline constexpr Integer SESSION_POSITION_RAID = 23;
inline constexpr const char* SESSION_RAID_DESCRIPTION = "RAID Reconstruction";

// ---- Header and tree -------------------------------------------------------------------------------------
// 40029 for fewer than 28 bytes or an unknown magic; 40027 when a field after the magic cannot be read; else
// 0 (a v4.0 file gives an empty description).
[[nodiscard]] TErrorCode ReadSessionHeader(TStream& Stream, Integer& JobPosition, Integer& SessionId, std::string& Description);
// Always v5.0; 40026 on any error.
[[nodiscard]] TErrorCode WriteSessionHeader(TStream& Stream, Integer JobPosition, const std::string& Description,
                              Integer SessionId);
// The flag byte and the tree; 40027 (and no engine) when it cannot be read or its root is not an engine. A
// cancel given through Progress stops the read: Cancelled (when given) is set and the result is 40027.
[[nodiscard]] TErrorCode ReadSessionTree(TStream& Stream, std::unique_ptr<TEngine>& Engine, const TEngineProgress& Progress,
                           bool* Cancelled = nullptr);
// Flag 1 and the deflated tree (level 1); 40026 on any error. A cancel given through Progress stops the write,
// sets Cancelled (when given) and leaves a truncated stream.
[[nodiscard]] TErrorCode WriteSessionTree(TStream& Stream, const TEngine& Engine, const TEngineProgress& Progress,
                            bool* Cancelled = nullptr);
// Opens the file for reading and reads its header (what the pages show before resuming).
[[nodiscard]] TErrorCode ReadSessionFileHeader(const std::string& FileName, Integer& JobPosition, Integer& SessionId,
                                 std::string& Description);

// ---- Names -----------------------------------------------------------------------------------------------
// A name without a file part (empty, or ending in '/') is a folder: the file is folder + session id + ".kwb".
std::string SessionFileNameFor(const std::string& FileOrFolder, Integer SessionId);
// The temporary file of a save: "~" before the file name, in the same folder.
std::string SessionTempFileName(const std::string& SessionFile);

// ---- Saving ----------------------------------------------------------------------------------------------
// The position and description a header takes: 23 and "RAID Reconstruction" for the devices page (5) of a
// device tree with user-built volumes or with RAID reconstruction results, else as given.
void SessionHeaderFor(const TEngine& Engine, Integer Position, const std::string& Description,
                      Integer& StoredPosition, std::string& StoredDescription);

// ---- The saving's record ---------------------------------------------------------------------------------
// A session file may end with the record of its saving (bytes the job gives): after the tree, where a reader
// of the tree never looks, then their count (4 bytes) and SESSION_RECORD_MAGIC. The last one appended is read.
inline constexpr char SESSION_RECORD_MAGIC[] = "KWSAVREC";
// Appends Record to the session file and flushes it to the disk: false when it could not.
[[nodiscard]] bool AppendSessionRecord(const std::string& FileName, const std::string& Record);
// The last record of the session file; "" when it has none.
std::string ReadSessionRecord(const std::string& FileName);

struct TSessionSave {
  std::string FileName;
  std::string Record;  // the saving's record, written after the tree ("" for none)
  Integer Position = 0;  // the job position to store
  std::string Description;
  Integer SessionId = 0;
  // Reports with step 29 (EP_SAVING_STATE); a cancel set there stops the write.
  TEngineProgress Progress;
  // The job's cancel flag, asked once the file is written.
  std::function<bool()> IsCancelled;
  // The job's lock, held while the header is chosen and written.
  std::recursive_mutex* Lock = nullptr;
};
enum class TSessionSaveResult { Saved, Cancelled, Failed };
// Writes the whole session into the temporary file beside the session file, flushes it to the disk and
// renames it over the session file, then flushes the folder. A cancelled or failed save removes the temporary
// file and leaves the previous session file as it was. Cancelled counts as done for the job (it goes on as
// if saved); Failed makes it ask the user and try again.
TSessionSaveResult SaveSessionFile(const TEngine& Engine, const TSessionSave& Save);

// Patch the header in place when the file exists and carries a known magic; every error is ignored.
// The position goes through SessionHeaderFor (23 for the devices page of a RAID session).
void UpdateSessionPosition(const std::string& FileName, const TEngine& Engine, Integer Position);
void UpdateSessionId(const std::string& FileName, Integer SessionId);

// ---- Loading ---------------------------------------------------------------------------------------------
// What a stored position resumes at, and which trees the resumed session drops.
struct TSessionResume {
  Integer Position = 0;
  bool DropFiles = false;       // the files tree is detached (freed in the background)
  bool ClearPartitions = false;
  bool ClearScanResult = false;
};
// False for a position the job never stores (negative or above 23): such a file is invalid.
// ClientType 8 (the deleted-files edition) resumes a partitions or files-building session at the devices page.
bool ChooseSessionResume(Integer StoredPosition, bool HasLostVolumes, Integer ClientType, TSessionResume& Resume);

struct TSessionLoad {
  std::string FileName;
  Integer ClientType = 0;
  // Reports with step 30 (EP_LOADING_STATE); a cancel set there stops the read.
  TEngineProgress Progress;
  // The job's cancel flag, asked once the tree is read.
  std::function<bool()> IsCancelled;
  // Handed to the loaded engine's device tree.
  TOnReadSectorError OnDiskSectorReadError;
};
struct TSessionLoadResult {
  // 0; 40027 cannot load; 40029 invalid file (unknown magic, short file, or a stored position the job has no
  // step for); 40031 cancelled.
  TErrorCode ErrorCode = 0;
  // Set with 40029 for a bad stored position: the job reports the error and goes on as a new session (device
  // enumeration, then the devices page) instead of ending.
  bool StartAtDevicesPage = false;
  Integer StoredPosition = 0;
  // On success: the position to continue at once the devices are enumerated again.
  Integer ResumePosition = 0;
  Integer SessionId = 0;
  std::string Description;
  std::string Record;  // the saving's record the file ends with ("" for none)
  // On success: the loaded engine with the resume's trees already dropped and the read-error handler set.
  std::unique_ptr<TEngine> Engine;
  // The files tree the resume dropped, for the background freeing.
  std::unique_ptr<TFiles> DetachedFiles;
};
TSessionLoadResult LoadSessionFile(const TSessionLoad& Load);

}  // namespace kw
