// Item records of a To Save List as a client could send them (after a fixed, valid header, deflated here so
// that the input reaches the records), read by the local server's reader and, when it takes them, turned
// into a save log; and the raw input as a whole list. Every count and size of the records is outside input.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/jobs/KWClientToSaveList.h"
#include "server/KWServerSaving.h"
#include "server/KWToSaveListReader.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  server::TToSaveListInfo Info;
  std::vector<TToSaveListItem> Items;
  // The input as a whole list first: header checks and a stream that is rarely zlib.
  (void)server::ReadToSaveList(std::vector<Byte>(Data, Data + Size), Info, Items, 1 << 20);

  uLongf N = compressBound(uLong(Size));
  std::vector<Byte> Z(N);
  if (compress2(Z.data(), &N, Data, uLong(Size), 1) != Z_OK) return 0;
  // The records with names and sizes, then as tags alone.
  for (Byte BitmapOnly = 0; BitmapOnly < 2; ++BitmapOnly) {
    std::vector<Byte> L(59, 0);
    std::memcpy(L.data(), TO_SAVE_LIST_MAGIC, TO_SAVE_LIST_MAGIC_LENGTH);
    L[28] = 1;
    L[29] = BitmapOnly;
    L[58] = 1;
    L.insert(L.end(), Z.begin(), Z.begin() + long(N));
    if (server::ReadToSaveList(L, Info, Items, 1 << 20) != 0) continue;
    std::set<std::string> Saved;
    const server::TSavePlan P = server::PlanSaveLog(Items, Saved, false);
    for (size_t i = 0; i < P.Keys.size(); i += 2) Saved.insert(P.Keys[i]);
    const server::TSavePlan Again = server::PlanSaveLog(Items, Saved, true);
    if (Again.Commands.size() > P.Commands.size() || P.FileOf.size() != P.Commands.size()) __builtin_trap();
  }
  return 0;
}
