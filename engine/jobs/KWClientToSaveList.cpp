/*
 * Writes two compact binary formats: the list of files selected for saving, and the records of the
 * save log, which it can also read back. StoreList walks the volumes' folders and turns each item
 * into a one-byte tag, followed by a name and size where needed. The tags go through a buffer into
 * a zlib stream behind an uncompressed 59-byte head. StartList, WriteItem and CloseList share the
 * open list's state and must run in that order. Log records are packed singly, and the reader can
 * tell a record that is still incomplete from a broken one.
 */
#include "engine/jobs/KWClientToSaveList.h"

#include <algorithm>
#include <cstring>

#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

namespace {

// Writes the low Count bytes, lowest first, whatever the byte order of the machine.
void PutLE(Byte* P, UInt64 Value, int Count) {
  for (int i = 0; i < Count; ++i) P[i] = Byte(Value >> (8 * i));
}

// Bytes up to and including the highest non-zero one; 0 for the value 0.
int SignificantBytes(UInt64 Value) {
  int n = 0;
  while (Value) {
    ++n;
    Value >>= 8;
  }
  return n;
}

}  // namespace

Byte ToSaveListItemTag(TToSaveListItemKind Kind) {
  // This table and the one in ToSaveListItemKindOfTag are inverses and must be changed together.
  // The mask keeps the index within the eight entries.
  static constexpr Byte Tags[8] = {5, 6, 3, 4, 1, 0, 2, 7};
  return Tags[Kind & 7];
}

bool ToSaveListItemKindOfTag(Byte Tag, TToSaveListItemKind& Kind) {
  static constexpr TToSaveListItemKind Kinds[8] = {sikFileStream, sikFile,      sikFileEnd,           sikFolder,
                                                   sikFolderEnd,  sikFileNotSelected, sikFolderNotSelected, sikEOF};
  if (Tag > 7) return false;
  Kind = Kinds[Tag];
  return true;
}

// The sign of the 16-bit length tells the width: positive for one byte per character, negative for
// two. "ab" becomes 02 00 61 62, and the single character U+044F becomes FF FF 4F 04. An empty
// name is just two zero bytes. Names are cut at TO_SAVE_LIST_MAX_NAME, and only the part kept
// decides the width.
void WriteCompactName(TStream& Stream, const std::u16string& Name) {
  const size_t L = std::min<size_t>(Name.size(), TO_SAVE_LIST_MAX_NAME);
  const bool Narrow = std::all_of(Name.begin(), Name.begin() + L, [](char16_t c) { return c < 256; });
  std::string out;
  out.resize(2 + L * (Narrow ? 1 : 2));
  Byte* p = reinterpret_cast<Byte*>(out.data());
  PutLE(p, UInt64(Word(Narrow ? int16_t(L) : int16_t(-int16_t(L)))), 2);
  for (size_t i = 0; i < L; ++i) {
    if (Narrow)
      p[2 + i] = Byte(Name[i]);
    else
      PutLE(p + 2 + 2 * i, Name[i], 2);
  }
  Stream.WriteBuffer(out.data(), Int64(out.size()));
}

void WriteCompactSize(TStream& Stream, Int64 Size) {
  // The smallest count of low bytes whose last byte has its top bit clear; a negative value takes all 8.
  const UInt64 v = UInt64(Size);
  int n = 8;
  if (Size >= 0) {
    n = SignificantBytes(v);
    // The extra zero byte keeps a positive size from looking negative. 127 is written as 01 7F,
    // but 128 as 02 80 00, and 0 as the single byte 00. The count cannot pass 8, since the top bit
    // of a non-negative Int64 is clear.
    if (n > 0 && ((v >> (8 * n - 1)) & 1)) ++n;
  }
  Byte buf[9];
  buf[0] = Byte(n);
  PutLE(buf + 1, v, n);
  Stream.WriteBuffer(buf, n + 1);
}

// ---- To Save List writer ------------------------------------------------------------------------------------

// An abandoned list: nothing of it is wanted, so nothing of its end can fail.
TKWToSaveListWriter::~TKWToSaveListWriter() { (void)CloseList(false); }

