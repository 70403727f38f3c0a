// The server link's TCP transport: a blocking socket with time-outs and a wait for incoming data, and the
// client socket that reaches the server directly, through a SOCKS 4, 4A or 5 or HTTP CONNECT proxy, or
// through the HTTP proxy that the machine's own settings name. Every step is written to a connection log.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contract/KWModulesCommon.h"
#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWTypes.h"
#include "net/KWProxy.h"

namespace kw {

// Result codes of the socket layer (besides the WinSock codes that system errors map to).
inline constexpr TErrorCode SOCKS4_ERROR = 30001;
inline constexpr TErrorCode SOCKS4_ERROR_INVALID_VERSION = 30002;
inline constexpr TErrorCode SOCKS_ERROR_CANT_CONNECT = 30004;
inline constexpr TErrorCode SOCKS_ERROR_RESOLVING_HOST = 30007;
inline constexpr TErrorCode SOCKS5_BASE_ERROR = 30010;
inline constexpr TErrorCode SOCKS5_ERROR_ADDRESS_TYPE = 30018;
inline constexpr TErrorCode SOCKS5_ERROR_AUT_METHOD_NOT_SUPPORTED = 30266;
inline constexpr TErrorCode SOCKS5_ERROR_AUTENTIFICATION_FAILED = 30267;
inline constexpr TErrorCode HTTP_BASE_ERROR = 31000;
inline constexpr TErrorCode HTTP_ERROR_BAD_RESPONSE = 31001;
inline constexpr TErrorCode HTTP_ERROR_INTERNAL_FAILURE = 31002;
inline constexpr TErrorCode HTTP_ERROR_AUTH_REQUIRED = 31407;
inline constexpr TErrorCode ERROR_CANCELLED = 1223;
inline constexpr TErrorCode WSAEINTR = 10004;
inline constexpr TErrorCode WSAENOTSOCK = 10038;
inline constexpr TErrorCode WSAETIMEDOUT = 10060;
inline constexpr TErrorCode WSAECONNRESET = 10054;

inline constexpr Integer SOCKET_LINGER_TIMEOUT = 5;  // seconds
// Longest status line and header block of a proxy's reply.
inline constexpr size_t MAX_HTTP_REPLY_HEADER = 64 * 1024;

// The WinSock code of an errno value, so that the system's texts of those codes apply.
TErrorCode WinSockErrorFromErrno(int Errno);
// The WinSock code of a getaddrinfo failure (11001 host not found ...).
TErrorCode WinSockErrorFromResolver(int EaiCode);

enum class TFiredEvent : Byte { feTimeOut = 0, feError = 1, feSocket = 2, feEvent = 3 };

enum class TProxySocketConnectEvent : Byte {
  psceHostLookup = 0,
  psceProxyConnecting = 1,
  psceProxyConnect = 2,
  psceProxyAuthenticate = 3,
  psceProxyAuthenticated = 4,
  psceConnecting = 5,
  psceConnect = 6
};

class TSocketReaderWriter {
public:
  TSocketReaderWriter();
  virtual ~TSocketReaderWriter();
  TSocketReaderWriter(const TSocketReaderWriter&) = delete;
  TSocketReaderWriter& operator=(const TSocketReaderWriter&) = delete;

  // Bytes ready to be read without waiting.
  [[nodiscard]] TErrorCode Available(Integer& Count);
  // Reads exactly Len bytes; a peer that closes first gives 40042.
  [[nodiscard]] TErrorCode Receive(void* Buffer, Integer Len);
  // Sends all Len bytes.
  [[nodiscard]] TErrorCode Send(const void* Buffer, Integer Len);
  [[nodiscard]] TErrorCode ApplyTimeOut(Integer Ms);
  [[nodiscard]] TErrorCode ApplyLinger();
  // Waits until data arrives or the peer closes (feSocket), ExtraEvent (a readable descriptor, -1 for none)
  // fires (feEvent), or TimeOutMs runs out (feTimeOut). A Close from another thread ends the wait with
  // feError and 10004.
  [[nodiscard]] TErrorCode WaitForData(int ExtraEvent, Integer TimeOutMs, TFiredEvent& Fired);
  // Closed is set when the peer has closed the connection (tested without waiting).
  [[nodiscard]] TErrorCode CheckForDisconnect(bool& Closed);

