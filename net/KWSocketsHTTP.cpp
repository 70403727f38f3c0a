// The HTTP CONNECT tunnel of TProxyClientSocket: request, reply reading and Basic and NTLM authentication.
#include <ntlm.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "net/KWSockets.h"

namespace kw {

namespace {

// Steady time, so a change of the system clock cannot stretch or cut a reply's deadline; the
// values only make sense compared with each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Case-blind comparison for header names, schemes and "chunked". The sizes are compared first
// because this form of std::equal reads as many characters of B as A has.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && std::isspace(static_cast<unsigned char>(S[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(S[e - 1]))) --e;
  return S.substr(b, e - b);
}

// Standard Base64; false on a character outside the alphabet or a broken length.
bool Base64Decode(const std::string& Text, std::string& Data) {
  Data.clear();
  // acc takes six bits per character and bits counts those not yet written out; with eight or more
  // there, the top eight leave as a byte. "TW" gives 19 and 22, so 12 bits: byte 0x4D goes out and
  // 4 bits wait for the next character. Older bits shifted out of acc at the top are already
  // written.
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : Text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else return false;
    // Once a '=' was seen only more of them may follow.
    if (pad) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      Data += char((acc >> bits) & 0xFF);
    }
  }
  // Empty text passes and leaves Data empty; after a false result Data may still hold the bytes
  // decoded up to that point.
  return pad <= 2 && (Text.size() % 4) == 0;
}

// A reply's status line and header lines, without their line ends. Headers stay in the order
// received and duplicates are kept, since a proxy may send one Proxy-Authenticate line per scheme.
struct TReply {
  std::string StatusLine;
  std::vector<std::string> RawHeaders;
  std::vector<std::string> Values(const std::string& Name) const {
    std::vector<std::string> r;
    for (const std::string& h : RawHeaders) {
      const size_t colon = h.find(':');
      // Only the first colon splits, so a value may contain colons itself; a line without one is
      // passed over.
      if (colon != std::string::npos && SameText(Trim(h.substr(0, colon)), Name)) r.push_back(Trim(h.substr(colon + 1)));
    }
    return r;
  }
};

}  // namespace

// Appends what has arrived to FReplyBuffer and returns 0 only when at least one byte was added.
// The deadline is set once per reply by DoConnectViaHTTPProxy and not renewed here, so a peer
// sending single bytes cannot extend it.
TErrorCode TProxyClientSocket::FillReplyBuffer() {
  for (;;) {
    const int64_t left = FReplyDeadline - NowMs();
    if (left <= 0) return WSAETIMEDOUT;
    TFiredEvent fired;
    // Slices of a second at most, as the reading of a proxy's reply always waited.
    TErrorCode r = WaitForData(-1, Integer(std::min<int64_t>(left, 1000)), fired);
    if (r != 0) return r;
    if (fired == TFiredEvent::feError) return WSAEINTR;
    Integer count = 0;
    r = Available(count);
    if (r != 0) return r;
    // Receive waits for the exact length, so it is asked only for what Available reported.
    if (count > 0) {
      const size_t start = FReplyBuffer.size();
      FReplyBuffer.resize(start + size_t(count));
      r = Receive(&FReplyBuffer[start], count);
      if (r != 0) return r;
      return 0;
    }
    // Readable with nothing to read means that the peer has closed. After a mere time-out of the
    // slice the loop goes on until the deadline.
    if (fired == TFiredEvent::feSocket) return WSAECONNRESET;
  }
}

