// The two formats that carry saving between client and server: the To Save List (the selected part of the
// files tree, sent before saving, deflated) and the save log (small packed command and reply records).
#pragma once

#include <memory>
#include <string>
#include <zlib.h>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "engine/session/KWZLibStreams.h"

namespace kw {

class TFiles;
class TST_Folder;

inline constexpr char TO_SAVE_LIST_MAGIC[] = "Kestrelwyn To Save List v4.1";
inline constexpr Integer TO_SAVE_LIST_MAGIC_LENGTH = 28;
static_assert(sizeof(TO_SAVE_LIST_MAGIC) == TO_SAVE_LIST_MAGIC_LENGTH + 1);
// Names keep at most this many UTF-16 units.
inline constexpr Integer TO_SAVE_LIST_MAX_NAME = 512;
// The progress step of writing the list.
inline constexpr Integer EP_KW_PREPARING_TOSAVE_LIST_STEP = 36;

// Bytes 29 to 57 of the list, all little-endian.
#pragma pack(push, 1)
struct TToSaveListHeader {
  Byte BitmapOnly;
  TGUID FilesId;
  Int64 FilesSize;
  Cardinal FilesCount;
};
#pragma pack(pop)
static_assert(sizeof(TToSaveListHeader) == 29);

// The kinds of item records; the tag byte written for a kind differs from its value.
enum TToSaveListItemKind : Byte {
  sikFileNotSelected = 0,
  sikFolderNotSelected = 1,
  sikFolder = 2,
  sikFolderEnd = 3,
  sikFile = 4,
  sikFileStream = 5,
  sikFileEnd = 6,
  sikEOF = 7,
};
Byte ToSaveListItemTag(TToSaveListItemKind Kind);
// The kind of a tag byte; false for a byte that is no tag.
bool ToSaveListItemKindOfTag(Byte Tag, TToSaveListItemKind& Kind);

// An item as a reader of the list sees it.
struct TToSaveListItem {
  TToSaveListItemKind Kind = sikEOF;
  std::u16string Name;
  Int64 Size = 0;
};

// The compact encodings of names and sizes; a short write raises EStreamError "Write Error".
void WriteCompactName(TStream& Stream, const std::u16string& Name);
void WriteCompactSize(TStream& Stream, Int64 Size);

// Writes the To Save List of a files tree.
class TKWToSaveListWriter {
public:
  TKWToSaveListWriter() = default;
  ~TKWToSaveListWriter();
  TKWToSaveListWriter(const TKWToSaveListWriter&) = delete;
  TKWToSaveListWriter& operator=(const TKWToSaveListWriter&) = delete;

  // The whole list of the selected files of Files: 0, or the first error. A cancel from Progress
  // abandons the list without its end record and answers 0.
  [[nodiscard]] TErrorCode StoreList(TStream& Stream, TFiles& Files, const TEngineProgress& Progress, bool BitmapOnly);
  [[nodiscard]] TErrorCode StartList(TStream& Stream, bool BitmapOnly, Int64 FilesSize, Cardinal FilesCount, const TGUID& FilesId);
  [[nodiscard]] TErrorCode WriteItem(TToSaveListItemKind Kind, const std::u16string& Name = {}, Int64 Size = 0);
  [[nodiscard]] TErrorCode StoreFolder(TST_Folder& Folder, const TEngineProgress& Progress);
  [[nodiscard]] TErrorCode CloseList(bool WriteEOF);

  bool Canceled() const { return FCancel; }

private:
  TStream* FStream = nullptr;
  std::unique_ptr<TZCompressionStream> FZ;
  std::unique_ptr<TBufferedWriteStream> FBS;
  bool FSaveBitmapOnly = false;
  bool FListOpened = false;
  Int64 FMax = 0;
  Int64 FCur = 0;
  bool FCancel = false;
};

// One save-log record: a command of the server or the client's reply to it.
#pragma pack(push, 1)
struct TSaveLogRecord {
  Byte Command;
  Byte Result;
  Int64 ServerValue;
  Int64 SavedSize;
};
#pragma pack(pop)
static_assert(sizeof(TSaveLogRecord) == 18);

inline constexpr Integer SAVE_LOG_RECORD_MAX_PACKED = 18;
// The packed form of Record into Out (at least 18 bytes); answers its length, 2 to 18.
Integer PackSaveLogRecord(const TSaveLogRecord& Record, Byte* Out);

// Writes packed records through a buffer over a stream.
class TSaveLogWriter {
public:
  TSaveLogWriter() = default;
  ~TSaveLogWriter();
  TSaveLogWriter(const TSaveLogWriter&) = delete;
  TSaveLogWriter& operator=(const TSaveLogWriter&) = delete;

  // 40054 when a log is open; the stream is not owned.
  [[nodiscard]] TErrorCode CreateSaveLog(TStream& Stream);
  [[nodiscard]] bool WriteLogRecord(const TSaveLogRecord& Record);
  // True when the target took every buffered byte, and when no log is open.
  [[nodiscard]] bool FlushBuffers();
  void CloseSaveLog();

private:
  TStream* FFile = nullptr;
  std::unique_ptr<TBufferedWriteStream> FStream;
  bool FOwnStream = false;
};

class TSaveLogReader {
public:
  // Unpacks one record from the front of Buffer: the bytes used, 0 when more bytes are needed, -1 when
  // the record's byte counts are impossible. Record is cleared first.
  static Integer ReadLogRecordFromBuffer(const Byte* Buffer, Integer Count, TSaveLogRecord& Record);
};

}  // namespace kw
