// A store file of the local server as it could lie on disk after a crash or a hand's edit: the input read as a
// whole file of each kind, and as the payload of a sound sessions file, so that the session records' checks
// are reached. What reads back writes back the same bytes, and of the session records those kept read back
// with none left out. Each call gets error strings of its own, as a caller that keeps none between files does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/KWSessionStore.h"
#include "server/KWStoreFile.h"

using namespace kw;
using namespace kw::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<Byte> Payload;
  for (TStoreKind Kind : {TStoreKind::Sessions, TStoreKind::SaveList}) {
    std::string Why;
    if (ParseStoreFile(Data, Size, Kind, 1 << 20, Payload, Why) &&
        EncodeStoreFile(Kind, Payload) != std::vector<Byte>(Data, Data + Size))
      __builtin_trap();
  }
  const std::vector<Byte> Whole = EncodeStoreFile(TStoreKind::Sessions, std::vector<Byte>(Data, Data + Size));
  std::string Why;
  if (!ParseStoreFile(Whole.data(), Whole.size(), TStoreKind::Sessions, Size, Payload, Why)) __builtin_trap();
  std::vector<TStoredSession> Sessions, Again;
  std::vector<std::string> Dropped, DroppedAgain;
  std::string SessionsWhy, AgainWhy;
  if (!ParseSessions(Payload.data(), Payload.size(), 1000, Sessions, Dropped, SessionsWhy)) return 0;
  // What is kept of them is sound as a whole: it reads back whole and writes back the same.
  const std::vector<Byte> Kept = EncodeSessions(Sessions);
  if (Dropped.empty() && Kept != std::vector<Byte>(Data, Data + Size)) __builtin_trap();
  if (!ParseSessions(Kept.data(), Kept.size(), 1000, Again, DroppedAgain, AgainWhy) || !DroppedAgain.empty() ||
      EncodeSessions(Again) != Kept)
    __builtin_trap();
  return 0;
}