// Takes one line off the front of FReplyBuffer and leaves the bytes behind it for the next call.
// For "HTTP/1.0 200 OK" with its CR LF, lf is 16: Line gets 15 characters, and 17 bytes are
// counted and erased.
TErrorCode TProxyClientSocket::ReadLn(std::string& Line) {
  for (;;) {
    const size_t lf = FReplyBuffer.find('\n');
    if (lf != std::string::npos) {
      // A line feed without a carriage return before it is refused; testing lf for 0 first keeps
      // lf - 1 from wrapping.
      if (lf == 0 || FReplyBuffer[lf - 1] != '\r') return HTTP_ERROR_BAD_RESPONSE;
      FReplyHeaderBytes += lf + 1;
      if (FReplyHeaderBytes > MAX_HTTP_REPLY_HEADER) return HTTP_ERROR_BAD_RESPONSE;
      Line = FReplyBuffer.substr(0, lf - 1);
      FReplyBuffer.erase(0, lf + 1);
      return 0;
    }
    // A line that has not ended within the cap is refused instead of growing without bound.
    if (FReplyHeaderBytes + FReplyBuffer.size() > MAX_HTTP_REPLY_HEADER) return HTTP_ERROR_BAD_RESPONSE;
    const TErrorCode r = FillReplyBuffer();
    if (r != 0) return r;
  }
}

// Drops N bytes of a reply's body, buffered ones first, and keeps whatever follows them. N of 0
// returns without waiting. These bytes do not count towards MAX_HTTP_REPLY_HEADER; FReplyDeadline
// still limits the time.
TErrorCode TProxyClientSocket::SkipBytes(uint64_t N) {
  for (;;) {
    const size_t n = size_t(std::min<uint64_t>(N, FReplyBuffer.size()));
    FReplyBuffer.erase(0, n);
    N -= n;
    if (N == 0) return 0;
    const TErrorCode r = FillReplyBuffer();
    if (r != 0) return r;
  }
}

