#include "server/KWServerSession.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWFilesSaver.h"
#include "engine/partitions/KWNeuralNet.h"
#include "net/KWClientConnection.h"
#include "net/KWFileTransfereClientConnection.h"
#include "server/KWToSaveListReader.h"

namespace kw::server {

namespace {

// Data of a stream packet after its 4-byte id.
constexpr size_t STREAM_CHUNK = size_t(net::MAX_PAYLOAD) - 4;
constexpr size_t SAVE_LOG_INFO = 44;
constexpr size_t FILES_ID_FIELD = 43;
// The tools module's session clients, whose connect confirmation carries 48 bytes of account figures.
constexpr Cardinal TOOLS_CLIENT_TYPE = 2;
constexpr Cardinal DISC_CLIENT_TYPE = 5;
constexpr size_t ACCOUNT_FIGURES_SIZE = 48;

template <class T>
void Put(std::vector<Byte>& B, T V) {
  B.insert(B.end(), reinterpret_cast<const Byte*>(&V), reinterpret_cast<const Byte*>(&V) + sizeof V);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseFilesIdText(const std::string& T, TGUID& Id) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (T.size() != 38 || T[0] != '{' || T[37] != '}' || T[9] != '-' || T[14] != '-' || T[19] != '-' || T[24] != '-')
    return false;
  std::string H;
  for (size_t i = 1; i < 37; ++i)
    if (T[i] != '-') H += T[i];
  if (H.size() != 32) return false;
  Byte B[16];
  for (int i = 0; i < 16; ++i) {
    const int Hi = HexDigit(H[2 * i]), Lo = HexDigit(H[2 * i + 1]);
    if (Hi < 0 || Lo < 0) return false;
    B[i] = Byte(Hi * 16 + Lo);
  }
  Id.D1 = uint32_t(B[0]) << 24 | uint32_t(B[1]) << 16 | uint32_t(B[2]) << 8 | B[3];
  Id.D2 = uint16_t(B[4] << 8 | B[5]);
  Id.D3 = uint16_t(B[6] << 8 | B[7]);
  std::memcpy(Id.D4, B + 8, 8);
  return true;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UInt64 TKnownSessions::Now() { return UInt64(std::time(nullptr) + SecsFileTimeToUnix) * 10000000ull; }

void TKnownSessions::SetClock(std::function<UInt64()> Clock) {
  std::lock_guard L(FLock);
  FClock = std::move(Clock);
}

Cardinal TKnownSessions::Take(Cardinal Wanted, Cardinal ClientType, std::atomic<Cardinal>& NextId, bool& Continued) {
  std::lock_guard L(FLock);
  Load();
  const auto Find = [this](Cardinal Id) {
    return std::find_if(FKnown.begin(), FKnown.end(), [Id](const TKnown& K) { return K.Id == Id; });
  };
  // A session the client names goes on (a job resumed from its session file names one this server may
  // never have seen); a new one gets the next number no known session has.
  Cardinal Id = Wanted;
  if (Id == 0 || Id >= 0x80000000u) {
    do Id = NextId++;
    while (Id == 0 || Id >= 0x80000000u || Find(Id) != FKnown.end());
  }
  const UInt64 Now = Clock();
  auto It = Find(Id);
  Continued = It != FKnown.end();
  if (!Continued) {
    Forget(Now);
    if (FKnown.size() >= MAX_KNOWN_SESSIONS)
      FKnown.erase(std::min_element(FKnown.begin(), FKnown.end(),
                                    [](const TKnown& A, const TKnown& B) { return A.LastAccess < B.LastAccess; }));
    FKnown.push_back({Id, ClientType, Now, Now, 0});
    It = FKnown.end() - 1;
  }
  It->ClientType = ClientType;
  // The wall clock may have stepped back since the session began (at a boot, as a virtual machine resumes):
  // its times stay in order, so that the next start reads it back.
  const UInt64 Keep = UInt64(SESSION_KEEP_SECONDS) * 10000000ull;
  It->LastAccess = std::max(Now, It->CreatedAt);
  It->ExpiresAt = It->LastAccess > UINT64_MAX - Keep ? UINT64_MAX : It->LastAccess + Keep;
  Store();
  return Id;
}

std::vector<Byte> TKnownSessions::ListPayload() {
  std::lock_guard L(FLock);
  Load();
  const UInt64 Now = Clock();
  std::vector<Byte> B;
  Put(B, Cardinal(0));
  Put(B, Cardinal(FKnown.size()));
  for (const TKnown& K : FKnown) {
    net::TSessionsListEntry E{};
    E.SessionId = K.Id;
    E.ClientId = K.ClientType;
    E.CreatedAt = UInt64ToFileTime(K.CreatedAt);
    E.LastAccess = UInt64ToFileTime(K.LastAccess);
    E.ExpiresAt = UInt64ToFileTime(K.ExpiresAt);
    E.Expired = Now >= K.ExpiresAt ? 1 : 0;
    Put(B, E);
  }
  return B;
}

TServerSession::TServerSession(int Fd, TServerContext& Context) : P(Fd), C(Context) {}

TServerSession::~TServerSession() { FinishReplies(); }

void TServerSession::Log(const std::string& Line) {
  if (C.Log) C.Log(Line);
}

TErrorCode TServerSession::SignIn() {
  TFrame Hello;
  if (const TErrorCode rc = P.ReadHello(Hello)) return rc;
  if (FGate.MayGreet && !FGate.MayGreet()) return ERROR_CONNECTION_CLOSED;
  if (!P.ReplyToHello(Hello)) return ERROR_CONNECTION_CLOSED;
  if (FGate.Greeted) FGate.Greeted();
  net::TKWAuthenticationPacket A{};
  if (const TErrorCode rc = P.ReadSignInPacket(A)) return rc;
  if (FGate.Begun && !FGate.Begun()) {
    std::memset(A.UserPass, 0, sizeof A.UserPass);
    return ERROR_CONNECTION_CLOSED;
  }
  const std::string Email = net::GetText(A.UserEMail, sizeof A.UserEMail);
  const std::string Password = net::GetText(A.UserPass, sizeof A.UserPass);
  std::memset(A.UserPass, 0, sizeof A.UserPass);
  std::string Name;
  TErrorCode rc = C.Accounts ? C.Accounts->Check(Email, Password, Name, &FRefusalWhy) : ERROR_USER_NOT_FOUND;
  // The account is right: the server says whether a session slot is there for it.
  if (rc == 0 && FGate.Admit) rc = FGate.Admit();
  if (rc != 0) {
    if (!P.SendError(rc)) Log("the client was not told why its sign-in was refused: the link took nothing");
    return rc;
  }
  net::PutText(A.UserName, sizeof A.UserName, Name);
  return P.AcceptSignIn(A, 5, 1) ? 0 : ERROR_CONNECTION_CLOSED;
}

void TServerSession::Refused(TErrorCode Code) {
  if (FGate.Refused) return FGate.Refused(Code, FRefusalWhy);
  const std::string What = std::to_string(Code) + (FRefusalWhy.empty() ? "" : ": " + FRefusalWhy);
  if (C.Refusal) C.Refusal("refused # sign-in(s) (" + What + ")", "sign-in refused (" + What + ")");
  else Log("sign-in refused (" + What + ")");
}

TErrorCode TServerSession::Run() {
  TErrorCode rc = SignIn();
  if (rc != 0) {
    Refused(rc);
    return rc;
  }
  Log("signed in");
  // The link has no request for it: the client learns the sessions it may go on with right after it has
  // signed in.
  if (!P.Send(net::PACKET_SESSIONS_LIST, C.Sessions.ListPayload())) return 0;
  TFrame F;
  for (;;) {
    // A session in the middle of a saving is not silent to the server: its client may read a slow disk for
    // far longer than a full server waits before it takes the slot for a sign-in.
    if (FIdleSince) *FIdleSince = FReplies ? 0 : SteadyMs();
    rc = P.ReadFrame(F, C.IdleMs, WITHIN_FRAME_MS);
    if (FIdleSince) *FIdleSince = 0;
    if (rc == ERROR_CONNECTION_CLOSED) return 0;
    if (rc == ERROR_AUTH_TIMEOUT) {
      // Its slot goes back without a word: the client signs in again when it needs the link.
      Log("session ended: idle");
      return 0;
    }
    if (rc == 0) rc = Packet(F);
    if (rc != 0) {
      // The client learns why before the link ends, where the link still takes it.
      if (!P.SendError(rc)) Log("the client was not told why its session ends: the link took nothing");
      Log("session ended: " + GetErrorString(rc) + " (" + std::to_string(rc) + ")");
      return rc;
    }
  }
}

TErrorCode TServerSession::Packet(const TFrame& F) {
  const std::vector<Byte>& D = F.Payload;
  Cardinal Id = 0;
  if (D.size() >= 4) Id = GetLE<Cardinal>(D.data());
  switch (F.Type()) {
    case net::PACKET_STREAM_START: {
      if (D.size() < 10) return ERROR_BAD_STREAM_PACKET;
      const Integer Kind = GetLE<Integer>(D.data() + 4);
      const Word N = GetLE<Word>(D.data() + 8);
      if (D.size() != size_t(N) + 10) return ERROR_BAD_STREAM_PACKET;
      return StreamStart(Id, Kind, D.data() + 10, N);
    }
    case net::PACKET_STREAM_DATA:
      if (D.size() <= 4) return ERROR_BAD_STREAM_PACKET;
      return StreamData(Id, D.data() + 4, D.size() - 4);
    case net::PACKET_STREAM_END:
      if (D.size() != 4) return ERROR_BAD_STREAM_PACKET;
      return StreamEnd(Id);
    case PACKET_CLIENT_CONNECT:
      return ClientConnect(D);
    case PACKET_CLIENT_DISCONNECT:
      FClientConnected = false;
      FStorage.reset();
      return 0;
    case PACKET_GET_WEIGHTS:
      if (!P.Send(PACKET_LOGICAL_WEIGHTS, {LOGICAL_NNF.begin(), LOGICAL_NNF.end()}, P.ClientCompresses) ||
          !P.Send(PACKET_PHYSICAL_WEIGHTS, {PHYSICAL_NNF.begin(), PHYSICAL_NNF.end()}, P.ClientCompresses))
        return ERROR_CONNECTION_CLOSED;
      return 0;
    case PACKET_JOB_POSITION:
      if (D.size() != 4) return 0;
      FPosition = GetLE<Integer>(D.data());
      Log("session " + std::to_string(FSessionId) + ": job position " + std::to_string(FPosition));
      return 0;
    case PACKET_TOSAVE_LIST_ABANDONED:
      for (auto& [K, S] : FIn)
        if (S.Kind == STREAM_KIND_TOSAVE_LIST) S.Abandoned = true;
      return 0;
    case net::PACKET_FTC_INFO: {
      net::TFTCInfo I{};
      struct statvfs S {};
      if (statvfs(C.Storage.c_str(), &S) == 0) {
        I.DiskQuota = UInt64(S.f_blocks) * S.f_frsize;
        I.RemainingQuota = UInt64(S.f_bavail) * S.f_frsize;
      }
      // The local account does not expire: ten years from now.
      const UInt64 Now = UInt64(std::time(nullptr) + SecsFileTimeToUnix + 10LL * 365 * 86400) * 10000000ull;
      I.ExpiresOn = UInt64ToFileTime(Now);
      std::vector<Byte> R(sizeof I);
      std::memcpy(R.data(), &I, sizeof I);
      return P.Send(net::PACKET_FTC_INFO, R) ? 0 : ERROR_CONNECTION_CLOSED;
    }
    default:
      return 0;  // packets of the session the local server does not serve
  }
}

TErrorCode TServerSession::ClientConnect(const std::vector<Byte>& D) {
  if (D.size() < 12) return ERROR_BAD_PACKET;
  const Cardinal ClientType = GetLE<Cardinal>(D.data());
  const Cardinal Wanted = D.size() >= 16 ? GetLE<Cardinal>(D.data() + 12) : 0;
  bool Continued = false;
  FSessionId = C.Sessions.Take(Wanted, ClientType, C.NextSessionId, Continued);
  FClientConnected = true;
  Log("session " + std::to_string(FSessionId) + (Continued ? " continued" : " started") + " (client " +
      std::to_string(ClientType) + ")");
  std::vector<Byte> R;
  Put(R, FSessionId);
  // The tools module's clients read the account figures after the id; the local account has none to tell.
  if (ClientType == TOOLS_CLIENT_TYPE || ClientType == DISC_CLIENT_TYPE) R.resize(4 + ACCOUNT_FIGURES_SIZE, 0);
  return P.Send(PACKET_CLIENT_CONNECT, R) ? 0 : ERROR_CONNECTION_CLOSED;
}

TErrorCode TServerSession::StreamStart(Cardinal Id, Integer Kind, const Byte* Info, size_t InfoSize) {
  if (FIn.count(Id) || FIn.size() >= MAX_IN_STREAMS) return ERROR_BAD_STREAM_PACKET;
  if (!FClientConnected) return ERROR_NOT_CONNECTED_TO_SESSION;
  FIn[Id].Kind = Kind;
  if (Kind == net::STREAM_TYPE_FILE_TRANSFERE_CONNECTION) {
    if (FStorage) return ERROR_FTC_ALREADY_CONNECTED;
    FStorageIn = Id;
    FStorageOut = FNextOutStream++;
    const Cardinal Out = FStorageOut;
    FStorage = std::make_unique<TRemoteStorage>(
        C.Storage, [this, Out](const std::vector<Byte>& Payload) { return SendStream(Out, 0, {}, Payload, false); },
        C.Partial);
    FStorage->Log = C.Log;
    return SendStream(FStorageOut, net::STREAM_TYPE_FILE_TRANSFERE_CONNECTION, {}, {}, false) ? 0
                                                                                             : ERROR_CONNECTION_CLOSED;
  }
  if (Kind == STREAM_KIND_SAVE_LOG_REPLY) {
    if (FReplies) return ERROR_SAVING_ALREADY_GOES;
    FRepliesIn = Id;
    return SendSaveLog(Info, InfoSize);
  }
  return 0;
}

TErrorCode TServerSession::StreamData(Cardinal Id, const Byte* Data, size_t Size) {
  auto It = FIn.find(Id);
  if (It == FIn.end()) return 0;  // the rest of a stream the server has already let go
  TInStream& S = It->second;
  S.Bytes += Size;
  if (S.Kind == net::STREAM_TYPE_FILE_TRANSFERE_CONNECTION && Id == FStorageIn && FStorage)
    return FStorage->Feed(Data, Size);
  if (S.Kind == STREAM_KIND_TOSAVE_LIST) {
    if (S.Bytes > C.MaxListBytes) return ERROR_TOSAVE_LIST_TOO_BIG;
    S.Data.insert(S.Data.end(), Data, Data + Size);
    return 0;
  }
  if (S.Kind == STREAM_KIND_SAVE_LOG_REPLY && Id == FRepliesIn && FReplies) return Replies(Data, Size);
  if (S.Kind == STREAM_KIND_SESSION_PART && S.Bytes > MAX_SESSION_PART_BYTES) return ERROR_REPORT_SIZE_TOO_BIG;
  return 0;
}

TErrorCode TServerSession::StreamEnd(Cardinal Id) {
  auto It = FIn.find(Id);
  if (It == FIn.end()) return 0;
  TInStream S = std::move(It->second);
  FIn.erase(It);
  if (S.Kind == STREAM_KIND_TOSAVE_LIST && !S.Abandoned) {
    TToSaveListInfo Info;
    std::vector<TToSaveListItem> Items;
    const TErrorCode rc = ReadToSaveList(S.Data, Info, Items);
    if (rc != 0) {
      // A list the client's writer gave up on, or a broken one: no saving follows from it.
      Log("To Save List not taken: " + GetErrorString(rc));
      return 0;
    }
    C.Saving->PutList(Info.FilesId, std::move(Items), S.Data);
    Log("To Save List of " + FilesIdText(Info.FilesId) + ": " + std::to_string(Info.FilesCount) + " files");
  } else if (S.Kind == net::STREAM_TYPE_FILE_TRANSFERE_CONNECTION && Id == FStorageIn) {
    FStorage.reset();
    if (!SendStream(FStorageOut, 0, {}, {}, true)) return ERROR_CONNECTION_CLOSED;
  } else if (S.Kind == STREAM_KIND_SAVE_LOG_REPLY && Id == FRepliesIn) {
    FinishReplies();
  }
  return 0;
}

bool TServerSession::SendStream(Cardinal Id, Integer Kind, const std::vector<Byte>& Info,
                                const std::vector<Byte>& Data, bool End) {
  if (Kind != 0) {
    std::vector<Byte> Start;
    Put(Start, Id);
    Put(Start, Kind);
    Put(Start, Word(Info.size()));
    Start.insert(Start.end(), Info.begin(), Info.end());
    if (!P.Send(net::PACKET_STREAM_START, Start)) return false;
  }
  for (size_t At = 0; At < Data.size(); At += STREAM_CHUNK) {
    std::vector<Byte> Chunk;
    Put(Chunk, Id);
    Chunk.insert(Chunk.end(), Data.begin() + long(At), Data.begin() + long(std::min(Data.size(), At + STREAM_CHUNK)));
    if (!P.Send(net::PACKET_STREAM_DATA, Chunk, P.ClientCompresses)) return false;
  }
  if (End) {
    std::vector<Byte> E;
    Put(E, Id);
    return P.Send(net::PACKET_STREAM_END, E);
  }
  return true;
}

TErrorCode TServerSession::SendSaveLog(const Byte* Info, size_t InfoSize) {
  if (InfoSize != SAVE_LOG_INFO || Info[0] > FILES_ID_FIELD - 1) return ERROR_WRONG_SAVERESULTS_STREAM_INFO_SIZE;
  auto R = std::make_unique<TReplies>();
  const std::string Text(reinterpret_cast<const char*>(Info + 1), Info[0]);
  const bool SkipSaved = Info[FILES_ID_FIELD] != 0;
  if (!ParseFilesIdText(Text, R->FilesId) || !C.Saving->Plan(R->FilesId, SkipSaved, R->Plan))
    return ERROR_NO_DATA_FOR_SAVING;
  R->FileState.assign(R->Plan.Keys.size(), 0);
  std::vector<Byte> Records;
  for (size_t i = 0; i < R->Plan.Commands.size(); ++i) {
    TSaveLogRecord Rec{};
    Rec.Command = R->Plan.Commands[i];
    Rec.ServerValue = Int64(i);  // comes back in the reply: the command it answers
    Byte Packed[SAVE_LOG_RECORD_MAX_PACKED];
    Records.insert(Records.end(), Packed, Packed + PackSaveLogRecord(Rec, Packed));
  }
  std::vector<Byte> Start;
  Put(Start, Int64(R->Plan.BytesToSave));
  Put(Start, int32_t(R->Plan.FilesToSave));
  Log("save log for " + Text + ": " + std::to_string(R->Plan.FilesToSave) + " files");
  FReplies = std::move(R);
  return SendStream(FNextOutStream++, STREAM_KIND_SAVE_LOG, Start, Records, true) ? 0 : ERROR_CONNECTION_CLOSED;
}

TErrorCode TServerSession::Replies(const Byte* Data, size_t Size) {
  TReplies& R = *FReplies;
  R.Pending.insert(R.Pending.end(), Data, Data + Size);
  size_t At = 0;
  while (At < R.Pending.size()) {
    TSaveLogRecord Rec{};
    const Integer N = TSaveLogReader::ReadLogRecordFromBuffer(R.Pending.data() + At,
                                                              Integer(std::min<size_t>(R.Pending.size() - At, 64)), Rec);
    if (N < 0) return ERROR_INCORRECT_SAVELOG_FORMAT;
    if (N == 0) break;
    At += size_t(N);
    const Int64 I = Rec.ServerValue;
    if (I < 0 || size_t(I) >= R.Plan.Commands.size() || R.Plan.Commands[size_t(I)] != Rec.Command)
      return ERROR_SAVE_RESULT_CODE_IS_WRONG_ITEM;
    const Integer File = R.Plan.FileOf[size_t(I)];
    if (File < 0) continue;
    signed char& State = R.FileState[size_t(File)];
    if (Rec.Command == slcSaveStream) {
      if (Rec.Result == SLR_DONE && State >= 0) State = 1;
      else State = -1;
    } else if (Rec.Command == slcEndFile && State == 1) {
      R.Saved.push_back(R.Plan.Keys[size_t(File)]);
    }
  }
  R.Pending.erase(R.Pending.begin(), R.Pending.begin() + long(At));
  // Kept as they come: a link lost in the middle of a saving still leaves them for the next one.
  if (!R.Saved.empty()) {
    if (!C.Saving->MarkSaved(R.FilesId, R.Saved))
      Log("the saved files could not be written to disk: a later saving may save " + std::to_string(R.Saved.size()) +
          " of them again");
    R.SavedCount += R.Saved.size();
    R.Saved.clear();
  }
  return 0;
}

void TServerSession::FinishReplies() {
  if (!FReplies) return;
  Log("saving ended: " + std::to_string(FReplies->SavedCount) + " files saved");
  FReplies.reset();
  FRepliesIn = 0;
}

}  // namespace kw::server
