#include "server/KWServerSaving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/foundation/KWErrors.h"
#include "engine/jobs/KWFilesSaver.h"
#include "server/KWStoreFile.h"
#include "server/KWToSaveListReader.h"

namespace kw::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_SAVED_FILE = 64u << 20;
constexpr const char* LIST_EXTENSION = ".list";

std::string Sha256Hex(const std::string& S) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(S.data(), S.size(), D, &N, EVP_sha256(), nullptr);
  static const char Hex[] = "0123456789abcdef";
  std::string R;
  for (unsigned i = 0; i < N; ++i) {
    R += Hex[D[i] >> 4];
    R += Hex[D[i] & 15];
  }
  return R;
}

// Sizes come from the client: their sums stop at the largest value instead of wrapping.
Int64 AddSizes(Int64 A, Int64 B) { return B > 0 && A > INT64_MAX - B ? INT64_MAX : A + B; }

void AddWide(std::string& K, const std::u16string& W) {
  K += std::to_string(W.size()) + ':';
  K.append(reinterpret_cast<const char*>(W.data()), W.size() * 2);
}

}  // namespace

std::string FilesIdText(const TGUID& Id) {
  char s[39];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(Id.D1), unsigned(Id.D2),
                unsigned(Id.D3), Id.D4[0], Id.D4[1], Id.D4[2], Id.D4[3], Id.D4[4], Id.D4[5], Id.D4[6], Id.D4[7]);
  return s;
}

TSavePlan PlanSaveLog(const std::vector<TToSaveListItem>& Items, const std::set<std::string>& Saved, bool SkipSaved) {
  TSavePlan P;
  auto Emit = [&](Byte C, Integer File = -1) {
    P.Commands.push_back(C);
    P.FileOf.push_back(File);
  };
  // The place of every item: its index among the children at each level, which no selection changes.
  std::vector<size_t> Place = {0};
  auto PlaceText = [&] {
    std::string T;
    for (size_t I : Place) T += std::to_string(I) + '/';
    return T;
  };
  for (size_t i = 0; i < Items.size(); ++i) {
    const TToSaveListItem& It = Items[i];
    switch (It.Kind) {
      case sikFileNotSelected:
        Emit(slcSkipFile);
        ++Place.back();
        break;
      case sikFolderNotSelected:
        Emit(slcSkipFolder);
        ++Place.back();
        break;
      case sikFolder:
        Emit(slcEnterFolder);
        Place.push_back(0);
        break;
      case sikFolderEnd:
        Emit(slcLeaveFolder);
        Place.pop_back();
        if (!Place.empty()) ++Place.back();
        break;
      case sikFile: {
        size_t End = i + 1;
        while (End < Items.size() && Items[End].Kind == sikFileStream) ++End;
        std::string Key = PlaceText();
        Int64 Size = 0;
        for (size_t s = i + 1; s < End; ++s) {
          AddWide(Key, Items[s].Name);
          Key += std::to_string(Items[s].Size) + ';';
          Size = AddSizes(Size, Items[s].Size);
        }
        const Integer File = Integer(P.Keys.size());
        P.Keys.push_back(Sha256Hex(Key));
        if (SkipSaved && Saved.count(P.Keys.back())) {
          Emit(slcSkipFile, File);
        } else {
          Emit(slcBeginFile, File);
          for (size_t s = i + 1; s < End; ++s) Emit(slcSaveStream, File);
          Emit(slcEndFile, File);
          P.BytesToSave = AddSizes(P.BytesToSave, Size);
          ++P.FilesToSave;
        }
        i = End < Items.size() && Items[End].Kind == sikFileEnd ? End : End - 1;
        ++Place.back();
        break;
      }
      case sikFileStream:
      case sikFileEnd:
        break;  // a reader that checked the list never leaves these outside a file
      case sikEOF:
        Emit(slcEndOfSaving);
        break;
    }
  }
  return P;
}

TSavingState::TSavingState(fs::path Folder, std::function<void(const std::string&)> Log)
    : FFolder(std::move(Folder)), FLog(std::move(Log)) {
  if (FFolder.empty()) return;
  // What a run that died while writing a list left: never renamed over a list, so never read.
  std::error_code ec;
  for (const auto& F : fs::directory_iterator(FFolder, ec))
    if (F.path().extension() == ".new" && F.is_regular_file(ec)) fs::remove(F.path(), ec);
  PruneLists();
}

