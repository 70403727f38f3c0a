// The module id of each edition: the client type its recovery client announces to the server, which the
// pages read to tell what the edition shows and offers.
#pragma once

#include "engine/foundation/KWTypes.h"

namespace kw {

enum TKWModuleId : Integer {
  miLostPartitions = 1,  // TKWClient
  miDeletedFiles = 8,    // TKWWrenfall
  miPhotos = 9,          // TKWGlimmerset
  miMacDrives = 12,      // TKWOrchardine
};

}  // namespace kw
