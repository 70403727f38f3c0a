#include "net/KWCommonClientConnection.h"

#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "net/KWFileTransfereClientConnection.h"
#include "net/KWSockets.h"
#include "net/KWWorkerCalls.h"
#include "platform/KWPeerOwner.h"

namespace kw::net {

namespace {
// The file-transfer connection of every session and the state of those objects.
std::recursive_mutex FTCLock;
}  // namespace

void PutText(char* Field, size_t Size, const std::string& Text) {
  std::memset(Field, 0, Size);
  std::memcpy(Field, Text.data(), std::min(Size, Text.size()));
}

std::string GetText(const char* Field, size_t Size) { return std::string(Field, strnlen(Field, Size)); }

TErrorCode ParseSessionsList(const Byte* Data, size_t Size, TSessionsList& List) {
  List = {};
  if (Size < 8) return ERROR_WRONG_PACKET;
  Cardinal N, M;
  std::memcpy(&N, Data, 4);
  // Counts are checked against the bytes really there before anything is read.
  if ((Size - 4) / 12 < N) return ERROR_WRONG_PACKET;
  size_t Pos = 4 + size_t(N) * 12;
  if (Size - Pos < 4) return ERROR_WRONG_PACKET;
  std::memcpy(&M, Data + Pos, 4);
  Pos += 4;
  if ((Size - Pos) / sizeof(TSessionsListEntry) < M) return ERROR_WRONG_PACKET;
  List.ReservedCount = N;
  List.Sessions.reserve(M);
  for (Cardinal i = 0; i < M; ++i, Pos += sizeof(TSessionsListEntry)) {
    TSessionsListEntry E;
    std::memcpy(&E, Data + Pos, sizeof E);
    TSessionInfo S;
    S.SessionId = E.SessionId;
    S.ClientId = E.ClientId;
    S.CreatedAt = GetLocalTimeFromUTCTime(E.CreatedAt);
    S.LastAccess = GetLocalTimeFromUTCTime(E.LastAccess);
    S.ExpiresAt = GetLocalTimeFromUTCTime(E.ExpiresAt);
    S.Expired = E.Expired != 0;
    List.Sessions.push_back(S);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// The session thread
// ---------------------------------------------------------------------------------------------------

class TKWConnectionThread : public TCustomKWConnection {
public:
  // The receiver wakes at least once a keep-alive interval, to look whether the session needs a frame.
  TKWConnectionThread(TKWCommonClientConnection* Owner, std::unique_ptr<TProxyClientSocket> Socket, Integer TimeOut,
                      Integer KeepAlive)
      : TCustomKWConnection(std::move(Socket),
                            KeepAlive > 0 && (TimeOut < 0 || TimeOut > KeepAlive) ? KeepAlive : TimeOut),
        FOwner(Owner), FCalls(Owner->Dispatcher()), FTimeOut(TimeOut), FKeepAlive(KeepAlive) {
    FSocket = static_cast<TProxyClientSocket*>(&Reader());
  }
  ~TKWConnectionThread() override {
    Terminate();
    WaitFor();
    StopSender();
  }

  // Closing the socket makes a running connect return at once; once connected, the wake-up event ends
  // the receiver's wait and the socket is closed by the receiver itself.
  void Terminate() override {
    TCustomKWConnection::Terminate();
    if (FOpening) FSocket->Close();
  }

  bool Authenticated() const { return FAuthenticated.load(); }
  bool ClientConnected() const { return FClientConnected.load(); }
  bool ConnectRequestPending() {
    std::lock_guard L(FClientConnectedLock);
    return FClientConnectReqCnt > 0;
  }
  std::atomic<bool> IgnoreErrors{false};

  bool DoClientConnect(Integer ClientType, Cardinal ClientCSVersion, const void* Data, Integer DataSize);
  void DoClientDisconnect();

  TErrorCode DoInitialize() override;
  TErrorCode DoProcessPacket(TKWPacket& Packet) override;
  void DoFinalize() override;
  void DoError(TErrorCode Code) override;
  void DoHandleException(const std::exception& E) override;
  TErrorCode DoInStreamStart(Cardinal StreamId, Integer StreamType, const Byte* Info, Integer InfoSize) override;
  TErrorCode DoInStreamRead(Cardinal StreamId, const Byte* Buffer, Integer Count) override;
  TErrorCode DoInStreamClosed(Cardinal StreamId) override;
  bool DoOutQueueIsEmpty() override;
  TErrorCode DoSomething(bool& Wait) override;
  void DoEnded() override { FCalls.End(); }
  // On the main thread: runs the session's last events until its thread has ended; false when called
  // from inside one of them.
  bool RunUntilEnded() { return FCalls.RunUntilEnded(); }
  void WaitEnded() { FCalls.WaitEnded(); }
  // None when this session already has one.
  std::unique_ptr<TKWFileTransfereClientConnection> CreateFTConnection();

private:
  void CloseFTStream();
  // An ignored frame when the client wants its session kept and nothing was sent for a keep-alive interval.
  void KeepAlive();
  void Report(TkwConnectEvent Event);
  void Log(const std::string& Line);
  void Sync(const std::function<void()>& Call) { FCalls.Synchronize(Call); }
  // Runs Call with the attached client while the client is connected: under the component's client-call
  // lock only, since the client calls back into the component from there.
  template <class F>
  TErrorCode WithClient(F Call);
  TErrorCode HelloReply(TKWPacket& P);
  TErrorCode SignInReply(TKWPacket& P);
  TErrorCode SessionPacket(TKWPacket& P);
  void ProxyLogin(const std::string& Host, const std::string& Realm, std::string& User, std::string& Pwd,
                  bool& Remember, bool& Cancel);

  TKWCommonClientConnection* FOwner;
  TWorkerCalls FCalls;
  TProxyClientSocket* FSocket;
  TRSAKeys FRSAKeys;
  bool FAuthPacketSent = false;
  std::atomic<bool> FAuthenticated{false};
  bool FConnecting = false;
  std::recursive_mutex FClientConnectedLock;
  Integer FClientConnectReqCnt = 0;
  std::atomic<bool> FClientConnected{false};
  std::string FLog;
  std::thread::id FThreadId;
  std::atomic<bool> FOpening{false};
  TKWFileTransfereClientConnection* FFTConnection = nullptr;
  Cardinal FFTCStreamId = 0;
  // The handshake, from the open socket to the sign-in reply, has TimeOut in all.
  Integer FTimeOut;
  std::optional<std::chrono::steady_clock::time_point> FHandshakeDeadline;
  Integer FKeepAlive;
  bool FErrorReported = false;
};

std::unique_ptr<TKWFileTransfereClientConnection> TKWConnectionThread::CreateFTConnection() {
  std::lock_guard L(FTCLock);
  if (FFTConnection) return nullptr;
  auto C = std::make_unique<TKWFileTransfereClientConnection>(FTCLock, [this] {
    FFTCStreamId = 0;
    FFTConnection = nullptr;
  }, this);
  FFTConnection = C.get();
  return C;
}

void TKWConnectionThread::CloseFTStream() {
  std::lock_guard L(FTCLock);
  if (FFTConnection) FFTConnection->InStreamClosed();
  FFTConnection = nullptr;
  FFTCStreamId = 0;
}

TErrorCode TKWConnectionThread::DoSomething(bool& Wait) {
  Wait = true;
  // Every wait of the receiver ends within TimeOut, so a silent, cut or dripping reply ends here too.
  if (FConnecting && FHandshakeDeadline && std::chrono::steady_clock::now() >= *FHandshakeDeadline)
    return ERROR_AUTH_TIMEOUT;
  KeepAlive();
  std::lock_guard L(FTCLock);
  return FFTConnection ? FFTConnection->DoBackgroundWork(Wait) : 0;
}

template <class F>
TErrorCode TKWConnectionThread::WithClient(F Call) {
  std::lock_guard Calls(FOwner->FClientCallLock);
  TCustomKWClient* C;
  {
    std::lock_guard L(FClientConnectedLock);
    C = FOwner->FClient;
    if (!FClientConnected || !C) return 0;
  }
  return Call(*C);
}

// The frame goes through the sender's queue like every other, so it lies whole between two frames of a
// stream and never inside one. A frame still queued will reach the server anyway: none is added then.
void TKWConnectionThread::KeepAlive() {
  if (FKeepAlive <= 0 || !FAuthenticated ||
      std::chrono::steady_clock::now() - LastSent() < std::chrono::milliseconds(FKeepAlive) ||
      GetPendingOutPacketsCount() > 0)
    return;
  bool Wanted = false;
  WithClient([&](TCustomKWClient& C) {
    Wanted = C.Connection_KeepAlive();
    return TErrorCode(0);
  });
  if (!Wanted) return;
  auto P = CreatePacket(PACKET_IGNORED, nullptr, 0);
  PostPacket(P);
}

void TKWConnectionThread::Report(TkwConnectEvent Event) {
  auto* O = FOwner;
  Sync([O, Event] {
    if (O->OnConnection) O->OnConnection(O, Event);
  });
}

void TKWConnectionThread::Log(const std::string& Line) {
  FLog += Line + "\r\n";
  FOwner->SetConnectionLog(FLog);
}

void TKWConnectionThread::ProxyLogin(const std::string& Host, const std::string& Realm, std::string& User,
                                     std::string& Pwd, bool& Remember, bool& Cancel) {
  auto* O = FOwner;
  if (!O->OnKWConnectProxyLogin) {
    Cancel = true;
    return;
  }
  O->OnKWConnectProxyLogin(O, Host, Realm, User, Pwd, Remember, Cancel);
  Sync([&] {
    O->SetAutoProxyRemember(Remember);
    if (Remember) {
      O->SetAutoProxyUser(User);
      O->SetAutoProxyPwd(Pwd);
    }
  });
}

TErrorCode TKWConnectionThread::DoInitialize() {
  FThreadId = std::this_thread::get_id();
  FConnecting = true;
  Report(TkwConnectEvent::kwceStart);
  FSocket->OnConnectProgress = [this](TProxyClientSocket*, TProxySocketConnectEvent E) {
    Report(TkwConnectEvent(Byte(E) + 1));
    // A close that came just before the socket began to open found nothing to close: each step looks.
    if (Terminated()) FSocket->Close();
  };
  FSocket->OnProxyLogin = [this](TProxyClientSocket*, const std::string& H, const std::string& R, std::string& U,
                                 std::string& P, bool& Rem, bool& C) { ProxyLogin(H, R, U, P, Rem, C); };
  // A server on this machine is reached directly, whatever proxy the settings name, so that who runs it
  // can be checked below; a proxy elsewhere would reach its own loopback anyway.
  std::string Bypassed;
  if (FSocket->UseProxy() && IsLocalHost(FSocket->Host())) {
    FSocket->SetUseProxy(false);
    Bypassed = "Host " + FSocket->Host() + " is on this machine: the proxy server is not used\r\n";
  }
  FOpening = true;
  const TErrorCode rc = Terminated() ? TErrorCode(ERROR_CANCELLED) : FSocket->Open();
  FOpening = false;
  FLog = Bypassed + FSocket->ConnectionLog();
  FOwner->SetConnectionLog(FLog);
  if (rc != 0) return rc;
  FHandshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<Integer>(FTimeOut, 0));
  Report(TkwConnectEvent::kwceGenKeys);
  if (!RSAGenerateKeys(65, FRSAKeys)) return ERROR_UNEXPECTED_FAILURE;

  TConnectionFirstPacket2 H{};
  H.Version = PROTOCOL_VERSION;
  H.UseCompression = FOwner->GetUseCompression() ? 1 : 0;
  HugeWriteToBuffer(FRSAKeys.PublicExponent, H.RSA130Key, sizeof H.RSA130Key);
  HugeWriteToBuffer(FRSAKeys.Modulus, H.RSA130Modulus, sizeof H.RSA130Modulus);
  // The server files the client's system by the fields of a Windows version record: NT, and the
  // kernel's numbers and name in their place.
  H.PlatformId = 2;
  utsname U{};
  if (uname(&U) == 0) {
    unsigned Maj = 0, Min = 0, Build = 0;
    std::sscanf(U.release, "%u.%u.%u", &Maj, &Min, &Build);
    H.OSVersionMaj = Maj;
    H.OSVersionMin = Min;
    H.OSVersionBuild = Build;
    PutText(H.OSVersionExtra, sizeof H.OSVersionExtra, std::string(U.sysname) + " " + U.release);
  }
  auto P = CreatePacket(0, &H, sizeof H);
  PostPacket(P);
  Log("Sending kestrelwyn authentication request");
  return 0;
}

TErrorCode TKWConnectionThread::HelloReply(TKWPacket& P) {
  // A server on this machine gets the account only when it runs as this user: another user may have
  // taken the port of one that stopped. It is asked once the server has answered the hello, which carries
  // nothing secret: by then its end is accepted and held by its process, however long a busy server took
  // to accept. A live peer the kernel cannot name is refused as well; one that has already closed its end
  // can read nothing, and what it left (a refusal) is read as usual.
  const bool Foreign = FSocket->Direct() && FSocket->WithHandle([](int Fd) {
    if (!TcpPeerIsLoopback(Fd)) return false;
    const std::optional<uid_t> Owner = TcpPeerOwner(Fd);
    return Owner ? *Owner != geteuid() : !TcpPeerHasClosed(Fd);
  });
  if (Foreign) {
    Log("The server on this machine does not run as this user: the account is not sent");
    return ERROR_KW_ACCESS_DENIED;
  }
  if (P.Type != 0) return ERROR_MUST_BE_AUTH_PACKET;
  if (P.Data.size() < 37) return ERROR_AUTH_BAD_KEY_PACKET;
  Byte D[20] = {}, N[20] = {};
  HugeWriteToBuffer(FRSAKeys.PrivateExponent, D, 17);
  HugeWriteToBuffer(FRSAKeys.Modulus, N, 17);
  RSADecrypt65(P.Data.data() + 3, D, 17, 17, N);
  SetOutPacketsOptions(FOwner->GetUseCompression(), 16, P.Data.data() + 3);
  std::memset(D, 0, sizeof D);

  TKWAuthenticationPacket A{};
  A.CS_Version = CS_VERSION;
  PutText(A.UserName, sizeof A.UserName, FOwner->GetUserName());
  PutText(A.UserEMail, sizeof A.UserEMail, FOwner->GetUserEmail());
  PutText(A.UserPass, sizeof A.UserPass, FOwner->GetUserPassword());
  A.BranchId = Cardinal(FOwner->GetBranchId());
  auto S = CreatePacket(0, &A, sizeof A);
  std::memset(&A, 0, sizeof A);
  PostPacket(S);
  FAuthPacketSent = true;
  Report(TkwConnectEvent::kwceAuthentication);
  return 0;
}

TErrorCode TKWConnectionThread::SignInReply(TKWPacket& P) {
  if (P.Type != 0) return ERROR_MUST_BE_AUTH_PACKET;
  if (P.Data.size() != sizeof(TKWAuthenticationReply)) return ERROR_AUTH_BAD_PACKET;
  TKWAuthenticationReply R;
  std::memcpy(&R, P.Data.data(), sizeof R);
  FOwner->SetUserEmail(GetText(R.UserEMail, sizeof R.UserEMail));
  FOwner->SetUserName(GetText(R.UserName, sizeof R.UserName));
  FOwner->SetUserRights(R.UserRights);
  FOwner->SetUserId(R.UserId);
  FOwner->SetQMUserId(R.QMUserId);
  FOwner->SetConnectionIdStr(GetText(R.ConnectionIdStr, sizeof R.ConnectionIdStr));
  {
    std::lock_guard L(FClientConnectedLock);
    FAuthenticated = true;
  }
  FConnecting = false;
  Report(TkwConnectEvent::kwceAuthenticated);
  Report(TkwConnectEvent::kwceEnd);
  return 0;
}

TErrorCode TKWConnectionThread::DoProcessPacket(TKWPacket& P) {
  if (P.Type == PACKET_ERROR) {
    if (P.Data.size() != 4) return ERROR_BAD_PACKET_RECEIVED;
    TErrorCode Code;
    std::memcpy(&Code, P.Data.data(), 4);
    return Code;
  }
  if (P.Type == PACKET_IGNORED) return 0;
  if (!FAuthenticated) return FAuthPacketSent ? SignInReply(P) : HelloReply(P);
  return SessionPacket(P);
}

TErrorCode TKWConnectionThread::SessionPacket(TKWPacket& P) {
  auto* O = FOwner;
  switch (P.Type) {
    case PACKET_CLIENT_CONNECT: {
      TErrorCode rc = 0;
      bool Raise = false;
      // The client is called with none of the connection's own locks held: it asks the connection for
      // its state from its own threads while holding its locks.
      std::unique_lock Calls(O->FClientCallLock);
      {
        std::lock_guard T(O->FThreadLock);
        std::lock_guard L(FClientConnectedLock);
        if (FClientConnectReqCnt > 0 && --FClientConnectReqCnt == 0) {
          FClientConnected = true;
          Raise = true;
        }
      }
      if (Raise && O->FClient) rc = O->FClient->Connection_ClientConnected(P.Data.data(), Integer(P.Data.size()));
      Calls.unlock();
      if (Raise) Sync([O] {
          if (O->OnClientConnected) O->OnClientConnected(O);
        });
      return rc;
    }
    case PACKET_CLIENT_DISCONNECT: {
      bool Raise = false;
      std::unique_lock Calls(O->FClientCallLock);
      {
        std::lock_guard T(O->FThreadLock);
        std::lock_guard L(FClientConnectedLock);
        if (FClientConnectReqCnt == 0 && FClientConnected) {
          FClientConnected = false;
          Raise = true;
        }
      }
      if (Raise && O->FClient) O->FClient->Connection_ClientDisconnected();
      Calls.unlock();
      if (Raise) Sync([O] {
          if (O->OnClientDisconnected) O->OnClientDisconnected(O);
        });
      return 0;
    }
    case PACKET_CLIENTS_INFO:
      Sync([O] {
        if (O->OnClientsInfoReceived) O->OnClientsInfoReceived(O);
      });
      return 0;
    case PACKET_SESSIONS_LIST: {
      TSessionsList List;
      if (const TErrorCode rc = ParseSessionsList(P.Data.data(), P.Data.size(), List)) return rc;
      Sync([O, &List] {
        if (O->OnGotSessionsList) O->OnGotSessionsList(O, List);
      });
      return 0;
    }
    case PACKET_USER_INFO: {
      if (P.Data.size() != sizeof(TUserInfoPacket)) return ERROR_BAD_PACKET;
      TUserInfoPacket U;
      std::memcpy(&U, P.Data.data(), sizeof U);
      O->SetUserName(GetText(U.UserName, sizeof U.UserName));
      O->SetUserEmail(GetText(U.UserEMail, sizeof U.UserEMail));
      O->SetUserPassword(GetText(U.UserPass, sizeof U.UserPass));
      O->SetQMUserId(U.QMUserId);
      std::memset(&U, 0, sizeof U);
      auto Alive = O->FAlive;
      O->Dispatcher().Post([O, Alive] {
        if (*Alive && O->OnUserInfoUpdated) O->OnUserInfoUpdated(O);
      });
      return 0;
    }
    case PACKET_FTC_INFO: {
      if (P.Data.size() != sizeof(TFTCInfo)) return ERROR_BAD_PACKET;
      TFTCInfo F;
      std::memcpy(&F, P.Data.data(), sizeof F);
      TFTCAccountInfo Info;
      Info.GetInfoResult = F.Result;
      if (F.Result == 0) {
        Info.DiskQuota = Int64(F.DiskQuota);
        Info.RemainingDiskSpace = Int64(F.RemainingQuota);
        Info.ExpiresOn = GetLocalTimeFromUTCTime(F.ExpiresOn);
      }
      auto Alive = O->FAlive;
      O->Dispatcher().Post([O, Alive, Info] {
        if (*Alive && O->OnGotFTCAccountInfo) O->OnGotFTCAccountInfo(O, Info);
      });
      return 0;
    }
    default:
      return WithClient([&](TCustomKWClient& C) { return C.Connection_ProcessPacket(P); });
  }
}

bool TKWConnectionThread::DoClientConnect(Integer ClientType, Cardinal ClientCSVersion, const void* Data,
                                          Integer DataSize) {
  if (DataSize < 0) DataSize = 0;
  std::vector<Byte> B(12 + size_t(DataSize));
  const Cardinal AppVersion = 0;  // the module carries no version resource
  std::memcpy(B.data(), &ClientType, 4);
  std::memcpy(B.data() + 4, &ClientCSVersion, 4);
  std::memcpy(B.data() + 8, &AppVersion, 4);
  if (DataSize > 0) std::memcpy(B.data() + 12, Data, size_t(DataSize));
  auto P = CreatePacket(PACKET_CLIENT_CONNECT, B.data(), B.size());
  std::lock_guard L(FClientConnectedLock);
  ++FClientConnectReqCnt;
  PostPacket(P);
  return true;
}

void TKWConnectionThread::DoClientDisconnect() {
  CloseFTStream();
  bool Was;
  {
    std::lock_guard L(FClientConnectedLock);
    Was = FClientConnected.exchange(false);
  }
  auto* O = FOwner;
  if (Was) {
    auto Raise = [O] {
      if (O->OnClientDisconnected) O->OnClientDisconnected(O);
    };
    if (O->Dispatcher().IsMainThread()) Raise();
    else if (std::this_thread::get_id() == FThreadId) Sync(Raise);
  }
  DropOutStreams();
  auto P = CreatePacket(PACKET_CLIENT_DISCONNECT, nullptr, 0);
  PostPacket(P);
}

TErrorCode TKWConnectionThread::DoInStreamStart(Cardinal StreamId, Integer StreamType, const Byte* Info,
                                                Integer InfoSize) {
  if (StreamType == STREAM_TYPE_FILE_TRANSFERE_CONNECTION) {
    std::lock_guard L(FTCLock);
    if (!FFTConnection) return 0;
    const TErrorCode rc = FFTConnection->InStreamStart(StreamType, Info, InfoSize);
    if (rc == 0) FFTCStreamId = StreamId;
    return rc;
  }
  return WithClient([&](TCustomKWClient& C) { return C.Connection_InStreamStart(StreamId, StreamType, InfoSize, Info); });
}

TErrorCode TKWConnectionThread::DoInStreamRead(Cardinal StreamId, const Byte* Buffer, Integer Count) {
  {
    std::lock_guard L(FTCLock);
    if (FFTConnection && StreamId == FFTCStreamId) return FFTConnection->InStreamRead(Buffer, Count);
  }
  return WithClient([&](TCustomKWClient& C) { return C.Connection_InStreamRead(StreamId, Buffer, Count); });
}

TErrorCode TKWConnectionThread::DoInStreamClosed(Cardinal StreamId) {
  {
    std::lock_guard L(FTCLock);
    if (FFTConnection && StreamId == FFTCStreamId) {
      CloseFTStream();
      return 0;
    }
  }
  return WithClient([&](TCustomKWClient& C) { return C.Connection_InStreamClosed(StreamId); });
}

bool TKWConnectionThread::DoOutQueueIsEmpty() {
  WithClient([](TCustomKWClient& C) {
    C.Connection_OutQueueIsEmpty();
    return TErrorCode(0);
  });
  return true;
}

void TKWConnectionThread::DoError(TErrorCode Code) {
  if (IgnoreErrors) return;
  FErrorReported = true;
  Log("Error: " + GetErrorString(Code) + " (" + std::to_string(Code) + ")");
  CloseFTStream();
  WithClient([](TCustomKWClient& C) {
    C.Connection_Error();
    return TErrorCode(0);
  });
  auto* O = FOwner;
  Sync([O, Code] {
    if (O->OnError) O->OnError(O, Code);
  });
}

void TKWConnectionThread::DoHandleException(const std::exception& /*E*/) {
  // The text of an exception may carry anything the session handled; the log gets the code only.
  DoError(ERROR_UNEXPECTED_FAILURE);
}

void TKWConnectionThread::DoFinalize() {
  auto* O = FOwner;
  // The server closing before the sign-in is no quiet end: the caller is still waiting for the session.
  if (FConnecting && !FErrorReported && !Terminated()) DoError(ERROR_CONNECTION_CLOSED);
  CloseFTStream();
  if (FConnecting) Report(TkwConnectEvent::kwceEnd);
  bool Raise = false;
  {
    std::lock_guard Calls(O->FClientCallLock);
    {
      std::lock_guard L(FClientConnectedLock);
      if (FClientConnectReqCnt == 0 && FClientConnected) {
        FClientConnected = false;
        Raise = true;
      }
      FAuthenticated = false;
    }
    if (Raise && O->FClient) O->FClient->Connection_ClientDisconnected();
  }
  Sync([O, Raise] {
    if (Raise && O->OnClientDisconnected) O->OnClientDisconnected(O);
    if (O->OnDisconnected) O->OnDisconnected(O);
  });
  O->ConnectionThreadTerminated(this);
  // The peer learns at once that the session ended; the handle itself is closed with the thread object,
  // after its sender has stopped using it.
  FSocket->Shutdown();
}

// ---------------------------------------------------------------------------------------------------
// The component
// ---------------------------------------------------------------------------------------------------

TKWCommonClientConnection::TKWCommonClientConnection(TMainThreadDispatcher& Dispatcher)
    : FDispatcher(Dispatcher), FAlive(std::make_shared<bool>(true)) {}

TKWCommonClientConnection::~TKWCommonClientConnection() {
  SetActive(false);
  SetClient(nullptr);
  *FAlive = false;
  ReapEndedThreads();
}

bool TKWCommonClientConnection::GetAutoProxyRemember() {
  std::lock_guard L(FSettingsLock);
  return FAutoProxyRemember;
}

void TKWCommonClientConnection::SetAutoProxyRemember(bool V) {
  std::lock_guard L(FSettingsLock);
  FAutoProxyRemember = V;
  if (!V) {
    FAutoProxyUser.clear();
    FAutoProxyPwd.clear();
  }
}

bool TKWCommonClientConnection::GetActive() {
  std::lock_guard L(FThreadLock);
  return FThread != nullptr;
}

void TKWCommonClientConnection::ReapEndedThreads() {
  std::vector<std::unique_ptr<TKWConnectionThread>> Ended;
  {
    std::lock_guard L(FThreadLock);
    Ended.swap(FEnded);
  }
  Ended.clear();
}

void TKWCommonClientConnection::ConnectionThreadTerminated(TKWConnectionThread* Thread) {
  std::lock_guard L(FThreadLock);
  if (FThread.get() == Thread) FEnded.push_back(std::move(FThread));
}

void TKWCommonClientConnection::SetActive(bool Value) {
  if (Value) {
    ReapEndedThreads();
    std::lock_guard L(FThreadLock);
    if (FThread) return;
    auto S = std::make_unique<TProxyClientSocket>();
    {
      std::lock_guard SL(FSettingsLock);
      S->SetTimeOut(FTimeOut);
      S->SetHost(FHost);
      S->SetPort(FPort);
      S->SetUseProxy(FUseProxy);
      S->SetProxyHost(FProxyHost);
      S->SetProxyPort(FProxyPort);
      S->SetUserName(FProxyUserName);
      S->SetUserPassword(FProxyUserPassword);
      S->SetUseProxyToResolveHost(FUseProxyToResolveHost);
      S->SetPROXYVersion(FPROXYVersion);
      S->SetAutoProxy(FAutoProxy);
      S->SetAutoProxyUser(FAutoProxyUser);
      S->SetAutoProxyPwd(FAutoProxyPwd);
      S->SetAutoProxyRemember(FAutoProxyRemember);
    }
    FThread = std::make_unique<TKWConnectionThread>(this, std::move(S), GetTimeOut(), GetKeepAliveInterval());
    FThread->Start();
    return;
  }
  TKWConnectionThread* T;
  {
    std::lock_guard L(FThreadLock);
    T = FThread.get();
    if (T) {
      T->IgnoreErrors = true;
      T->Terminate();
    }
  }
  // The ending thread may wait for calls on this thread: they run here while it ends. Closed from inside
  // one of them, the thread ends once it has returned and goes with the next start or this component.
  bool Ended = true;
  if (T) {
    if (FDispatcher.IsMainThread())
      Ended = T->RunUntilEnded();
    else
      T->WaitEnded();
  }
  {
    std::lock_guard L(FThreadLock);
    if (T && FThread.get() == T) FEnded.push_back(std::move(FThread));
  }
  if (Ended) ReapEndedThreads();
}

bool TKWCommonClientConnection::GetAuthenticated() const {
  std::lock_guard L(FThreadLock);
  return FThread && FThread->Authenticated();
}

bool TKWCommonClientConnection::GetClientConnected() const {
  std::lock_guard L(FThreadLock);
  return FThread && FThread->ClientConnected();
}

uint64_t TKWCommonClientConnection::SentBytes() const {
  std::lock_guard L(FThreadLock);
  return FThread ? FThread->SentBytes() : 0;
}

bool TKWCommonClientConnection::PostPacket(std::unique_ptr<TKWPacket> Packet) {
  std::lock_guard L(FThreadLock);
  if (!FThread || !FThread->Authenticated()) return false;
  FThread->PostPacket(Packet);
  return true;
}

std::unique_ptr<TOutStream> TKWCommonClientConnection::CreateOutStream(bool WaitPerChunk, bool DoNotCompress,
                                                                       Integer BufferSize, const void* Info,
                                                                       Integer InfoSize, Integer Kind) {
  std::lock_guard L(FThreadLock);
  if (!FThread || !FThread->Authenticated()) return nullptr;
  return FThread->CreateOutStream(WaitPerChunk, DoNotCompress, Kind, Info, InfoSize, BufferSize);
}

bool TKWCommonClientConnection::ClientConnect(Integer ClientType, Cardinal ClientCSVersion, const void* Data,
                                              Integer DataSize) {
  std::lock_guard L(FThreadLock);
  if (!FThread || !FThread->Authenticated()) return false;
  return FThread->DoClientConnect(ClientType, ClientCSVersion, Data, DataSize);
}

bool TKWCommonClientConnection::SendClientConnect(Integer ClientType, const void* Data, Integer DataSize) {
  return ClientConnect(ClientType, ENGINE_CLIENT_CS_VERSION, Data, DataSize);
}

void TKWCommonClientConnection::ClientDisconnect() {
  std::lock_guard L(FThreadLock);
  if (FThread && (FThread->ClientConnected() || FThread->ConnectRequestPending())) FThread->DoClientDisconnect();
}

void TKWCommonClientConnection::SendClientDisconnect() { ClientDisconnect(); }

TErrorCode TKWCommonClientConnection::OpenFTConnection(std::unique_ptr<TKWFileTransfereClientConnection>& FTC) {
  std::lock_guard L(FThreadLock);
  if (!FThread || !FThread->ClientConnected()) return ERROR_NOT_CONNECTED;
  FTC = FThread->CreateFTConnection();
  return FTC ? 0 : ERROR_FTC_ALREADY_CONNECTED;
}

// Not signed in, no answer comes: the link's end tells whoever waits for it.
void TKWCommonClientConnection::RequestFTCInfo() { (void)PostPacket(CreatePacket(PACKET_FTC_INFO, nullptr, 0)); }

TCustomKWClient* TKWCommonClientConnection::GetClient() {
  std::lock_guard L(FThreadLock);
  return FClient;
}

void TKWCommonClientConnection::SetClient(TCustomKWClient* Client) {
  TCustomKWClient* Old;
  {
    std::lock_guard L(FThreadLock);
    if (FDoNotChangeClient || Client == FClient) return;
    FDoNotChangeClient = true;
    Old = FClient;
  }
  if (Old) {
    bool Connected;
    {
      std::lock_guard L(FThreadLock);
      Connected = FThread && (FThread->ClientConnected() || FThread->ConnectRequestPending());
    }
    if (Connected) Old->DoClientDisconnect();
    Old->SetConnection(nullptr);
  }
  {
    // The session thread calls the client under the client-call lock: the swap waits for a call going on.
    std::lock_guard Calls(FClientCallLock);
    std::lock_guard L(FThreadLock);
    FClient = Client;
  }
  if (Client) Client->SetConnection(this);
  std::lock_guard L(FThreadLock);
  FDoNotChangeClient = false;
}

// ---------------------------------------------------------------------------------------------------
// Connection properties
// ---------------------------------------------------------------------------------------------------

void StoreConnectionProperties(TKWCommonClientConnection& C, TConnectionProperties& P) {
  P.Host = C.GetHost();
  P.Port = C.GetPort();
  P.UseProxy = C.GetUseProxy();
  P.ProxyHost = C.GetProxyHost();
  P.ProxyPort = C.GetProxyPort();
  P.ProxyUserName = C.GetProxyUserName();
  P.ProxyUserPassword = C.GetProxyUserPassword();
  P.UseProxyToResolveHost = C.GetUseProxyToResolveHost();
  P.UseCompression = C.GetUseCompression();
  P.PROXYVersion = C.GetPROXYVersion();
  P.UserEmail = C.GetUserEmail();
  P.UserName = C.GetUserName();
  P.UserPassword = C.GetUserPassword();
  P.BranchId = C.GetBranchId();
  P.AutoProxy = C.GetAutoProxy();
  P.AutoProxyUser = C.GetAutoProxyUser();
  P.AutoProxyPwd = C.GetAutoProxyPwd();
  P.AutoProxyRemember = C.GetAutoProxyRemember();
}

void RetrieveConnectionProperties(TKWCommonClientConnection& C, const TConnectionProperties& Properties) {
  const TConnectionProperties P = Properties;
  C.SetHost(P.Host);
  C.SetPort(P.Port);
  C.SetUseProxy(P.UseProxy);
  C.SetProxyHost(P.ProxyHost.Str());
  C.SetProxyPort(P.ProxyPort);
  C.SetProxyUserName(P.ProxyUserName.Str());
  C.SetProxyUserPassword(P.ProxyUserPassword.Str());
  C.SetUseProxyToResolveHost(P.UseProxyToResolveHost);
  C.SetUseCompression(P.UseCompression);
  C.SetPROXYVersion(P.PROXYVersion);
  C.SetUserEmail(P.UserEmail);
  C.SetUserName(P.UserName);
  C.SetUserPassword(P.UserPassword);
  C.SetBranchId(P.BranchId);
  C.SetAutoProxy(P.AutoProxy);
  C.SetAutoProxyUser(P.AutoProxyUser);
  C.SetAutoProxyPwd(P.AutoProxyPwd);
  C.SetAutoProxyRemember(P.AutoProxyRemember);
}

}  // namespace kw::net