fs::path TSavingState::SavedFile(const TGUID& Id) const {
  std::string T = FilesIdText(Id);
  return FFolder / (T.substr(1, T.size() - 2) + ".saved");
}

fs::path TSavingState::ListFile(const TGUID& Id) const {
  std::string T = FilesIdText(Id);
  return FFolder / (T.substr(1, T.size() - 2) + LIST_EXTENSION);
}

void TSavingState::PruneLists() {
  struct TKept {
    fs::path File;
    fs::file_time_type Used;
  };
  std::vector<TKept> Kept;
  std::error_code ec;
  const auto Oldest = fs::file_time_type::clock::now() - std::chrono::seconds(STORED_LIST_KEEP_SECONDS);
  for (const auto& F : fs::directory_iterator(FFolder, ec)) {
    if (F.path().extension() != LIST_EXTENSION || !F.is_regular_file(ec)) continue;
    const fs::file_time_type Used = F.last_write_time(ec);
    if (!ec && Used >= Oldest) Kept.push_back({F.path(), Used});
    else fs::remove(F.path(), ec);
  }
  if (Kept.size() <= MAX_STORED_LISTS) return;
  std::sort(Kept.begin(), Kept.end(), [](const TKept& A, const TKept& B) { return A.Used > B.Used; });
  for (size_t i = MAX_STORED_LISTS; i < Kept.size(); ++i) fs::remove(Kept[i].File, ec);
}

bool TSavingState::LoadList(const TGUID& Id, TEntry& E) {
  if (FFolder.empty()) return false;
  const fs::path File = ListFile(Id);
  std::vector<Byte> List;
  std::string Why;
  TStoreRead R = ReadStoreFile(File, TStoreKind::SaveList, MAX_STORED_LIST_BYTES, List, Why);
  if (R == TStoreRead::Missing) return false;
  if (R == TStoreRead::Failed) {
    // A passing error fails this saving's request alone: the list stays, and the next request reads it.
    Log("the To Save List of " + FilesIdText(Id) + " cannot be read now: " + Why);
    return false;
  }
  TToSaveListInfo Info;
  std::vector<TToSaveListItem> Items;
  if (R == TStoreRead::Read) {
    // The list is checked as when it came: the bytes on disk are outside input again.
    if (const TErrorCode rc = ReadToSaveList(List, Info, Items); rc != 0)
      Why = "the list does not read: " + GetErrorString(rc) + " (" + std::to_string(rc) + ")";
    else if (FilesIdText(Info.FilesId) != FilesIdText(Id))
      Why = "the list is of files tree " + FilesIdText(Info.FilesId);
    if (!Why.empty()) R = TStoreRead::Damaged;
  }
  if (R == TStoreRead::Damaged) {
    Log(SetAsideStoreFile(File, Why));
    return false;
  }
  E.Items = std::move(Items);
  E.HasList = true;
  return true;
}

TSavingState::TEntry& TSavingState::Entry(const TGUID& Id) {
  const std::string Key = FilesIdText(Id);
  // Files trees a client named but sent no list for are not kept for ever: the oldest of them go (what
  // they saved is on disk and read again when they come back).
  while (!FEntries.count(Key) && FEntries.size() >= MAX_ENTRIES) {
    auto Oldest = FEntries.end();
    for (auto It = FEntries.begin(); It != FEntries.end(); ++It)
      if (!It->second.HasList && (Oldest == FEntries.end() || It->second.Used < Oldest->second.Used)) Oldest = It;
    if (Oldest == FEntries.end()) break;
    FEntries.erase(Oldest);
  }
  TEntry& E = FEntries[Key];
  E.Used = ++FClock;
  if (!E.Loaded) {
    // What an earlier run saved. A log the system cannot read just now stays as it is and is read again at the
    // next request, and no plan is made without it; one that fails a check (no regular file, past its bound)
    // counts for nothing.
    std::vector<Byte> Bytes;
    std::string Why;
    const TStoreRead R =
        FFolder.empty() ? TStoreRead::Missing : ReadWholeFile(SavedFile(Id), MAX_SAVED_FILE, Bytes, Why);
    if (R == TStoreRead::Failed) Log("the saved files of " + FilesIdText(Id) + " cannot be read now: " + Why);
    E.Loaded = R != TStoreRead::Failed;
    for (size_t At = 0; At < Bytes.size();) {
      const Byte* Start = Bytes.data() + At;
      const Byte* Stop = static_cast<const Byte*>(std::memchr(Start, '\n', Bytes.size() - At));
      const size_t Length = Stop ? size_t(Stop - Start) : Bytes.size() - At;
      if (Length == 64) E.Saved.emplace(reinterpret_cast<const char*>(Start), Length);
      At += Length + 1;
    }
  }
  return E;
}

