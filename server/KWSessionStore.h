// The sessions the server knows, kept in its folder across restarts: a store file of fixed-size records,
// each checked when read (a file that fails a check is set aside and the server starts without it; a record
// that fails its own check is left out alone).
#pragma once

#include <string>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw::server {

// One session as the sessions list tells it; times are UTC FILETIME values.
struct TStoredSession {
  Cardinal Id = 0, ClientType = 0;
  UInt64 CreatedAt = 0, LastAccess = 0, ExpiresAt = 0;
};

// Id, client type, created, last access, expires: the record's size is part of the format.
inline constexpr size_t SESSION_RECORD_SIZE = 4 + 4 + 8 + 8 + 8;
static_assert(SESSION_RECORD_SIZE == 32, "the stored session record's size is part of the format");

// A count, then the records.
std::vector<Byte> EncodeSessions(const std::vector<TStoredSession>& Sessions);
// The records of a payload of at most MaxCount of them. False when the payload as a whole fails a check (the
// count against the bound and against the bytes there), which Why names. A record that fails its own check
// (its id in range and not an earlier record's, its times in order) is left out, and Dropped gets a line that
// names the record and the check. Why and Dropped are output only: whatever they held before does not count.
[[nodiscard]] bool ParseSessions(const Byte* Data, size_t Size, size_t MaxCount, std::vector<TStoredSession>& Sessions,
                   std::vector<std::string>& Dropped, std::string& Why);

}  // namespace kw::server
