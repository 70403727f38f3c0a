/*
 * Opens a TCP connection to a server, directly or through a proxy, and moves whole buffers over
 * it, reporting failures as WinSock-style codes. Open tries the configured proxy, then one
 * detected from the system settings, then a direct connection; the SOCKS handshakes run through
 * the same Send and Receive as later traffic. Threads share one descriptor: operations hold it
 * while they use it, so a close elsewhere ends the connection at once but frees the number only
 * after the last hold. Close also signals an event that wakes the waits in OpenSocket and
 * WaitForData; the next Open must reset it.
 */
#include "net/KWSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/KWProxy.h"

namespace kw {

// The WinSock numbers cannot be computed from errno, because Linux numbers its network errors
// differently: ECONNREFUSED is 111 there but 10061 here. An errno without an entry becomes 10022,
// so a failure never turns into 0, which means success.
TErrorCode WinSockErrorFromErrno(int Errno) {
  switch (Errno) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Sending on a connection that is already broken gives EPIPE, which callers see as a reset.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    // A blocking socket only gives EAGAIN when its send or receive time-out has run out.
    case EAGAIN: case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
  }
}

TErrorCode WinSockErrorFromResolver(int EaiCode) {
  switch (EaiCode) {
    case 0: return 0;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_NODATA: return 11004;
    case EAI_MEMORY: return 10055;
    // The real cause is in errno here, so this must be called right after getaddrinfo, before
    // another call can overwrite it.
    case EAI_SYSTEM: return WinSockErrorFromErrno(errno);
    default: return 11001;  // EAI_NONAME and the rest: host not found
  }
}

// ---------------------------------------------------------------------------------------------------
// TSocketReaderWriter
// ---------------------------------------------------------------------------------------------------

TSocketReaderWriter::TSocketReaderWriter() { FWaitEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TSocketReaderWriter::~TSocketReaderWriter() {
  CloseHandle();
  if (FWaitEvent >= 0) close(FWaitEvent);
}

// The exchange lets one caller take the descriptor; a second call finds -1 and does nothing.
// shutdown wakes threads blocked in recv or send. While holds exist the close is put off: if
// descriptor 12 were closed at once, the system could give 12 to a new connection, and the other
// thread's next recv would read from that one.
void TSocketReaderWriter::CloseHandle() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  const int fd = FSocket.exchange(-1);
  if (fd < 0) return;
  shutdown(fd, SHUT_RDWR);
  if (FHolds > 0) FClosing.push_back(fd);
  else close(fd);
}

// Ends the traffic in both directions but leaves the descriptor in FSocket, so CloseHandle must
// still follow.
void TSocketReaderWriter::Shutdown() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  if (const int fd = FSocket.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
}

// A result of -1 takes no hold and must not be released; any other needs exactly one
// ReleaseHandle, or closed descriptors stay open.
int TSocketReaderWriter::HoldHandle() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  const int fd = FSocket.load();
  if (fd >= 0) ++FHolds;
  return fd;
}

// The last release closes what CloseHandle parked. There can be several descriptors, because a new
// socket may be stored while an old one is still held, and a hold counts for all of them.
void TSocketReaderWriter::ReleaseHandle() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  if (--FHolds > 0) return;
  for (const int fd : FClosing) close(fd);
  FClosing.clear();
}

void TSocketReaderWriter::SignalWaitEvent() {
  const uint64_t one = 1;
  if (FWaitEvent >= 0) (void)!write(FWaitEvent, &one, sizeof one);
}

// One read sets the event's counter back to zero, however many signals came: three signals make it
// 3, and this read takes all 3. The descriptor is non-blocking, so with no signal the read returns
// at once.
void TSocketReaderWriter::ResetWaitEvent() {
  uint64_t v = 0;
  if (FWaitEvent >= 0) (void)!read(FWaitEvent, &v, sizeof v);
}

bool TSocketReaderWriter::WaitEventSignalled() const {
  pollfd p{FWaitEvent, POLLIN, 0};
  return FWaitEvent >= 0 && poll(&p, 1, 0) > 0;
}

