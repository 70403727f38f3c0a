// A TCP listener on 127.0.0.1 whose connections the kernel accepts and nobody ever greets: a peer that
// stays silent, for the waits and cancels of a client that expects a greeting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kwtest {

class TSilentListener {
public:
  TSilentListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(FFd, 4) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
      return;
    FPort = ntohs(A.sin_port);
  }
  ~TSilentListener() {
    if (FFd >= 0) ::close(FFd);
  }
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;

  // 0 when the listener could not be set up.
  uint16_t Port() const { return FPort; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};

}  // namespace kwtest
