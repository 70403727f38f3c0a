// The session client: the packet connection signed in to the server. The component keeps the server, proxy
// and account settings, starts and stops sessions and raises their events on the main thread; the session
// thread opens the socket, exchanges keys, signs in, dispatches session packets and routes incoming
// streams to the attached engine client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "contract/KWModulesCommon.h"
#include "engine/foundation/KWUtils.h"
#include "net/HugeNumbers.h"
#include "net/KWClientConnection.h"
#include "net/KWConnection.h"
#include "net/KWMainThread.h"

namespace kw::net {

// Session packet types of the server link.
inline constexpr Word PACKET_ERROR = 1;
inline constexpr Word PACKET_IGNORED = 2;
inline constexpr Word PACKET_CLIENTS_INFO = 9;
inline constexpr Word PACKET_SESSIONS_LIST = 10;
inline constexpr Word PACKET_USER_INFO = 11;
inline constexpr Word PACKET_FTC_INFO = 14;
inline constexpr Cardinal CS_VERSION = 11;
inline constexpr Word PROTOCOL_VERSION = 2;
// The engine client's protocol version in its client-connect request.
inline constexpr Cardinal ENGINE_CLIENT_CS_VERSION = 4;
// While the client asks for it, a session silent this long sends an ignored frame: well inside the server's
// idle bound (30 minutes), so a saving from a slow source keeps its session.
inline constexpr Integer KEEP_ALIVE_INTERVAL_MS = 60000;

#pragma pack(push, 1)
struct TConnectionFirstPacket2 {
  Word Version;
  Byte UseCompression;
  Byte RSA130Key[17];
  Byte RSA130Modulus[17];
  Cardinal PlatformId;
  Cardinal OSVersionMaj;
  Cardinal OSVersionMin;
  Cardinal OSVersionBuild;
  char OSVersionExtra[128];
};
static_assert(sizeof(TConnectionFirstPacket2) == 181);

struct TKWAuthenticationPacket {
  Cardinal CS_Version;
  char UserName[20];
  char UserEMail[80];
  char UserPass[16];
  Cardinal BranchId;
  Byte Reserved[55];
};
static_assert(sizeof(TKWAuthenticationPacket) == 179);

struct TKWAuthenticationReply {
  Cardinal CS_Version;
  char UserName[20];
  char UserEMail[80];
  char UserPass[16];
  Cardinal UserRights;
  Byte Reserved;
  Cardinal QMUserId;
  Cardinal UserId;
  char ConnectionIdStr[46];
};
static_assert(sizeof(TKWAuthenticationReply) == 179);

struct TUserInfoPacket {
  char UserName[20];
  char UserEMail[80];
  char UserPass[16];
  Cardinal QMUserId;
  Byte Reserved;
};
static_assert(sizeof(TUserInfoPacket) == 121);

struct TFTCInfo {
  Cardinal Result;
  UInt64 DiskQuota;
  UInt64 RemainingQuota;
  FILETIME ExpiresOn;
};
static_assert(sizeof(TFTCInfo) == 28);

struct TSessionsListEntry {
  Cardinal SessionId;
  Cardinal ClientId;
  FILETIME CreatedAt;
  FILETIME LastAccess;
  FILETIME ExpiresAt;
  Byte Expired;
  Byte Reserved[32];
};
static_assert(sizeof(TSessionsListEntry) == 65);
#pragma pack(pop)

// A fixed text field: cut to its size, zero-filled; read back up to the first zero byte.
void PutText(char* Field, size_t Size, const std::string& Text);
std::string GetText(const char* Field, size_t Size);

struct TFTCAccountInfo {
  Cardinal GetInfoResult = 0;
  Int64 DiskQuota = 0;
  Int64 RemainingDiskSpace = 0;
  TDateTime ExpiresOn = 0;
};

struct TSessionInfo {
  Cardinal SessionId = 0;
  Cardinal ClientId = 0;
  TDateTime CreatedAt = 0, LastAccess = 0, ExpiresAt = 0;
  bool Expired = false;
};

struct TSessionsList {
  Cardinal ReservedCount = 0;  // entries of the first array, whose content is not used
  std::vector<TSessionInfo> Sessions;
};

// The sessions list of a type-10 payload; 40019 when it is shorter than its counts say.
[[nodiscard]] TErrorCode ParseSessionsList(const Byte* Data, size_t Size, TSessionsList& List);

class TKWConnectionThread;
class TKWFileTransfereClientConnection;

class TKWCommonClientConnection : public TKWClientConnection {
public:
  explicit TKWCommonClientConnection(TMainThreadDispatcher& Dispatcher);
  ~TKWCommonClientConnection() override;

  // Main thread only: starts a session, or stops it and waits until its thread has ended.
  void SetActive(bool Value);
  bool GetActive();
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Settings, each under the settings lock; a change takes effect at the next session.
#define KW_SETTING(Type, Name)   \
  Type Get##Name() {             \
    std::lock_guard L(FSettingsLock); \
    return F##Name;              \
  }                              \
  void Set##Name(Type V) {        \
    std::lock_guard L(FSettingsLock); \
    F##Name = V;                 \
  }
  KW_SETTING(Integer, TimeOut)
  KW_SETTING(Integer, KeepAliveInterval)
  KW_SETTING(std::string, Host)
  KW_SETTING(Integer, Port)
  KW_SETTING(bool, UseProxy)
  KW_SETTING(std::string, ProxyHost)
  KW_SETTING(Integer, ProxyPort)
  KW_SETTING(std::string, ProxyUserName)
  KW_SETTING(std::string, ProxyUserPassword)
  KW_SETTING(bool, UseProxyToResolveHost)
  KW_SETTING(bool, AutoProxy)
  KW_SETTING(std::string, AutoProxyUser)
  KW_SETTING(std::string, AutoProxyPwd)
  KW_SETTING(bool, UseCompression)
  KW_SETTING(TPROXYVersion, PROXYVersion)
  KW_SETTING(std::string, UserEmail)
  KW_SETTING(std::string, UserName)
  KW_SETTING(std::string, UserPassword)
  KW_SETTING(Integer, BranchId)
  KW_SETTING(Cardinal, UserRights)
  KW_SETTING(Cardinal, QMUserId)
  KW_SETTING(Cardinal, UserId)
  KW_SETTING(std::string, ConnectionIdStr)
  KW_SETTING(std::string, ConnectionLog)
