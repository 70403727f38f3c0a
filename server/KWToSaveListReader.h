// Reading a To Save List as the server does: the 59 header bytes, the zlib stream inflated within a limit,
// and the item records walked by their tags, every count and size checked against the bytes there and the
// folder records checked to nest.
#pragma once

#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/jobs/KWClientToSaveList.h"

namespace kw::server {

struct TToSaveListInfo {
  bool BitmapOnly = false;
  TGUID FilesId{};
  Int64 FilesSize = 0;
  Cardinal FilesCount = 0;
};

// The inflated items may take at most this many bytes.
inline constexpr size_t MAX_TOSAVE_LIST_ITEMS_BYTES = 256u << 20;
// Folders nest at most this deep.
inline constexpr size_t MAX_TOSAVE_LIST_DEPTH = 4096;

// A whole list, ending with its end record: 0, 40051 (a broken header or record), 40052 (not zlib) or
// 40046 (inflating past Limit).
[[nodiscard]] TErrorCode ReadToSaveList(const std::vector<Byte>& List, TToSaveListInfo& Info, std::vector<TToSaveListItem>& Items,
                          size_t Limit = MAX_TOSAVE_LIST_ITEMS_BYTES);

}  // namespace kw::server