// One CONNECT exchange on a socket already connected to the proxy. Returns 0 for status 200, a
// socket or parse error, or HTTP_BASE_ERROR plus the status; NTLMData and AuthBasicRealm are
// filled only for 407.
TErrorCode TProxyClientSocket::DoConnectViaHTTPProxy(const std::string& AHost, Integer APort, std::string& NTLMData,
                                                     std::string& AuthBasicRealm, const std::string& ExtraHeaders) {
  NTLMData.clear();
  AuthBasicRealm.clear();
  LogWriteLn("Protocol HTTP");
  FHTTPResponse.clear();
  // ExtraHeaders is either empty or whole lines each ended by CR LF, because the empty line that
  // closes the request follows it directly.
  const std::string request = "CONNECT " + AHost + ":" + std::to_string(APort) + " HTTP/1.0\r\n" + "Host: " + AHost +
                              "\r\n" + "User-Agent: KestrelwynClient\r\n" + "Proxy-Connection: keep-alive\r\n" +
                              "Connection: keep-alive\r\n" + ExtraHeaders + "\r\n";
  Raise(TProxySocketConnectEvent::psceConnecting);
  LogWriteLn("Sending \"CONNECT\" request");
  TErrorCode r = Send(request.data(), Integer(request.size()));
  if (r != 0) return r;
  LogWriteLn("Request posted");
  LogWriteLn("Reading response");
  // NTLMRound sends two requests over one connection, so remains of the earlier reply and its byte
  // count must not run into this one.
  FReplyBuffer.clear();
  FReplyHeaderBytes = 0;
  // One time-out over the whole reply, however slowly its bytes come.
  FReplyDeadline = NowMs() + (FTimeOut > 0 ? FTimeOut : 60000);

  TReply reply;
  r = ReadLn(reply.StatusLine);
  if (r != 0) return r;
  FHTTPResponse = reply.StatusLine;
  std::string line;
  // An empty line ends the headers. A read error leaves the loop too, but is returned only after
  // the log has received the headers that did come.
  for (;;) {
    r = ReadLn(line);
    if (r != 0 || line.empty()) break;
    reply.RawHeaders.push_back(line);
  }
  std::string text = "Response: " + reply.StatusLine;
  for (const std::string& h : reply.RawHeaders) text += "\r\n" + h;
  LogWriteLn(text);
  if (r != 0) return r;

  // Status "HTTP/x.y NNN text".
  const size_t sp = reply.StatusLine.find(' ');
  // In "HTTP/1.0 407 Denied" the blank is at 8, so the three characters from 9 give "407". The
  // digit test below keeps std::stoi from throwing.
  const std::string codeText = sp == std::string::npos ? std::string() : reply.StatusLine.substr(sp + 1, 3);
  if (codeText.size() != 3 || !std::all_of(codeText.begin(), codeText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return HTTP_ERROR_INTERNAL_FAILURE;
  const int code = std::stoi(codeText);

  // The body is read off even when the proxy refuses: the next request may use the same
  // connection, and its status line would otherwise be looked for in the old body.
  const std::vector<std::string> encoding = reply.Values("Transfer-Encoding");
  if (!encoding.empty() && SameText(encoding.front(), "chunked")) {
    r = ReadLn(line);
    while (r == 0 && Trim(line) != "0") {
      // Anything from ';' on is a chunk extension: "1A;x" gives "1A", so 26 bytes are skipped. At
      // most 15 hex digits stay below 2^60, which std::stoull can hold.
      const std::string sizeText = Trim(line.substr(0, line.find(';')));
      if (sizeText.empty() || sizeText.size() > 15 || !std::all_of(sizeText.begin(), sizeText.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
          }))
        return HTTP_ERROR_INTERNAL_FAILURE;
      r = SkipBytes(std::stoull(sizeText, nullptr, 16));
      if (r == 0) r = ReadLn(line);  // the end of the chunk
      if (r == 0) r = ReadLn(line);  // the next size
    }
    if (r == 0) r = ReadLn(line);
    if (r != 0) return r;
  } else {
    const std::vector<std::string> length = reply.Values("Content-Length");
    if (!length.empty()) {
      // Up to 18 decimal digits fit 64 bits, so the conversion below cannot overflow.
      const std::string& t = length.front();
      if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return HTTP_ERROR_INTERNAL_FAILURE;
      r = SkipBytes(std::stoull(t));
      if (r != 0) return r;
    }
  }
  // A status of 407 becomes 31407, which is HTTP_ERROR_AUTH_REQUIRED.
  TErrorCode result = code == 200 ? 0 : HTTP_BASE_ERROR + code;
  if (result == 0) {
    // What came behind the reply already belongs to the tunnel.
    FPending = FReplyBuffer;
    FReplyBuffer.clear();
  }
  if (result == HTTP_ERROR_AUTH_REQUIRED) {
    LogWriteLn("Authentication required");
    // Basic ends the search, while an NTLM offer found before it stays in NTLMData; the caller
    // looks at Basic first.
    for (const std::string& value : reply.Values("Proxy-Authenticate")) {
      const size_t blank = value.find(' ');
      const std::string scheme = value.substr(0, blank);
      const std::string rest = blank == std::string::npos ? std::string() : value.substr(blank + 1);
      if (SameText(scheme, "Basic")) {
        std::string realm;
        // Splits the parameters at comma and blank. From realm="Office", charset="UTF-8" the first
        // pair gives "Office" with its quotes, which are removed below. After the last pair pos
        // lies beyond the end and stops the loop.
        size_t pos = 0;
        while (pos <= rest.size()) {
          size_t next = rest.find(", ", pos);
          if (next == std::string::npos) next = rest.size();
          const std::string pair = rest.substr(pos, next - pos);
          const size_t eq = pair.find('=');
          if (eq != std::string::npos && SameText(Trim(pair.substr(0, eq)), "realm")) realm = Trim(pair.substr(eq + 1));
          pos = next + 2;
        }
        if (realm.size() >= 2 && realm.front() == '"' && realm.back() == '"') realm = realm.substr(1, realm.size() - 2);
        // The prefix keeps the string non-empty even for an empty realm, so non-empty means that
        // Basic was offered; the caller cuts these six characters off again.
        AuthBasicRealm = "Basic " + realm;
        break;
      }
      // In a first offer rest is normally empty; in the answer to the type 1 message it carries
      // the Base64 challenge.
      if (SameText(scheme, "NTLM")) NTLMData = "NTLM " + rest;
    }
  }
  return result;
}

// OnProxyLogin must be set, which the caller has checked. The handler gets FAutoProxyUser,
// FAutoProxyPwd and FAutoProxyRemember by reference, so its changes are what the following attempt
// sends, and they stay even after a cancel.
bool TProxyClientSocket::LoginPrompt(const std::string& AProxyHost, Integer AProxyPort, const std::string& Realm) {
  LogWriteLn("Trying to query user for login details");
  bool cancel = false;
  OnProxyLogin(this, AProxyHost + ":" + std::to_string(AProxyPort), Realm, FAutoProxyUser, FAutoProxyPwd,
               FAutoProxyRemember, cancel);
  if (cancel) LogWriteLn("Connection canceled");
  return !cancel;
}

// Sends type 1, takes the challenge from the 407 reply and answers with type 3. Both requests must
// go over the same connection, since NTLM authenticates the connection and the challenge belongs
// to it.
TErrorCode TProxyClientSocket::NTLMRound(const std::string& Domain, std::string& NTLMData, std::string& AuthBasicRealm) {
  // The library's buffers are fixed; longer names are refused rather than cut.
  if (FAutoProxyUser.size() > 255 || FAutoProxyPwd.size() > 255 || Domain.size() > 255) return ERROR_UNEXPECTED_RESPONSE;
  tSmbNtlmAuthRequest request;
  std::memset(&request, 0, sizeof request);
  buildSmbNtlmAuthRequest_noatsplit(&request, FAutoProxyUser.c_str(), Domain.c_str());
  const std::string type1 = BASE64EncodeData(&request, Integer(SmbLength(&request)));
  TErrorCode r = DoConnectViaHTTPProxy(FHost, FPort, NTLMData, AuthBasicRealm, "Proxy-Authorization: NTLM " + type1 + "\r\n");
  // Only a 407 can carry the challenge. Any other result is final, including 0 when the proxy
  // opens the tunnel at once.
  if (r != HTTP_ERROR_AUTH_REQUIRED) return r;

  const size_t blank = NTLMData.find(' ');
  // Without an NTLM header in the reply NTLMData is empty and fails here.
  if (!SameText(NTLMData.substr(0, blank), "NTLM")) return ERROR_UNEXPECTED_RESPONSE;
  std::string challengeBytes;
  if (blank == std::string::npos || !Base64Decode(Trim(NTLMData.substr(blank + 1)), challengeBytes))
    return ERROR_UNEXPECTED_RESPONSE;
  // The challenge as sent: signature, type 2, and a domain field inside the bytes that came.
  tSmbNtlmAuthChallenge challenge;
  std::memset(&challenge, 0, sizeof challenge);
  constexpr size_t kFixed = offsetof(tSmbNtlmAuthChallenge, buffer);
  // 32 bytes cover each fixed field read below; the upper limit keeps the copy inside the
  // structure.
  if (challengeBytes.size() < 32 || challengeBytes.size() > kFixed + NTLM_MSG_BUFSIZE ||
      std::memcmp(challengeBytes.data(), "NTLMSSP\0", 8) != 0)
    return ERROR_UNEXPECTED_RESPONSE;
  std::memcpy(&challenge, challengeBytes.data(), challengeBytes.size());
  // Reads a little-endian number byte by byte, independent of alignment and the machine's byte
  // order: 02 00 00 00 gives 2.
  const auto le = [&](size_t At, size_t Bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < Bytes; ++i) v |= uint32_t(uint8_t(challengeBytes[At + i])) << (8 * i);
    return v;
  };
  if (le(8, 4) != 2) return ERROR_UNEXPECTED_RESPONSE;
  // The domain field (length at 12, offset at 16) must lie inside the bytes that came.
  const uint32_t domainLen = le(12, 2), domainOffset = le(16, 4);
  // Added in 64 bits, so an offset near 2^32 cannot wrap round and pass. An empty domain needs no
  // valid offset.
  if (domainLen > 0 && (domainOffset < kFixed || uint64_t(domainOffset) + domainLen > challengeBytes.size()))
    return ERROR_UNEXPECTED_RESPONSE;
  challenge.bufIndex = uint32_t(challengeBytes.size() > kFixed ? challengeBytes.size() - kFixed : 0);

  tSmbNtlmAuthResponse response;
  std::memset(&response, 0, sizeof response);
  buildSmbNtlmAuthResponse_noatsplit(&challenge, &response, FAutoProxyUser.c_str(), FAutoProxyPwd.c_str());
  std::string message(reinterpret_cast<const char*>(&response), size_t(SmbLength(&response)));
  // "NTLM response only": the NT response goes in the LM field as well, so the weak LM hash of the password
  // never leaves the machine. Fields: LM at 12, NT at 20 (length 2 bytes, offset at +4, little-endian).
  const auto field = [&](size_t At, size_t& Offset, size_t& Length) {
    Length = size_t(uint8_t(message[At])) | size_t(uint8_t(message[At + 1])) << 8;
    Offset = 0;
    for (size_t i = 0; i < 4; ++i) Offset |= size_t(uint8_t(message[At + 4 + i])) << (8 * i);
    return Offset + Length <= message.size();
  };
  size_t lmOffset = 0, lmLength = 0, ntOffset = 0, ntLength = 0;
  // Equal lengths are required because the replacement below must not move the data behind the LM
  // field, or the offsets in the message would no longer fit.
  if (!field(12, lmOffset, lmLength) || !field(20, ntOffset, ntLength) || lmLength != ntLength)
    return ERROR_UNEXPECTED_RESPONSE;
  message.replace(lmOffset, lmLength, message, ntOffset, ntLength);
  const std::string type3 = BASE64EncodeData(message.data(), Integer(message.size()));
  return DoConnectViaHTTPProxy(FHost, FPort, NTLMData, AuthBasicRealm, "Proxy-Authorization: NTLM " + type3 + "\r\n");
}

