// Helpers of the socket tests: the connection log as lines, an echo round through an opened socket.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/KWSockets.h"

namespace kwtest {

inline std::vector<std::string> LogLines(const std::string& Log) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < Log.size()) {
    const size_t end = Log.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(Log.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(Log.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

inline bool LogHas(const std::string& Log, const std::string& Line) {
  for (const std::string& l : LogLines(Log))
    if (l == Line) return true;
  return false;
}

// Sends a pattern through the connection and reads it back from the echo server behind it.
inline ::testing::AssertionResult EchoRound(kw::TProxyClientSocket& S, size_t Size = 100000) {
  std::string data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) data[i] = char((i * 131 + 7) & 0xFF);
  std::string back(Size, '\0');
  // In pieces, so that no buffer on the way has to hold the whole pattern.
  for (size_t at = 0; at < Size; at += 65536) {
    const kw::Integer n = kw::Integer(std::min<size_t>(65536, Size - at));
    if (kw::TErrorCode r = S.Send(data.data() + at, n); r != 0) return ::testing::AssertionFailure() << "Send gave " << r;
    if (kw::TErrorCode r = S.Receive(back.data() + at, n); r != 0)
      return ::testing::AssertionFailure() << "Receive gave " << r;
  }
  if (back != data) return ::testing::AssertionFailure() << "echoed bytes differ";
  return ::testing::AssertionSuccess();
}

// A socket aimed at 127.0.0.1:ServerPort with the given proxy, no auto-detection, short time-out.
inline void Aim(kw::TProxyClientSocket& S, int ServerPort, bool UseProxy = false, int ProxyPort = 0,
                kw::TPROXYVersion Kind = kw::TPROXYVersion::SOCKS_4) {
  S.SetHost("127.0.0.1");
  S.SetPort(ServerPort);
  S.SetUseProxy(UseProxy);
  S.SetProxyHost("127.0.0.1");
  S.SetProxyPort(ProxyPort);
  S.SetPROXYVersion(Kind);
  S.SetAutoProxy(false);
  S.SetTimeOut(5000);
}

}  // namespace kwtest