  // Runs Call with the descriptor (-1 when there is none); a close from another thread meanwhile shuts the
  // connection down and leaves the closing to the end of Call.
  template <class F>
  auto WithHandle(F&& Call) {
    const THandleHold Hold(*this);
    return Call(Hold.Fd());
  }
  // Ends the connection for every thread that uses it; the descriptor stays until the socket is closed.
  void Shutdown();

protected:
  // A call's hold on the descriptor. A close while calls hold it only shuts the connection down, which ends
  // their waits, and the last of them closes it: the number cannot be handed to another file or socket of
  // the process while a call that loaded it may still pass it to the system.
  class THandleHold {
  public:
    explicit THandleHold(TSocketReaderWriter& Owner) : FOwner(Owner), FFd(Owner.HoldHandle()) {}
    ~THandleHold() {
      if (FFd >= 0) FOwner.ReleaseHandle();
    }
    THandleHold(const THandleHold&) = delete;
    THandleHold& operator=(const THandleHold&) = delete;
    int Fd() const { return FFd; }

  private:
    TSocketReaderWriter& FOwner;
    const int FFd;
  };
  // Closes the handle (shutting the connection down first, which wakes a blocked read of another thread);
  // while calls hold it, the last of them closes it.
  void CloseHandle();
  // Wakes every wait of the owning thread; emptied again by ResetWaitEvent.
  void SignalWaitEvent();
  void ResetWaitEvent();
  bool WaitEventSignalled() const;
  // Bytes that arrived behind a proxy's reply: they belong to the stream and are read first.
  std::string FPending;
  std::atomic<int> FSocket{-1};
  int FWaitEvent = -1;
  // Guards FSocket's changes, the holds and the descriptors closed while held.
  std::mutex FHandleLock;

private:
  // The open descriptor, held until ReleaseHandle; -1 (and no hold) when there is none.
  int HoldHandle();
  void ReleaseHandle();
  int FHolds = 0;
  std::vector<int> FClosing;  // shut down while held: closed when the last hold ends
};

using TOnProxySocketConnectEvent = std::function<void(class TProxyClientSocket* Sender, TProxySocketConnectEvent Event)>;
using TOnProxyLogin = std::function<void(class TProxyClientSocket* Sender, const std::string& ProxyHost,
                                         const std::string& ProxyRealm, std::string& User, std::string& Password,
                                         bool& Remember, bool& Cancel)>;

class TProxyClientSocket : public TSocketReaderWriter {
public:
  TProxyClientSocket();
  ~TProxyClientSocket() override;

  // The whole connect sequence; 0 when the connection to the server stands.
  [[nodiscard]] TErrorCode Open();
  // Ends the connection; another thread may call it to abort a running Open.
  void Close();
  bool IsOpen() const { return FOpen.load(); }
  // After Open: whether the connection goes straight to the server, with no proxy between.
  bool Direct() const { return FDirect; }

  // Setters store their value only while the socket is closed.
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& V);
  Integer Port() const { return FPort; }
  void SetPort(Integer V);
  bool UseProxy() const { return FUseProxy; }
  void SetUseProxy(bool V);
  std::string ProxyHost() const { return FProxyHost.Str(); }
  void SetProxyHost(const std::string& V);
  Integer ProxyPort() const { return FProxyPort; }
  void SetProxyPort(Integer V);
  std::string UserName() const { return FUserName.Str(); }
  void SetUserName(const std::string& V);
  std::string UserPassword() const { return FUserPassword.Str(); }
  void SetUserPassword(const std::string& V);
  bool UseProxyToResolveHost() const { return FUseProxyToResolveHost; }
  void SetUseProxyToResolveHost(bool V);
  TPROXYVersion PROXYVersion() const { return FPROXYVersion; }
  void SetPROXYVersion(TPROXYVersion V);
  Integer TimeOut() const { return FTimeOut; }
  void SetTimeOut(Integer V);
  bool AutoProxy() const { return FAutoProxy; }
  void SetAutoProxy(bool V);
  const std::string& AutoProxyUser() const { return FAutoProxyUser; }
  void SetAutoProxyUser(const std::string& V);
  const std::string& AutoProxyPwd() const { return FAutoProxyPwd; }
  void SetAutoProxyPwd(const std::string& V);
  bool AutoProxyRemember() const { return FAutoProxyRemember; }
  void SetAutoProxyRemember(bool V);
  // Longest run of a proxy auto-configuration script, in milliseconds.
  Integer ProxyScriptTimeOut() const { return FProxyScriptTimeOut; }
  void SetProxyScriptTimeOut(Integer V);