TErrorCode TSocketReaderWriter::Available(Integer& Count) {
  Count = 0;
  int n = 0;
  const THandleHold hold(*this);
  if (hold.Fd() < 0) return WSAENOTSOCK;
  if (ioctl(hold.Fd(), FIONREAD, &n) != 0) return WinSockErrorFromErrno(errno);
  Count = Integer(n + FPending.size());
  return 0;
}

// Success means that exactly Len bytes arrived. Bytes in FPending go first: for Len 10 with 4
// pending, those 4 are copied and recv is asked for the other 6. After an error part of the data
// may already be consumed, and the caller is not told how much. The time-out applies to each recv,
// not to the whole call.
TErrorCode TSocketReaderWriter::Receive(void* Buffer, Integer Len) {
  auto* p = static_cast<char*>(Buffer);
  size_t left = Len > 0 ? size_t(Len) : 0;
  if (!FPending.empty() && left > 0) {
    const size_t n = std::min(left, FPending.size());
    std::memcpy(p, FPending.data(), n);
    FPending.erase(0, n);
    p += n;
    left -= n;
  }
  if (left == 0) return 0;
  const THandleHold hold(*this);
  if (hold.Fd() < 0) return WSAENOTSOCK;
  while (left > 0) {
    const ssize_t n = recv(hold.Fd(), p, left, 0);
    // The peer ended the stream before Len bytes came, which is a failure here even if some did.
    if (n == 0) return ERROR_CONNECTION_CLOSED;
    if (n < 0) {
      if (errno == EINTR) continue;
      return WinSockErrorFromErrno(errno);
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

TErrorCode TSocketReaderWriter::Send(const void* Buffer, Integer Len) {
  const auto* p = static_cast<const char*>(Buffer);
  size_t left = Len > 0 ? size_t(Len) : 0;
  if (left == 0) return 0;
  const THandleHold hold(*this);
  if (hold.Fd() < 0) return WSAENOTSOCK;
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
    // would by default end the process. send may accept only part, hence the loop.
    const ssize_t n = send(hold.Fd(), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WinSockErrorFromErrno(errno);
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. A value of 0
// means no limit to the system. When the limit runs out, Send and Receive return 10060.
TErrorCode TSocketReaderWriter::ApplyTimeOut(Integer Ms) {
  timeval tv{};
  tv.tv_sec = Ms / 1000;
  tv.tv_usec = (Ms % 1000) * 1000;
  const THandleHold hold(*this);
  const int fd = hold.Fd();
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return WinSockErrorFromErrno(errno);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return WinSockErrorFromErrno(errno);
  return 0;
}

TErrorCode TSocketReaderWriter::ApplyLinger() {
  linger l{1, SOCKET_LINGER_TIMEOUT};
  const THandleHold hold(*this);
  if (setsockopt(hold.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return WinSockErrorFromErrno(errno);
  return 0;
}

TErrorCode TSocketReaderWriter::WaitForData(int ExtraEvent, Integer TimeOutMs, TFiredEvent& Fired) {
  Fired = TFiredEvent::feTimeOut;
  const THandleHold hold(*this);
  const int fd = hold.Fd();
  if (fd < 0) {
    Fired = TFiredEvent::feError;
    return WSAENOTSOCK;
  }
  // The system knows nothing of these bytes, so poll could wait although data is at hand.
  if (!FPending.empty()) {
    Fired = TFiredEvent::feSocket;
    return 0;
  }
  pollfd p[3] = {{fd, POLLIN | POLLRDHUP, 0}, {FWaitEvent, POLLIN, 0}, {ExtraEvent, POLLIN, 0}};
  const nfds_t count = ExtraEvent >= 0 ? 3 : 2;
  int rc;
  // A negative time-out waits without limit. After a signal interrupts it, the wait starts again
  // with the full time.
  do rc = poll(p, count, TimeOutMs < 0 ? -1 : TimeOutMs);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fired = TFiredEvent::feError;
    return WinSockErrorFromErrno(errno);
  }
  // Tested before the socket, because Close also shuts the socket down and that would look like
  // incoming data. The event is not consumed, so later waits end here too until ResetWaitEvent.
  if (p[1].revents) {
    Fired = TFiredEvent::feError;
    return WSAEINTR;
  }
  if (p[0].revents & POLLNVAL) {
    Fired = TFiredEvent::feError;
    return WSAENOTSOCK;
  }
  // A hang-up or socket error counts as feSocket too; the next Receive then finds the cause. If
  // both fire, the socket wins, and since poll consumes nothing the extra event is still there for
  // a later call.
  if (p[0].revents) Fired = TFiredEvent::feSocket;
  else if (count == 3 && p[2].revents) Fired = TFiredEvent::feEvent;
  return 0;
}

// Looks without waiting and without reading. The system reports POLLHUP and POLLERR even though
// they are not requested. Closed can be true while received data is still unread, because
// POLLRDHUP only says that the peer has stopped sending.
TErrorCode TSocketReaderWriter::CheckForDisconnect(bool& Closed) {
  Closed = false;
  const THandleHold hold(*this);
  if (hold.Fd() < 0) return WSAENOTSOCK;
  pollfd p{hold.Fd(), POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return WinSockErrorFromErrno(errno);
  Closed = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// TProxyClientSocket: settings
// ---------------------------------------------------------------------------------------------------

TProxyClientSocket::TProxyClientSocket() = default;

TProxyClientSocket::~TProxyClientSocket() {
  if (FOpen) Close();
}

// These setters silently drop the value while FOpen is set, which is from the start of Open, so
// the settings stay fixed during the connection attempt that reads them.
void TProxyClientSocket::SetHost(const std::string& V) { if (!FOpen) FHost = V; }
void TProxyClientSocket::SetPort(Integer V) { if (!FOpen) FPort = V; }
void TProxyClientSocket::SetUseProxy(bool V) { if (!FOpen) FUseProxy = V; }
void TProxyClientSocket::SetProxyHost(const std::string& V) { if (!FOpen) FProxyHost.Assign(V); }
void TProxyClientSocket::SetProxyPort(Integer V) { if (!FOpen) FProxyPort = V; }
void TProxyClientSocket::SetUserName(const std::string& V) { if (!FOpen) FUserName.Assign(V); }
void TProxyClientSocket::SetUserPassword(const std::string& V) { if (!FOpen) FUserPassword.Assign(V); }
void TProxyClientSocket::SetUseProxyToResolveHost(bool V) { if (!FOpen) FUseProxyToResolveHost = V; }
void TProxyClientSocket::SetPROXYVersion(TPROXYVersion V) { if (!FOpen) FPROXYVersion = V; }
void TProxyClientSocket::SetTimeOut(Integer V) { if (!FOpen) FTimeOut = V; }
void TProxyClientSocket::SetAutoProxy(bool V) { if (!FOpen) FAutoProxy = V; }
void TProxyClientSocket::SetAutoProxyUser(const std::string& V) { if (!FOpen) FAutoProxyUser = V; }
void TProxyClientSocket::SetAutoProxyPwd(const std::string& V) { if (!FOpen) FAutoProxyPwd = V; }
void TProxyClientSocket::SetAutoProxyRemember(bool V) { if (!FOpen) FAutoProxyRemember = V; }
void TProxyClientSocket::SetProxyScriptTimeOut(Integer V) { if (!FOpen) FProxyScriptTimeOut = V; }

void TProxyClientSocket::LogWriteLn(const std::string& Line) { FConnectionLog += Line + "\r\n"; }

void TProxyClientSocket::LogFailed(TErrorCode Code) {
  LogWriteLn("Connection failed: " + GetErrorString(Code) + " (" + std::to_string(Code) + ")");
}

void TProxyClientSocket::Raise(TProxySocketConnectEvent Event) {
  if (OnConnectProgress) OnConnectProgress(this, Event);
}

// ---------------------------------------------------------------------------------------------------
// Open and Close
// ---------------------------------------------------------------------------------------------------

TErrorCode TProxyClientSocket::Open() {
  // FOpen is set before anything is connected, and Close clears it, so the later tests of FOpen
  // tell a cancelled attempt from a failed one. A second call returns 0 at once, even while the
  // first is still connecting.
  if (FOpen.exchange(true)) return 0;
  FDirect = false;
  // The last Close left the event signalled; without the reset the new connect would end with
  // WSAEINTR.
  ResetWaitEvent();
  FPending.clear();
  FConnectionLog.clear();
  TErrorCode proxyResult = 0;
  LogWriteLn("Connecting to server " + FHost + ":" + std::to_string(FPort));

  // This non-zero start value leads on to the next routes when no proxy is configured.
  TErrorCode result = ERROR_NOT_CONNECTED;
  if (FUseProxy) {
    const std::string proxyHost = FProxyHost.Str();
    if (FPROXYVersion == TPROXYVersion::HTTP_PROXY) {
      // The tunnel opens its own connection to the proxy (and logs it): one connection, not a first one
      // that would only be closed again.
      result = ConnectViaHTTPProxyLong(proxyHost, FProxyPort);
    } else {
      LogWriteLn("Connecting to proxy server " + proxyHost + ":" + std::to_string(FProxyPort));
      result = OpenSocket(proxyHost, FProxyPort, true);
      if (result == 0) {
        LogWriteLn("Connected to proxy server");
        switch (FPROXYVersion) {
          case TPROXYVersion::SOCKS_4: result = DoConnectViaSocks4Proxy(FHost, FPort, FUserName.Str()); break;
          case TPROXYVersion::SOCKS_4A:
            result = DoConnectViaSocks4AProxy(FHost, FPort, FUseProxyToResolveHost, FUserName.Str());
            break;
          case TPROXYVersion::SOCKS_5:
            result = DoConnectViaSocks5Proxy(FHost, FPort, FUseProxyToResolveHost, FUserPassword.Str(), FUserName.Str());
            break;
          default:
            LogWriteLn("Unknown proxy server type");
            result = ERROR_NOT_CONNECTED;
        }
        if (result == 0) Raise(TProxySocketConnectEvent::psceConnect);
      }
    }
    if (result != 0 && result != ERROR_NOT_CONNECTED) LogFailed(result);
    proxyResult = result;
  }

  if (result != 0 && FAutoProxy && FOpen) {
    LogWriteLn("Automatically detecting proxy server");
    std::string foundHost;
    Integer foundPort = 0;
    // Close signals the wait event: the detection's programs, download and script run end with it.
    TProxyLookupControl control{FWaitEvent, FProxyScriptTimeOut, {}};
    const bool found = FindHTTPSorHTTPProxyForURL("https://" + FHost + ":" + std::to_string(FPort), FHost, foundHost,
                                                  foundPort, &control);
    if (!control.Failure.empty()) LogWriteLn(control.Failure);
    if (found) {
      LogWriteLn("Found proxy server " + foundHost + ":" + std::to_string(foundPort));
      result = ConnectViaHTTPProxyLong(foundHost, foundPort);
      proxyResult = result;
    }
  }

  if (result != 0 && FOpen) {
    LogWriteLn("Connecting directly");
    // Drops the socket of a failed proxy attempt first, since OpenSocket overwrites FSocket and
    // the old descriptor would be lost.
    CloseHandle();
    result = OpenSocket(FHost, FPort, false);
    FDirect = result == 0;
    if (result == 0) Raise(TProxySocketConnectEvent::psceConnect);
  }

  if (result != 0) {
    // Must come before Close, which clears FOpen itself: a cleared flag here means that the
    // connection was closed during the attempt.
    if (!FOpen) result = ERROR_CONNECTION_LOST;
    Close();
    // A proxy's error outranks that of the direct attempt: if the proxy gave 10061 and the direct
    // connection 10060, the caller gets 10061.
    if (proxyResult != 0) result = proxyResult;
  }
  if (result != 0) LogWriteLn("Connection result: " + GetErrorString(result) + " (" + std::to_string(result) + ")");
  else LogWriteLn("Connection result: OK");
  return result;
}

void TProxyClientSocket::Close() {
  if (!FOpen) return;
  // Cleared before the socket is taken. OpenSocket tests FOpen under FHandleLock, so it either
  // sees the close and drops its new descriptor, or has already stored it where CloseHandle finds
  // it.
  FOpen = false;
  SignalWaitEvent();
  CloseHandle();
}

// Takes the first IPv4 address, in network byte order, and leaves Address alone on failure. The
// lookup blocks and does not watch the wait event, so Close cannot cut it short.
bool TProxyClientSocket::ResolveHost(const std::string& AHost, uint32_t& Address, TErrorCode& Error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = AHost.empty() ? EAI_NONAME : getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    Error = WinSockErrorFromResolver(rc == 0 ? EAI_NONAME : rc);
    return false;
  }
  Address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return true;
}

namespace {
std::string Dotted(uint32_t Address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = Address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}
}  // namespace

// Once the descriptor is in FSocket, a failing return leaves it there, and the caller must close
// it; Open does so through CloseHandle or Close.
TErrorCode TProxyClientSocket::OpenSocket(const std::string& AHost, Integer APort, bool IsProxy) {
  Raise(TProxySocketConnectEvent::psceHostLookup);
  LogWriteLn("Resolving host " + AHost + " locally");
  uint32_t address = 0;
  TErrorCode error = 0;
  if (!ResolveHost(AHost, address, error)) return error;
  LogWriteLn("Host " + AHost + " resolved to " + Dotted(address));
  Raise(IsProxy ? TProxySocketConnectEvent::psceProxyConnecting : TProxySocketConnectEvent::psceConnecting);
  // Without the check the conversion to 16 bits would silently change the port: 65616 would become
  // 80.
  if (APort < 1 || APort > 65535) return 10049;  // WSAEADDRNOTAVAIL, as a connect to port 0 gives

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return WinSockErrorFromErrno(errno);
  {
    std::lock_guard<std::mutex> lock(FHandleLock);
    if (!FOpen) {  // closed from another thread meanwhile
      close(fd);
      return WSAEINTR;
    }
    FSocket = fd;
  }
  // Held through the connect: a close from another thread meanwhile leaves the number to this thread.
  const THandleHold hold(*this);
  if (hold.Fd() != fd) return WSAEINTR;  // closed in between, and by that thread
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(APort));
  sa.sin_addr.s_addr = address;
  // Non-blocking so that Close from another thread ends the wait; no limit of our own beyond the system's.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return WinSockErrorFromErrno(errno);
    // The socket turns writable when the connect ends, whether it succeeded or not, so SO_ERROR
    // must be read to learn the outcome.
    pollfd p[2] = {{fd, POLLOUT, 0}, {FWaitEvent, POLLIN, 0}};
    int rc;
    do rc = poll(p, 2, -1);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return WinSockErrorFromErrno(errno);
    if (p[1].revents) return WSAEINTR;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return WinSockErrorFromErrno(errno);
    if (soError != 0) return WinSockErrorFromErrno(soError);
  }
  // Send and Receive need a blocking socket: on a non-blocking one an empty queue gives EAGAIN at
  // once, which would be reported as time-out 10060.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return WinSockErrorFromErrno(errno);
  TErrorCode r = ApplyTimeOut(FTimeOut);
  if (r == 0) r = ApplyLinger();
  if (r != 0) return r;
  if (IsProxy) Raise(TProxySocketConnectEvent::psceProxyConnect);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// SOCKS 4, 4A and 5
// ---------------------------------------------------------------------------------------------------

namespace {
// High byte first, as the SOCKS requests need it: port 443 gives the bytes 1 and 187.
std::string PortBytes(Integer Port) { return {char((Port >> 8) & 0xFF), char(Port & 0xFF)}; }
std::string AddressBytes(uint32_t Address) { return std::string(reinterpret_cast<const char*>(&Address), 4); }
}  // namespace

// All 8 reply bytes are read although two are tested; the others would otherwise be taken for the
// server's first data. A valid reply starts with 0, and 90 means granted, so 91 gives
// SOCKS4_ERROR.
TErrorCode TProxyClientSocket::SendSocks4Request(const std::string& Request) {
  Raise(TProxySocketConnectEvent::psceConnecting);
  LogWriteLn("Sending request");
  TErrorCode r = Send(Request.data(), Integer(Request.size()));
  if (r != 0) return r;
  LogWriteLn("Outgoing connection requested");
  unsigned char reply[8];
  r = Receive(reply, sizeof reply);
  if (r != 0) return r;
  LogWriteLn("Proxy response received");
  if (reply[0] != 0) return SOCKS4_ERROR_INVALID_VERSION;
  if (reply[1] != 90) return SOCKS4_ERROR;
  return 0;
}

// This request has room for an IPv4 address but not for a name, so a failed local lookup ends the
// attempt. With the user name "bob" it is 2 + 2 + 4 + 3 + 1 = 12 bytes.
TErrorCode TProxyClientSocket::DoConnectViaSocks4Proxy(const std::string& AHost, Integer APort,
                                                       const std::string& AUserName) {
  LogWriteLn("Protocol SOCKS 4");
  if (AUserName.empty()) LogWriteLn("User name for proxy server is empty");
  uint32_t address = 0;
  TErrorCode error = 0;
  if (!ResolveHost(AHost, address, error)) return SOCKS_ERROR_RESOLVING_HOST;
  LogWriteLn("Host " + AHost + " resolved to " + Dotted(address));
  return SendSocks4Request(std::string("\x04\x01", 2) + PortBytes(APort) + AddressBytes(address) + AUserName +
                           std::string(1, '\0'));
}

TErrorCode TProxyClientSocket::DoConnectViaSocks4AProxy(const std::string& AHost, Integer APort,
                                                        bool ResolveOnProxy, const std::string& AUserName) {
  LogWriteLn("Protocol SOCKS 4A");
  if (AUserName.empty()) LogWriteLn("User name for proxy server is empty");
  const std::string head = std::string("\x04\x01", 2) + PortBytes(APort);
  const std::string form4A =
      head + std::string("\0\0\0\x01", 4) + AUserName + std::string(1, '\0') + AHost + std::string(1, '\0');
  if (ResolveOnProxy) {
    LogWriteLn("Resolving host " + AHost + " on the proxy server");
    return SendSocks4Request(form4A);
  }
  LogWriteLn("Resolving host " + AHost + " locally");
  uint32_t address = 0;
  TErrorCode error = 0;
  if (!ResolveHost(AHost, address, error)) {
    LogWriteLn("Cannot resolve host locally");
    LogWriteLn("Resolving host " + AHost + " on the proxy server");
    return SendSocks4Request(form4A);
  }
  LogWriteLn("Host " + AHost + " is resolved to " + Dotted(address));
  return SendSocks4Request(head + AddressBytes(address) + AUserName + std::string(1, '\0'));
}

// Each text follows its length byte: user "bob" with password "pw" makes 1, 3, "bob", 2, "pw", 8
// bytes in all. The caller reads the answer.
TErrorCode TProxyClientSocket::SendAutentificationPacket_SOCKS5(const std::string& AUserPwd,
                                                                const std::string& AUserName) {
  LogWriteLn("Sending authentication data");
  if (AUserPwd.empty()) LogWriteLn("Warning: password is empty");
  if (AUserName.empty()) LogWriteLn("Warning: user name is empty");
  // Both fields are at most 255 bytes (short texts); an empty one goes as a zero length.
  const std::string packet = std::string(1, '\x01') + char(AUserName.size()) + AUserName + char(AUserPwd.size()) + AUserPwd;
  return Send(packet.data(), Integer(packet.size()));
}

TErrorCode TProxyClientSocket::SendConnectionRequest_SOCKS5(const std::string& AHost, Integer APort,
                                                            bool ResolveOnProxy) {
  std::string request;
  if (!ResolveOnProxy) {
    LogWriteLn("Resolving host " + AHost + " locally");
    uint32_t address = 0;
    TErrorCode error = 0;
    if (ResolveHost(AHost, address, error)) {
      LogWriteLn("Host " + AHost + " resolved to " + Dotted(address));
      request = std::string("\x05\x01\x00\x01", 4) + AddressBytes(address) + PortBytes(APort);
    } else {
      LogWriteLn("Cannot resolve host locally");
    }
  }
  // Still empty when the proxy is to resolve the name or the local lookup failed; both cases send
  // the name itself.
  if (request.empty()) {
    LogWriteLn("Resolving host " + AHost + " on the proxy server");
    // The length travels in one byte: a longer name cannot be sent in this form.
    if (AHost.empty() || AHost.size() > 255) {
      LogWriteLn("Host name does not fit the request");
      return SOCKS_ERROR_RESOLVING_HOST;
    }
    // Type 3 announces a name with its length in front: "host" and port 443 give 4 + 1 + 4 + 2 =
    // 11 bytes.
    request = std::string("\x05\x01\x00\x03", 4) + char(AHost.size()) + AHost + PortBytes(APort);
  }
  LogWriteLn("Sending request");
  return Send(request.data(), Integer(request.size()));
}

// Reads the answer to its last byte although the bound address is not used, because leftover bytes
// would appear as the start of the server's data.
TErrorCode TProxyClientSocket::ProcessConnectAnswer() {
  LogWriteLn("Receiving response");
  // The head, then the bound address in the length its type gives.
  unsigned char head[4];
  TErrorCode r = Receive(head, sizeof head);
  if (r != 0) return r;
  LogWriteLn("SOCKS 5 response received");
  if (head[1] != 0) return SOCKS5_BASE_ERROR + head[1];
  Integer rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      // A name's length comes first. At most 255 + 2 port bytes follow, 257 in all, which fits
      // into bound.
      unsigned char len = 0;
      r = Receive(&len, 1);
      if (r != 0) return r;
      rest = len + 2;
      break;
    }
    default: return SOCKS5_ERROR_ADDRESS_TYPE;
  }
  unsigned char bound[257 + 2];
  return Receive(bound, rest);
}

TErrorCode TProxyClientSocket::DoConnectViaSocks5Proxy(const std::string& AHost, Integer APort, bool ResolveOnProxy,
                                                       const std::string& AUserPwd, const std::string& AUserName) {
  LogWriteLn("Protocol SOCKS 5");
  LogWriteLn("Sending authentication request");
  // Offers two methods: 0, no authentication, and 2, user name and password. The proxy answers
  // with its choice, or 255 if it accepts neither.
  TErrorCode r = Send("\x05\x02\x00\x02", 4);
  if (r != 0) return r;
  LogWriteLn("Receiving response");
  unsigned char reply[2];
  r = Receive(reply, 2);
  if (r != 0) return r;
  LogWriteLn("SOCKS 5 response received");
  if (reply[0] != 5 || reply[1] == 255) return SOCKS_ERROR_CANT_CONNECT;
  if (reply[1] == 0) {
    LogWriteLn("Authentication is not required");
    Raise(TProxySocketConnectEvent::psceConnecting);
  } else if (reply[1] == 2) {
    LogWriteLn("Authentication by user name and password");
    Raise(TProxySocketConnectEvent::psceProxyAuthenticate);
    r = SendAutentificationPacket_SOCKS5(AUserPwd, AUserName);
    if (r != 0) return r;
    r = Receive(reply, 2);
    if (r != 0) return r;
    if (reply[0] != 1 || reply[1] != 0) return SOCKS5_ERROR_AUTENTIFICATION_FAILED;
    Raise(TProxySocketConnectEvent::psceProxyAuthenticated);
    Raise(TProxySocketConnectEvent::psceConnecting);
  } else {
    return SOCKS5_ERROR_AUT_METHOD_NOT_SUPPORTED;
  }
  r = SendConnectionRequest_SOCKS5(AHost, APort, ResolveOnProxy);
  if (r != 0) return r;
  return ProcessConnectAnswer();
}

}  // namespace kw
