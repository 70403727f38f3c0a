// The far end of the server link for the tests: the local server's frames, key exchange and sign-in
// (server/KWPacketPeer.h) under the tests' names, with the loopback servers and the main-thread loop.
#pragma once

#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "net/HugeNumbers.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnection.h"
#include "net/KWMainThread.h"
#include "net/KWScramble.h"
#include "net/KWSockets.h"
#include "server/KWPacketPeer.h"
#include "tests/common/TestDispatcher.h"
#include "tests/net/NetTestSupport.h"

namespace kwtest {

using kw::Byte;
using kw::Word;
using kw::server::Bytes;
using kw::server::Deflated;
using kw::server::MakeFrame;
using kw::server::Scrambled;
using kw::server::TFrame;
using kw::server::TPacketPeer;

// A socket over an already connected descriptor.
class TAdoptedSocket : public kw::TSocketReaderWriter {
public:
  explicit TAdoptedSocket(int Fd) { FSocket = Fd; }
};

}  // namespace kwtest
