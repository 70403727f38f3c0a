// The job's exchanges with the server: the session parts after each stage, the To Save List before saving,
// and the saving itself, which follows the server's save log command by command through the files saver and
// answers each command with a record.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/KWClientConnection.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/jobs/KWFilesSaver.h"

namespace kw {

class TDiskStream;

// Out-stream chunks of a session part.
inline constexpr Integer SESSION_PART_CHUNK = 8178;
inline constexpr Integer EP_KW_SERVER_PREPARING_FOR_SAVING_STEP = 42;

#pragma pack(push, 1)
// Info block of a session part stream.
struct TSessionPartInfo {
  Integer Content;  // 1 persistent tree, 2 XML report
  Integer Part;     // 1 devices, 2 scan result, 3 partitions, 4 files
};
static_assert(sizeof(TSessionPartInfo) == 8);

// The head of a session part body; the zlib data follows.
struct TSessionPartHeader {
  Byte Zero;
  Byte Content;
  Byte Compressed;  // 1: zlib follows
  Cardinal ZLength;
  Cardinal Length;
};
static_assert(sizeof(TSessionPartHeader) == 11);

// A length-prefixed 8-bit string of capacity 42: the files tree's GUID, braced and upper case.
struct TGuidField {
  Byte Length;
  char Text[42];
};
static_assert(sizeof(TGuidField) == 43);

struct TToSaveListInfo {
  TGuidField FilesId;
  Int64 FilesSize;
};
static_assert(sizeof(TToSaveListInfo) == 51);

struct TSaveLogInfo {
  TGuidField FilesId;
  Byte SkipSaved;
};
static_assert(sizeof(TSaveLogInfo) == 44);
#pragma pack(pop)

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const TGUID& Id);
// The field with every byte after the text zero, so that no memory of the process goes to the server.
TGuidField MakeGuidField(const TGUID& Id);

// A session part's body: the 11-byte head and the data deflated at level 9.
std::vector<Byte> SessionPartBody(Byte Content, const std::vector<Byte>& Data);

// Sends Body in chunks of 8,178 bytes, then the rest, reporting (Step, position of body size + 1); ends the
// stream by freeing it. False when a write or flush fails, the job was terminated or a report cancelled.
[[nodiscard]] bool SendStream(std::unique_ptr<TOutStream> Out, const std::vector<Byte>& Body, Integer Step,
                const TEngineProgress& Progress, const std::function<bool()>& Terminated = {});

// A TStream over an out stream, for the writers of the list and the save log.
class TOutStreamAdapter : public TStream {
public:
  explicit TOutStreamAdapter(TOutStream& Out) : FOut(Out) {}
  Integer Read(void*, Integer) override { return 0; }
  Integer Write(const void* Buffer, Integer Count) override { return FOut.Write(Buffer, Count); }
  Integer Seek(Integer, Word) override { return -1; }

private:
  TOutStream& FOut;
};

class TKWServerExchanges : public TKWJobExchanges {
public:
  [[nodiscard]] TErrorCode UploadPart(TKWClientThread& Job, Integer Part) override;
  TOutcome SendToSaveList(TKWClientThread& Job) override;
  TOutcome SaveFiles(TKWClientThread& Job) override;
  void AddSaveLogBytes(const void* Data, Integer Size) override;
  void AddSavingTotals(Int64 Size, Integer Files) override;

  // The saver's questions go to these (run on the main thread by whoever sets them); none answers abort.
  void SetOnCreateError(TOnCreateError E) { FOnCreateError = std::move(E); }
  void SetOnSaveError(TOnSaveError E) { FOnSaveError = std::move(E); }
  // Runs with each saver once it is made, before it starts (tests set its seams).
  void SetOnSaverMade(std::function<void(TFilesSaver&)> F) { FOnSaverMade = std::move(F); }
  // A cancel from any thread: the saver's FTP connection is closed so that a transfer fails at once.
  void ForceClose() override;
  TSavingInfo& SavingInfo() { return FSavingInfo; }
  // The saver's text of the last failure.
  std::string LastError();

private:
  class TReplies;
  // How the server's save log was followed: the code that stopped it, whether the target's disk failed (told
  // once, its code in Result), and whether the server's last command was reached.
  struct TSavingRun {
    TErrorCode Result = 0;
    bool DiskFailed = false;
    bool Ended = false;
  };
  // The steps of a saving: the saver made and started on the job's target (an outcome when it could not be);
  // the stream of the replies opened; the server's save log followed command by command; the saving closed,
  // its counts made to say only what is on the disk, and its outcome.
  [[nodiscard]] std::optional<TOutcome> StartSaver(TKWClientThread& Job, const TKWSaveTarget& Target,
                                                   TDiskStream& Disk, TFiles& Files,
                                                   std::unique_ptr<net::TKWFileTransfereClientConnection>& Storage);
  std::unique_ptr<TOutStream> OpenReplies(TKWClientThread& Job, TFiles& Files, const TKWSaveTarget& Target);
  void FollowSaveLog(TKWClientThread& Job, TReplies& Replies, TSavingRun& Run);
  TOutcome EndSaving(TKWClientThread& Job, const TKWSaveTarget& Target, TReplies& Replies,
                     std::unique_ptr<TOutStream> Out, TSavingRun& Run);
  // Sends the replies of the files durable now, or, with Wait, once everything saved so far is durable; false
  // when the disk failed, which is told the first time.
  [[nodiscard]] bool Commit(TKWClientThread& Job, TReplies& Replies, TSavingRun& Run, bool Wait);
  // Their parts: the saver made for the job's target; the server's storage opened for it; the server's next
  // save-log command taken from what arrived (its length, 0 when none is whole yet, -1 when broken); the
  // counts closed once the saving stopped before its end.
  void MakeSaver(TKWClientThread& Job, const TKWSaveTarget& Target, const TEngineProgress& Progress);
  [[nodiscard]] TErrorCode OpenStorage(TKWClientThread& Job, std::unique_ptr<net::TKWFileTransfereClientConnection>& Storage);
  Integer NextCommand(TSaveLogRecord& Rec);
  void Interrupted(TErrorCode Result, bool DiskFailed, bool Cancelled);
  // A DMG saving stopped by an image it could not write or finish: the done page is shown, with why.
  bool ImageNotFinished(const TKWSaveTarget& Target, TErrorCode Result);
  void FreeSaver();

  std::recursive_mutex FSaverLock;
  std::vector<Byte> FSaveLogIn;
  size_t FSaveLogInPos = 0;
  std::mutex FWaitLock;
  std::condition_variable FContinue;
  bool FMoreBytes = false;
  std::unique_ptr<TFilesSaver> FSaver;
  bool FSaverCancel = false;
  TSavingInfo FSavingInfo;
  TOnCreateError FOnCreateError;
  TOnSaveError FOnSaveError;
  std::function<void(TFilesSaver&)> FOnSaverMade;
  std::string FLastError;
};

}  // namespace kw
