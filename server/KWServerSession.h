// One client of the local server, from the key exchange to the end of the link: the sign-in checked against
// the account, the sessions list, the session parts taken and dropped, the scorer weights (the shipped
// tables), the To Save List kept and answered with a save log, the replies followed, and the remote storage.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/KWPacketPeer.h"
#include "server/KWRemoteStorage.h"
#include "server/KWServerAccount.h"
#include "server/KWServerSaving.h"
#include "server/KWSessionStore.h"

namespace kw::server {

// Limits of what a client may send, each checked before the bytes are kept.
inline constexpr size_t MAX_IN_STREAMS = 64;
inline constexpr size_t MAX_TOSAVE_LIST_BYTES = 64u << 20;
inline constexpr uint64_t MAX_SESSION_PART_BYTES = 1ull << 32;
inline constexpr int WITHIN_FRAME_MS = 60000;
// A client that keeps its session but sends nothing for this long has gone away without saying so.
inline constexpr int SESSION_IDLE_MS = 30 * 60000;
// When every slot is taken, the session silent the longest gives its slot to a new sign-in once it has
// been silent this long (a stuck client never locks the user out).
inline constexpr int SESSION_RECLAIM_MS = 10000;

// A session stays open this long after its client last connected to it; later it is listed as expired.
inline constexpr int64_t SESSION_KEEP_SECONDS = 7 * 86400;
// The sessions a server remembers (the least recently used go first), so that one sessions list fits a
// packet.
inline constexpr size_t MAX_KNOWN_SESSIONS = 1000;
// An expired session is still listed, as expired, for this long; then it is forgotten.
inline constexpr int64_t SESSION_FORGET_SECONDS = 7 * 86400;

// Milliseconds of the steady clock, as the idle clocks of the sessions keep them.
int64_t SteadyMs();

// The sessions the server has started or continued for its account: what a client that signs in is told
// in the sessions list. Times are UTC FILETIME values.
class TKnownSessions {
public:
  // The session a client connect gets: the one it names (0 for a new one) goes on and stays open for
  // another SESSION_KEEP_SECONDS; Continued tells whether the server knew it.
  Cardinal Take(Cardinal Wanted, Cardinal ClientType, std::atomic<Cardinal>& NextId, bool& Continued);
  // The payload of the sessions list: no entries in the first array, then every known session.
  std::vector<Byte> ListPayload();
  // The current time as a FILETIME value.
  static UInt64 Now();
  // Where the sessions' times come from from now on (unset: Now), so that a test can step the clock.
  void SetClock(std::function<UInt64()> Clock);
  // Keeps the sessions in File from now on, after taking those an earlier run left there; a damaged file is
  // set aside with a line to Log, and the server goes on without it, and a record that fails its own check
  // is dropped alone, with a line. A file the system cannot read just now is read again at the next request
  // and is not written over before.
  void KeepIn(const std::filesystem::path& File, std::function<void(const std::string&)> Log);

private:
  using TKnown = TStoredSession;
  // Forgets the sessions expired for SESSION_FORGET_SECONDS (under FLock).
  void Forget(UInt64 Now);
  // Takes the sessions of the file, once it reads, beside those taken meanwhile (under FLock).
  void Load();
  // Writes the sessions to the file they are kept in, if any (under FLock).
  void Store();
  UInt64 Clock() const { return FClock ? FClock() : Now(); }
  std::mutex FLock;
  std::function<UInt64()> FClock;
  std::vector<TKnown> FKnown;
  std::filesystem::path FFile;
  std::function<void(const std::string&)> FLog;
  bool FUnread = false;  // the file is there to read before it is written
  bool FReadFailed = false;
  bool FStoreFailed = false;
};

// What every session of one server shares.
struct TServerContext {
  TAccountStore* Accounts = nullptr;
  std::filesystem::path Storage;
  std::filesystem::path Partial;  // the server's own folder for files on their way into the storage
  TSavingState* Saving = nullptr;
  std::atomic<Cardinal> NextSessionId{1000};
  TKnownSessions Sessions;
  std::function<void(const std::string&)> Log;
  // A refusal of a kind that may come again and again: Many names the kind with '#' for a count, First is
  // its line alone (unset: First goes to Log).
  std::function<void(const std::string& Many, const std::string& First)> Refusal;
  size_t MaxListBytes = MAX_TOSAVE_LIST_BYTES;
  int IdleMs = SESSION_IDLE_MS;
};

class TServerSession {
public:
  TServerSession(int Fd, TServerContext& Context);
  ~TServerSession();
  // Serves until the client leaves (0) or is refused (the code it was sent, or the fault found).
  [[nodiscard]] TErrorCode Run();
  // Where the session notes since when it waits for the client's next frame (steady-clock milliseconds; 0
  // while it works or is in the middle of a saving), so that a full server can tell the silent sessions.
  void SetIdleClock(std::atomic<int64_t>* Clock) { FIdleSince = Clock; }
  // The server's say in the sign-in (each step may be left unset).
  struct TSignInGate {
    // The hello is read: waits until the server may answer it; false when the server has closed the link.
    std::function<bool()> MayGreet;
    // The key exchange is done.
    std::function<void()> Greeted;
    // The sign-in packet is read; false when the server has closed the link meanwhile.
    std::function<bool()> Begun;
    // The password is right: 0 when the session may begin, or the refusal to send.
    std::function<TErrorCode()> Admit;
    // The sign-in ended with Code (Why: what the server found at fault, if it was) and the server logs it;
    // unset, the session does.
    std::function<void(TErrorCode Code, const std::string& Why)> Refused;
  };
  void SetSignInGate(TSignInGate Gate) { FGate = std::move(Gate); }

private:
  struct TInStream {
    Integer Kind = 0;
    std::vector<Byte> Data;  // a To Save List
    uint64_t Bytes = 0;
    bool Abandoned = false;
  };
  struct TReplies {
    TGUID FilesId{};
    TSavePlan Plan;
    std::vector<Byte> Pending;  // the start of a record still to come
    std::vector<signed char> FileState;  // per file: 0 untouched, 1 a stream saved, -1 something failed
    std::vector<std::string> Saved;  // saved files not yet handed to the saving state
    size_t SavedCount = 0;
  };