#undef KW_SETTING
  bool GetAutoProxyRemember();
  // False also forgets the remembered proxy user and password.
  void SetAutoProxyRemember(bool V);

  // The job's view of the connection.
  bool GetAuthenticated() const override;
  bool GetClientConnected() const override;
  [[nodiscard]] bool PostPacket(std::unique_ptr<TKWPacket> Packet) override;
  std::unique_ptr<TOutStream> CreateOutStream(bool WaitPerChunk, bool DoNotCompress, Integer BufferSize,
                                              const void* Info, Integer InfoSize, Integer Kind) override;
  [[nodiscard]] bool SendClientConnect(Integer ClientType, const void* Data, Integer DataSize) override;
  void SendClientDisconnect() override;
  void SetClient(TCustomKWClient* Client) override;
  TCustomKWClient* GetClient();

  bool ClientConnect(Integer ClientType, Cardinal ClientCSVersion, const void* Data, Integer DataSize);
  void ClientDisconnect();
  // The session's remote storage (one at a time; 40034 without a connected client, 40104 when one exists).
  // The caller opens it and frees it.
  [[nodiscard]] TErrorCode OpenFTConnection(std::unique_ptr<TKWFileTransfereClientConnection>& FTC) override;
  // Asks for the storage account's figures (answered by OnGotFTCAccountInfo).
  void RequestFTCInfo();
  // Bytes of the current session's frames (0 without one).
  uint64_t SentBytes() const;

  // Events, all raised on the main thread, save OnKWConnectProxyLogin.
  std::function<void(TKWCommonClientConnection*, TkwConnectEvent)> OnConnection;
  std::function<void(TKWCommonClientConnection*)> OnDisconnected;
  std::function<void(TKWCommonClientConnection*, TErrorCode)> OnError;
  std::function<void(TKWCommonClientConnection*)> OnClientsInfoReceived;
  std::function<void(TKWCommonClientConnection*, const TSessionsList&)> OnGotSessionsList;
  std::function<void(TKWCommonClientConnection*)> OnClientConnected;
  std::function<void(TKWCommonClientConnection*)> OnClientDisconnected;
  std::function<void(TKWCommonClientConnection*)> OnUserInfoUpdated;
  std::function<void(TKWCommonClientConnection*, const TFTCAccountInfo&)> OnGotFTCAccountInfo;
  // Raised on the connection's thread, which waits for the answer (the user's): the main thread stays free
  // to show the question. Only the remembered account is then stored on the main thread.
  std::function<void(TKWCommonClientConnection*, const std::string& ProxyHost, const std::string& ProxyRealm,
                     std::string& UserName, std::string& UserPwd, bool& Remember, bool& Cancel)>
      OnKWConnectProxyLogin;

  TMainThreadDispatcher& Dispatcher() { return FDispatcher; }

private:
  friend class TKWConnectionThread;
  void ConnectionThreadTerminated(TKWConnectionThread* Thread);
  // Joins and frees session threads that have ended.
  void ReapEndedThreads();

  TMainThreadDispatcher& FDispatcher;
  std::recursive_mutex FSettingsLock;
  mutable std::recursive_mutex FThreadLock;
  std::unique_ptr<TKWConnectionThread> FThread;
  std::vector<std::unique_ptr<TKWConnectionThread>> FEnded;
  TCustomKWClient* FClient = nullptr;
  // Held by the session thread around its calls into FClient, and by the swap of FClient. Taken before the
  // client's locks, which come before FThreadLock: no call into the client holds FThreadLock.
  std::recursive_mutex FClientCallLock;
  bool FDoNotChangeClient = false;
  std::shared_ptr<bool> FAlive;  // main-thread flag for calls posted to the main thread

  Integer FTimeOut = 60000;
  Integer FKeepAliveInterval = KEEP_ALIVE_INTERVAL_MS;
  std::string FHost;  // no built-in server: the host is a setting only
  Integer FPort = 443;
  bool FUseProxy = false;
  std::string FProxyHost;
  Integer FProxyPort = 80;
  std::string FProxyUserName, FProxyUserPassword;
  bool FUseProxyToResolveHost = false;
  bool FAutoProxy = true;
  std::string FAutoProxyUser, FAutoProxyPwd;
  bool FAutoProxyRemember = true;
  bool FUseCompression = true;
  TPROXYVersion FPROXYVersion = TPROXYVersion::HTTP_PROXY;
  std::string FUserEmail, FUserName, FUserPassword;
  Integer FBranchId = 1;
  Cardinal FUserRights = 0, FQMUserId = 0, FUserId = 0;
  std::string FConnectionIdStr, FConnectionLog;
};

// Copies the component's settings into the host's record and back (the remembered proxy sign-in last, so
// a record that does not remember it leaves it empty).
void StoreConnectionProperties(TKWCommonClientConnection& Connection, TConnectionProperties& Properties);
void RetrieveConnectionProperties(TKWCommonClientConnection& Connection, const TConnectionProperties& Properties);

}  // namespace kw::net