// Tries without credentials first. On a 407, and with a login handler set, it asks once and
// repeats the attempt on a new connection with Basic or NTLM; a second refusal is returned to the
// caller.
TErrorCode TProxyClientSocket::ConnectViaHTTPProxyLong(const std::string& AProxyHost, Integer AProxyPort) {
  std::string ntlmData, basicRealm;
  // Used for the first attempt and the retries; a connection still open is closed first so that
  // OpenSocket starts without one.
  auto connectProxy = [&](const char* ConnectedLine) {
    if (FSocket.load() >= 0) {
      LogWriteLn("Closing connection");
      CloseHandle();
    }
    LogWriteLn("Connecting to proxy server " + AProxyHost + ":" + std::to_string(AProxyPort));
    const TErrorCode r = OpenSocket(AProxyHost, AProxyPort, true);
    if (r == 0) LogWriteLn(ConnectedLine);
    return r;
  };

  TErrorCode r = connectProxy("Connected to proxy server");
  if (r == 0) {
    r = DoConnectViaHTTPProxy(FHost, FPort, ntlmData, basicRealm, std::string());
    if (r == 0) Raise(TProxySocketConnectEvent::psceConnect);
  }
  if (r != 0) LogFailed(r);
  if (r != HTTP_ERROR_AUTH_REQUIRED || !OnProxyLogin) return r;

  // The refused connection is not kept open while the user is asked; connectProxy makes a new one
  // afterwards.
  CloseHandle();
  if (!basicRealm.empty()) {
    if (!LoginPrompt(AProxyHost, AProxyPort, basicRealm.substr(6))) return ERROR_CANCELLED;
    r = connectProxy("Connected to proxy server, basic authorization");
    if (r == 0) {
      const std::string credentials = FAutoProxyUser + ":" + FAutoProxyPwd;
      r = DoConnectViaHTTPProxy(FHost, FPort, ntlmData, basicRealm,
                                "Proxy-Authorization: Basic " +
                                    BASE64EncodeData(credentials.data(), Integer(credentials.size())) + "\r\n");
    }
  } else if (!ntlmData.empty()) {
    // Serves both as the realm shown in the prompt and as the domain of the type 1 message.
    const std::string domain = GetEnvironmentVariable("USERDOMAIN");
    if (!LoginPrompt(AProxyHost, AProxyPort, domain)) return ERROR_CANCELLED;
    r = connectProxy("Connected to proxy server, NTLM authorization");
    if (r == 0) r = NTLMRound(domain, ntlmData, basicRealm);
  } else {
    LogWriteLn("Unsupported authorization scheme");
    return ERROR_UNSUPPORTED_AUTH_SCHEME;
  }
  if (r == 0) Raise(TProxySocketConnectEvent::psceConnect);
  else LogFailed(r);
  return r;
}

}  // namespace kw