  [[nodiscard]] TErrorCode SignIn();
  // Logs a sign-in refused with Code (FRefusalWhy says more where the server is at fault).
  void Refused(TErrorCode Code);
  [[nodiscard]] TErrorCode Packet(const TFrame& F);
  [[nodiscard]] TErrorCode ClientConnect(const std::vector<Byte>& D);
  [[nodiscard]] TErrorCode StreamStart(Cardinal Id, Integer Kind, const Byte* Info, size_t InfoSize);
  [[nodiscard]] TErrorCode StreamData(Cardinal Id, const Byte* Data, size_t Size);
  [[nodiscard]] TErrorCode StreamEnd(Cardinal Id);
  [[nodiscard]] TErrorCode SendSaveLog(const Byte* Info, size_t InfoSize);
  [[nodiscard]] TErrorCode Replies(const Byte* Data, size_t Size);
  void FinishReplies();
  // A stream of the server: its start, the data cut into packets, its end.
  [[nodiscard]] bool SendStream(Cardinal Id, Integer Kind, const std::vector<Byte>& Info, const std::vector<Byte>& Data, bool End);
  void Log(const std::string& Line);

  TPacketPeer P;
  TServerContext& C;
  std::atomic<int64_t>* FIdleSince = nullptr;
  TSignInGate FGate;
  std::string FRefusalWhy;
  bool FClientConnected = false;
  Cardinal FSessionId = 0;
  Integer FPosition = 0;
  std::map<Cardinal, TInStream> FIn;
  std::unique_ptr<TRemoteStorage> FStorage;
  Cardinal FStorageIn = 0;   // the client's storage stream
  Cardinal FStorageOut = 0;  // ours
  std::unique_ptr<TReplies> FReplies;
  Cardinal FRepliesIn = 0;
  Cardinal FNextOutStream = 500;
};

// The 38-character braced text of a files tree id back to the id; false for anything else.
[[nodiscard]] bool ParseFilesIdText(const std::string& Text, TGUID& Id);

}  // namespace kw::server