// A cancel also returns 0, so the result alone does not prove that a list is complete. The maximum
// is one more than the file count, the last step being the closing: with 10 files the files report
// up to 10 and the finished list 11.
TErrorCode TKWToSaveListWriter::StoreList(TStream& Stream, TFiles& Files, const TEngineProgress& Progress,
                                          bool BitmapOnly) {
  FCancel = false;
  if (Progress) {
    FMax = Int64(Files.GetCFilesCount()) + 1;
    FCur = 0;
    Progress(EP_KW_PREPARING_TOSAVE_LIST_STEP, FMax, 0, {}, FCancel);
    if (FCancel) return 0;
  }
  TErrorCode Result = StartList(Stream, BitmapOnly, Files.GetCFilesSize(), Files.GetCFilesCount(), Files.FilesId());
  if (Result != 0) return Result;
  for (TSR_Volume* Volume : Files.Volumes()) {
    for (Integer i = 0; i < Volume->ChildrensCount() && Result == 0 && !FCancel; ++i)
      if (auto* Folder = dynamic_cast<TST_Folder*>(Volume->Childrens(i))) Result = StoreFolder(*Folder, Progress);
    if (Result != 0 || FCancel) break;
  }
  // The end mark is written only for a complete list. Closing runs in either case to release the
  // streams, and an earlier error takes precedence over one from closing.
  const TErrorCode CloseResult = CloseList(Result == 0 && !FCancel);
  if (Result == 0) Result = CloseResult;
  if (Result == 0 && !FCancel && Progress) Progress(EP_KW_PREPARING_TOSAVE_LIST_STEP, FMax, FMax, {}, FCancel);
  return Result;
}

TErrorCode TKWToSaveListWriter::StartList(TStream& Stream, bool BitmapOnly, Int64 FilesSize, Cardinal FilesCount,
                                          const TGUID& FilesId) {
  (void)CloseList(false);  // abandoned, as above
  try {
    Byte head[TO_SAVE_LIST_MAGIC_LENGTH + 1 + sizeof(TToSaveListHeader) + 1];
    std::memcpy(head, TO_SAVE_LIST_MAGIC, TO_SAVE_LIST_MAGIC_LENGTH);
    Byte* h = head + TO_SAVE_LIST_MAGIC_LENGTH;
    // Offsets are counted from the end of the magic: the bitmap flag at 1, the files id at 2 to
    // 17, the size at 18, the count at 26. The assertion below catches a changed header size, but
    // not a moved field.
    h[0] = 1;
    h[1] = BitmapOnly ? 1 : 0;
    PutLE(h + 2, FilesId.D1, 4);
    PutLE(h + 6, FilesId.D2, 2);
    PutLE(h + 8, FilesId.D3, 2);
    std::memcpy(h + 10, FilesId.D4, 8);
    PutLE(h + 18, UInt64(FilesSize), 8);
    PutLE(h + 26, FilesCount, 4);
    h[30] = 1;
    static_assert(sizeof head == 59);
    if (Stream.Write(head, TO_SAVE_LIST_MAGIC_LENGTH) != TO_SAVE_LIST_MAGIC_LENGTH) return ERROR_STORING_TO_SAVE_LIST;
    Stream.WriteBuffer(head + TO_SAVE_LIST_MAGIC_LENGTH, sizeof head - TO_SAVE_LIST_MAGIC_LENGTH);
    FStream = &Stream;
    FZ = std::make_unique<TZCompressionStream>(Stream, 9);
    FBS = std::make_unique<TBufferedWriteStream>(*FZ);
    FSaveBitmapOnly = BitmapOnly;
    // Set last, so that an exception above leaves the list closed. The handler then frees the
    // buffer before the compressor it writes into.
    FListOpened = true;
  } catch (const Exception&) {
    FBS.reset();
    FZ.reset();
    return ERROR_STORING_TO_SAVE_LIST;
  }
  return 0;
}

TErrorCode TKWToSaveListWriter::WriteItem(TToSaveListItemKind Kind, const std::u16string& Name, Int64 Size) {
  if (!FListOpened) return ERROR_TO_SAVE_LIST_NOT_OPENED;
  try {
    const Byte Tag = ToSaveListItemTag(Kind);
    FBS->WriteBuffer(&Tag, 1);
    // In bitmap mode only the tags go out. A file item carries no name of its own; its name and
    // size come with its streams.
    if (!FSaveBitmapOnly) {
      if (Kind == sikFolder) WriteCompactName(*FBS, Name);
      if (Kind == sikFileStream) {
        WriteCompactName(*FBS, Name);
        WriteCompactSize(*FBS, Size);
      }
    }
  } catch (const Exception&) {
    return ERROR_STORING_TO_SAVE_LIST;
  }
  return 0;
}

