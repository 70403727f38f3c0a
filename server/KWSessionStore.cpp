/*
 * Turns the list of known sessions into a store file's payload and back, and keeps a
 * TKnownSessions object in step with that file. KeepIn names the file and starts the first Load,
 * which merges the file's sessions with those gathered meanwhile; Store writes the whole list out
 * again. FUnread ties the two directions together: while it is set, Load still has work to do and
 * Store writes nothing, so a file that could not be read is not replaced by a shorter list. Load,
 * Forget and Store use the shared fields without locking, so the caller has to hold FLock, as
 * KeepIn does.
 */
#include "server/KWSessionStore.h"

#include <algorithm>
#include <set>

#include "server/KWServerSession.h"
#include "server/KWStoreFile.h"

namespace kw::server {

namespace {

// A FILETIME tick is 100 nanoseconds, so ten million of them make a second.
constexpr UInt64 TICKS_PER_SECOND = 10000000ull;

}  // namespace

std::vector<Byte> EncodeSessions(const std::vector<TStoredSession>& Sessions) {
  std::vector<Byte> B;
  B.reserve(4 + Sessions.size() * SESSION_RECORD_SIZE);
  PutStoreLE(B, Sessions.size(), 4);
  for (const TStoredSession& S : Sessions) {
    // The records carry no field tags: order and widths here must match the offsets 0, 4, 8, 16
    // and 24 that ParseSessions reads.
    PutStoreLE(B, S.Id, 4);
    PutStoreLE(B, S.ClientType, 4);
    PutStoreLE(B, S.CreatedAt, 8);
    PutStoreLE(B, S.LastAccess, 8);
    PutStoreLE(B, S.ExpiresAt, 8);
  }
  return B;
}

bool ParseSessions(const Byte* Data, size_t Size, size_t MaxCount, std::vector<TStoredSession>& Sessions,
                   std::vector<std::string>& Dropped, std::string& Why) {
  Sessions.clear();
  Dropped.clear();
  Why.clear();
  if (Size < 4) {
    Why = "sessions: " + std::to_string(Size) + " bytes, no count";
    return false;
  }
  const uint64_t Count = StoreLE(Data, 4);
  if (Count > MaxCount) {
    Why = "sessions: count " + std::to_string(Count) + ", more than the bound of " + std::to_string(MaxCount);
    return false;
  }
  // The match is exact, so spare bytes fail as well: a count of 2 needs 64 bytes, a payload of 68.
  // The product cannot overflow, as Count came from four bytes. This check keeps the record reads
  // below inside Data.
  if (Count * SESSION_RECORD_SIZE != Size - 4) {
    Why = "sessions: count " + std::to_string(Count) + " needs " + std::to_string(Count * SESSION_RECORD_SIZE) +
          " bytes, " + std::to_string(Size - 4) + " there";
    return false;
  }
  std::set<Cardinal> Ids;
  for (uint64_t i = 0; i < Count; ++i) {
    const Byte* R = Data + 4 + i * SESSION_RECORD_SIZE;
    TStoredSession S;
    S.Id = Cardinal(StoreLE(R, 4));
    S.ClientType = Cardinal(StoreLE(R + 4, 4));
    S.CreatedAt = StoreLE(R + 8, 8);
    S.LastAccess = StoreLE(R + 16, 8);
    S.ExpiresAt = StoreLE(R + 24, 8);
    std::string Check;
    // An id is entered in Ids before its times are checked, so a later record with the same id
    // counts as a repeat even when the first one was dropped.
    if (S.Id == 0 || S.Id >= 0x80000000u) Check = "id " + std::to_string(S.Id) + " out of range";
    else if (!Ids.insert(S.Id).second) Check = "id " + std::to_string(S.Id) + " twice";
    else if (S.CreatedAt > S.LastAccess) Check = "created after its last access";
    else if (S.LastAccess > S.ExpiresAt) Check = "expires before its last access";
    // One record's fault costs that session alone.
    if (!Check.empty()) Dropped.push_back("session " + std::to_string(i) + ": " + Check);
    else Sessions.push_back(S);
  }
  return true;
}

void TKnownSessions::KeepIn(const std::filesystem::path& File, std::function<void(const std::string&)> Log) {
  std::lock_guard L(FLock);
  FFile = File;
  FLog = std::move(Log);
  FUnread = true;
  Load();
}

void TKnownSessions::Load() {
  if (!FUnread) return;
  std::vector<Byte> Payload;
  std::string Why;
  std::vector<TKnown> Read;
  std::vector<std::string> Dropped;
  TStoreRead R = ReadStoreFile(FFile, TStoreKind::Sessions, 4 + MAX_KNOWN_SESSIONS * SESSION_RECORD_SIZE, Payload, Why);
  if (R == TStoreRead::Failed) {
    // A passing error (a flood that took every descriptor) costs no session: the file stays unwritten until
    // it reads. One line until then, not one a connect.
    if (!FReadFailed && FLog)
      FLog("the sessions cannot be read now (" + Why + "): they are read again at the next request");
    FReadFailed = true;
    return;
  }
  // A file with a sound digest can still hold a bad list. Read is empty in that case, since
  // ParseSessions adds records only after the payload's own checks.
  if (R == TStoreRead::Read && !ParseSessions(Payload.data(), Payload.size(), MAX_KNOWN_SESSIONS, Read, Dropped, Why))
    R = TStoreRead::Damaged;
  if (R == TStoreRead::Damaged) {
    const std::string Line = SetAsideStoreFile(FFile, Why);
    if (FLog) FLog(Line);
  }
  if (FLog)
    for (const std::string& D : Dropped) FLog(FFile.filename().string() + ": " + D + ": that session is dropped");
  // A missing or damaged file counts as read too: from here on Store may write a new one.
  FUnread = FReadFailed = false;
  // What was taken while the file could not be read goes on after the file's sessions, as the later news of
  // a session both hold.
  for (const TKnown& K : FKnown) {
    auto It = std::find_if(Read.begin(), Read.end(), [&](const TKnown& F) { return F.Id == K.Id; });
    if (It == Read.end()) {
      Read.push_back(K);
      continue;
    }
    It->ClientType = K.ClientType;
    // With 500 and 900 in the file and 700 and 800 in memory, the session ends up with last access
    // 700 and expiry 900. CreatedAt stays the file's.
    It->LastAccess = std::max(It->LastAccess, K.LastAccess);
    It->ExpiresAt = std::max(It->ExpiresAt, K.ExpiresAt);
  }
  FKnown = std::move(Read);
  Forget(Clock());
  // The merge can exceed the bound; the sessions unused for longest go first.
  while (FKnown.size() > MAX_KNOWN_SESSIONS)
    FKnown.erase(std::min_element(FKnown.begin(), FKnown.end(),
                                  [](const TKnown& A, const TKnown& B) { return A.LastAccess < B.LastAccess; }));
}

void TKnownSessions::Forget(UInt64 Now) {
  const UInt64 Keep = UInt64(SESSION_FORGET_SECONDS) * TICKS_PER_SECOND;
  // The first test guards the unsigned subtraction: for a session that expires after Now it would
  // wrap to a huge value and erase a live session.
  std::erase_if(FKnown, [&](const TKnown& K) { return K.ExpiresAt < Now && Now - K.ExpiresAt > Keep; });
}

void TKnownSessions::Store() {
  if (FFile.empty() || FUnread) return;
  std::string Why;
  const bool Ok = WriteStoreFile(FFile, TStoreKind::Sessions, EncodeSessions(FKnown), Why);
  // One line when keeping them starts to fail, not one a connect.
  if (!Ok && !FStoreFailed && FLog) FLog("the sessions could not be kept: " + Why);
  FStoreFailed = !Ok;
}

}  // namespace kw::server