void TSavingState::PutList(const TGUID& Id, std::vector<TToSaveListItem> Items, const std::vector<Byte>& List) {
  std::lock_guard L(FLock);
  TEntry& E = Entry(Id);
  E.Items = std::move(Items);
  E.HasList = true;
  if (!FFolder.empty() && !List.empty()) {
    std::string Why = "more than " + std::to_string(MAX_STORED_LIST_BYTES) + " bytes";
    if (List.size() <= MAX_STORED_LIST_BYTES && WriteStoreFile(ListFile(Id), TStoreKind::SaveList, List, Why))
      PruneLists();
    else
      Log("the To Save List of " + FilesIdText(Id) + " is not kept for a restart: " + Why);
  }
  size_t Lists = 0;
  for (auto& [K, V] : FEntries) Lists += V.HasList;
  // Only the newest few lists stay in memory; the saved files of each stay on disk.
  while (Lists > MAX_LISTS) {
    TEntry* Oldest = nullptr;
    for (auto& [K, V] : FEntries)
      if (V.HasList && (!Oldest || V.Used < Oldest->Used)) Oldest = &V;
    Oldest->Items.clear();
    Oldest->HasList = false;
    --Lists;
  }
}

void TSavingState::DropList(const TGUID& Id) {
  std::lock_guard L(FLock);
  TEntry& E = Entry(Id);
  E.Items.clear();
  E.HasList = false;
  std::error_code ec;
  if (!FFolder.empty()) fs::remove(ListFile(Id), ec);
}

bool TSavingState::Plan(const TGUID& Id, bool SkipSaved, TSavePlan& Plan) {
  std::lock_guard L(FLock);
  TEntry& E = Entry(Id);
  if (!E.Loaded || (!E.HasList && !LoadList(Id, E))) return false;
  Plan = PlanSaveLog(E.Items, E.Saved, SkipSaved);
  // A list a saving uses stays kept for another week.
  std::error_code ec;
  if (!FFolder.empty()) fs::last_write_time(ListFile(Id), fs::file_time_type::clock::now(), ec);
  return true;
}

bool TSavingState::MarkSaved(const TGUID& Id, const std::vector<std::string>& Keys) {
  std::lock_guard L(FLock);
  TEntry& E = Entry(Id);
  std::string Added;
  for (const std::string& K : Keys)
    if (E.Saved.insert(K).second) Added += K + '\n';
  if (FFolder.empty() || Added.empty()) return true;
  // Never waits on a FIFO left at the name, and writes into regular files only.
  const int Fd =
      open(SavedFile(Id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (Fd < 0) return false;
  struct stat St {};
  const bool Regular = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
  bool Ok = Regular;
  for (size_t Done = 0; Ok && Done < Added.size();) {
    const ssize_t n = write(Fd, Added.data() + Done, Added.size() - Done);
    if (n < 0 && errno == EINTR) continue;
    Ok = n > 0;
    if (Ok) Done += size_t(n);
  }
  Ok = Ok && fsync(Fd) == 0;
  // A line cut short would glue itself to the next one: the file goes back to its whole lines.
  if (!Ok && Regular) (void)!ftruncate(Fd, St.st_size);
  return close(Fd) == 0 && Ok;
}

size_t TSavingState::SavedCount(const TGUID& Id) {
  std::lock_guard L(FLock);
  return Entry(Id).Saved.size();
}

}  // namespace kw::server