// A folder with no files to save shrinks to one tag, and nothing below it is visited. Otherwise
// its children stand between sikFolder and sikFolderEnd: one selected file with one stream gives
// sikFolder, sikFile, sikFileStream, sikFileEnd, sikFolderEnd. After an error or cancel the folder
// stays unclosed, as the list is abandoned anyway.
TErrorCode TKWToSaveListWriter::StoreFolder(TST_Folder& Folder, const TEngineProgress& Progress) {
  if (Folder.GetCFilesCount() == 0) return WriteItem(sikFolderNotSelected);
  TErrorCode Result = WriteItem(sikFolder, Folder.GetName());
  for (Integer i = 0; i < Folder.ChildrensCount() && Result == 0 && !FCancel; ++i) {
    TStaticLeaf* Child = Folder.Childrens(i);
    if (auto* Sub = dynamic_cast<TST_Folder*>(Child)) {
      Result = StoreFolder(*Sub, Progress);
    } else if (auto* File = dynamic_cast<TSL_File*>(Child)) {
      if (!File->GetSelected()) {
        Result = WriteItem(sikFileNotSelected);
        continue;
      }
      Result = WriteItem(sikFile);
      for (Integer s = 0, n = File->GetStreamsCount(); s < n && Result == 0; ++s)
        Result = WriteItem(sikFileStream, File->GetDataStreamName(s), File->GetDataStreamSize(s));
      if (Result == 0) Result = WriteItem(sikFileEnd);
      if (Result == 0 && Progress) {
        ++FCur;
        Progress(EP_KW_PREPARING_TOSAVE_LIST_STEP, FMax, FCur, {}, FCancel);
      }
    }
  }
  if (Result == 0 && !FCancel) Result = WriteItem(sikFolderEnd);
  return Result;
}

TErrorCode TKWToSaveListWriter::CloseList(bool WriteEOF) {
  if (!FListOpened) return 0;
  TErrorCode Result = 0;
  if (WriteEOF)
    Result = WriteItem(sikEOF);
  else
    FBS->DiscardBufferedData();
  FListOpened = false;
  try {
    if (!FBS->Flush() && Result == 0) Result = ERROR_STORING_TO_SAVE_LIST;
  } catch (const Exception&) {
    if (Result == 0) Result = ERROR_STORING_TO_SAVE_LIST;
  }
  // Empties the buffer even after a failed flush, so it holds nothing when destroyed. It goes
  // before FZ, the stream it writes into.
  FBS->DiscardBufferedData();
  FBS.reset();
  if (!FZ->Finish() && Result == 0) Result = ERROR_STORING_TO_SAVE_LIST;
  FZ.reset();
  FStream = nullptr;
  return Result;
}

// ---- Save log -----------------------------------------------------------------------------------------------

Integer PackSaveLogRecord(const TSaveLogRecord& Record, Byte* Out) {
  const int N1 = SignificantBytes(UInt64(Record.SavedSize));
  const int N2 = SignificantBytes(UInt64(Record.ServerValue));
  Out[0] = Byte(((Record.Command & 15) << 4) | (Record.Result & 15));
  Out[1] = Byte((N1 << 4) | N2);
  PutLE(Out + 2, UInt64(Record.SavedSize), N1);
  PutLE(Out + 2 + N1, UInt64(Record.ServerValue), N2);
  return 2 + N1 + N2;
}

TSaveLogWriter::~TSaveLogWriter() { CloseSaveLog(); }

TErrorCode TSaveLogWriter::CreateSaveLog(TStream& Stream) {
  if (FStream) return ERROR_SAVELOG_ALREADY_OPENED;
  FFile = &Stream;
  FOwnStream = false;
  FStream = std::make_unique<TBufferedWriteStream>(Stream);
  return 0;
}

bool TSaveLogWriter::WriteLogRecord(const TSaveLogRecord& Record) {
  if (!FStream) return false;
  Byte buf[SAVE_LOG_RECORD_MAX_PACKED];
  const Integer n = PackSaveLogRecord(Record, buf);
  return FStream->Write(buf, n) == n;
}

// With no log open there is nothing to flush, which counts as success.
bool TSaveLogWriter::FlushBuffers() { return !FStream || FStream->Flush(); }

void TSaveLogWriter::CloseSaveLog() {
  FStream.reset();
  FFile = nullptr;
}

// Returns the bytes used, 0 when more must arrive, or -1 when the record is impossible. The caller
// keeps its bytes on 0 and tries again with more. 30 20 2C 01 yields 4 and a size of 300, while
// its first three bytes alone yield 0. Record is cleared first, so it holds no old values after 0
// or -1.
Integer TSaveLogReader::ReadLogRecordFromBuffer(const Byte* Buffer, Integer Count, TSaveLogRecord& Record) {
  Record = TSaveLogRecord{};
  if (Count < 2) return 0;
  const int N1 = Buffer[1] >> 4, N2 = Buffer[1] & 15;
  // Impossible counts are told at once: waiting for more bytes would not make them possible.
  if (N1 > 8 || N2 > 8) return -1;
  if (Count < 2 + N1 + N2) return 0;
  auto Get = [&](const Byte* P, int N) {
    UInt64 v = 0;
    for (int i = 0; i < N; ++i) v |= UInt64(P[i]) << (8 * i);
    return Int64(v);
  };
  Record.Command = Buffer[0] >> 4;
  Record.Result = Buffer[0] & 15;
  Record.SavedSize = Get(Buffer + 2, N1);
  Record.ServerValue = Get(Buffer + 2 + N1, N2);
  return 2 + N1 + N2;
}

}  // namespace kw