  // Read after Open: the log of its steps (lines ended by CR LF) and the status line of the last CONNECT reply.
  const std::string& ConnectionLog() const { return FConnectionLog; }
  const std::string& HTTPResponse() const { return FHTTPResponse; }

  TOnProxySocketConnectEvent OnConnectProgress;
  TOnProxyLogin OnProxyLogin;

  // The steps of Open, public for the tests of each handshake on an opened socket.
  [[nodiscard]] TErrorCode OpenSocket(const std::string& AHost, Integer APort, bool IsProxy);
  TErrorCode DoConnectViaSocks4Proxy(const std::string& AHost, Integer APort, const std::string& AUserName);
  TErrorCode DoConnectViaSocks4AProxy(const std::string& AHost, Integer APort, bool ResolveOnProxy,
                                      const std::string& AUserName);
  TErrorCode DoConnectViaSocks5Proxy(const std::string& AHost, Integer APort, bool ResolveOnProxy,
                                     const std::string& AUserPwd, const std::string& AUserName);
  TErrorCode DoConnectViaHTTPProxy(const std::string& AHost, Integer APort, std::string& NTLMData,
                                   std::string& AuthBasicRealm, const std::string& ExtraHeaders);
  [[nodiscard]] TErrorCode ConnectViaHTTPProxyLong(const std::string& AProxyHost, Integer AProxyPort);

private:
  void LogWriteLn(const std::string& Line);
  void LogFailed(TErrorCode Code);
  void Raise(TProxySocketConnectEvent Event);
  // IPv4 address in network order, or false with the WinSock code of the failure.
  bool ResolveHost(const std::string& AHost, uint32_t& Address, TErrorCode& Error);
  [[nodiscard]] TErrorCode SendSocks4Request(const std::string& Request);
  [[nodiscard]] TErrorCode SendAutentificationPacket_SOCKS5(const std::string& AUserPwd, const std::string& AUserName);
  [[nodiscard]] TErrorCode SendConnectionRequest_SOCKS5(const std::string& AHost, Integer APort, bool ResolveOnProxy);
  [[nodiscard]] TErrorCode ProcessConnectAnswer();
  // Reply lines of a proxy, all of the reply within FReplyDeadline and MAX_HTTP_REPLY_HEADER.
  [[nodiscard]] TErrorCode ReadLn(std::string& Line);
  [[nodiscard]] TErrorCode SkipBytes(uint64_t N);
  [[nodiscard]] TErrorCode FillReplyBuffer();
  [[nodiscard]] bool LoginPrompt(const std::string& AProxyHost, Integer AProxyPort, const std::string& Realm);
  [[nodiscard]] TErrorCode NTLMRound(const std::string& Domain, std::string& NTLMData, std::string& AuthBasicRealm);

  Integer FTimeOut = 60000;
  std::atomic<bool> FOpen{false};
  bool FDirect = false;
  std::string FHost;
  Integer FPort = 0;
  bool FUseProxy = false;
  TShortString255 FProxyHost;
  Integer FProxyPort = 0;
  TShortString255 FUserName;
  TShortString255 FUserPassword;
  bool FUseProxyToResolveHost = false;
  bool FAutoProxy = true;
  std::string FAutoProxyUser, FAutoProxyPwd;
  bool FAutoProxyRemember = true;
  Integer FProxyScriptTimeOut = DEFAULT_PROXY_SCRIPT_TIMEOUT;
  TPROXYVersion FPROXYVersion = TPROXYVersion::SOCKS_4;
  std::string FHTTPResponse;
  std::string FConnectionLog;
  // Reply reading of the HTTP tunnel.
  std::string FReplyBuffer;
  size_t FReplyHeaderBytes = 0;
  int64_t FReplyDeadline = 0;  // steady-clock milliseconds
};

}  // namespace kw
