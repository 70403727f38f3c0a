#include "shell/KWModuleSetup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"

namespace kw::shell {

const char* const SetupRetrieveFailedText = "Cannot retrieve setup file.";
const char* const SetupSaveFailedText = "Cannot save setup file to local disk.";
const char* const SetupInstallFailedText = "Setup reported that installation failed.";

namespace {

namespace fs = std::filesystem;

struct TGzCloser {
  void operator()(gzFile_s* f) const { gzclose(f); }
};

struct TArchiveError {
  std::string Text;
};

// One entry of the archive as it was staged.
struct TStaged {
  std::string Name;  // relative, "/"-separated, no trailing "/"
  bool Folder = false;
};

// The archive's name made a relative path that stays inside the folder, or an error.
std::string CleanName(std::string Name, bool& Folder) {
  while (Name.starts_with("./")) Name.erase(0, 2);
  Folder = Folder || Name.ends_with("/");
  while (Name.ends_with("/")) Name.pop_back();
  if (Name.empty() || Name.front() == '/') throw TArchiveError{"the entry \"" + Name + "\" is outside the folder"};
  size_t at = 0;
  while (at <= Name.size()) {
    size_t end = Name.find('/', at);
    if (end == std::string::npos) end = Name.size();
    const std::string part = Name.substr(at, end - at);
    if (part.empty() || part == "." || part == ".." || part.size() > 255 || part.find('\\') != std::string::npos)
      throw TArchiveError{"the entry \"" + Name + "\" is outside the folder"};
    at = end + 1;
  }
  return Name;
}

void ThrowIfCancelled(const TArchiveLimits& Limits) {
  if (Limits.Cancelled && Limits.Cancelled()) throw TArchiveError{"cancelled"};
}

// The compressed stream read to its end: a cut one is truncated, and its check sum must be right (the tar
// reader stops at the archive's end blocks and never reads that far). It may inflate to no more than
// Bound bytes: past the archive's end there is only padding.
void CheckCompressedWhole(const std::string& Archive, uint64_t Bound, const TArchiveLimits& Limits) {
  std::unique_ptr<gzFile_s, TGzCloser> file(gzopen(Archive.c_str(), "rb"));
  if (!file) throw TArchiveError{"the archive cannot be opened"};
  std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  int n;
  while ((n = gzread(file.get(), buffer.data(), unsigned(buffer.size()))) > 0) {
    ThrowIfCancelled(Limits);
    total += uint64_t(n);
    if (total > Bound) throw TArchiveError{"the compressed stream runs on past the archive's end"};
  }
  int code = 0;
  const char* text = gzerror(file.get(), &code);
  if (code == Z_BUF_ERROR) throw TArchiveError{"the archive is truncated"};
  if (n < 0 || code != Z_OK) throw TArchiveError{std::string("the archive is damaged: ") + text};
}

struct TArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive's reason, in the words the log has always used.
TArchiveError ReadError(archive* a) {
  const char* text = archive_error_string(a);
  const std::string why = text ? text : "unknown error";
  if (why.find("runcated") != std::string::npos) return {"the archive is truncated (" + why + ")"};
  return {"the archive is damaged: " + why};
}

void WriteAllTo(int Fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(Fd, p, n);
    if (w <= 0) throw TArchiveError{std::string("cannot write: ") + strerror(errno)};
    p += w;
    n -= size_t(w);
  }
}

// Walks the tar archive (gzip-compressed or plain) through libarchive and checks every entry: a plain file
// or folder, named inside the folder, within the limits. With StageDir empty nothing is written: that walk
// refuses a hostile archive before any of it is unpacked. Else each file is written into StageDir (a fresh,
// empty folder of ours), never through a link (the archive can hold none) and never over anything. End,
// when given, receives where the archive's end blocks end in the inflated stream.
std::vector<TStaged> Walk(const std::string& Archive, const fs::path& StageDir, const TArchiveLimits& Limits,
                          uint64_t* End = nullptr) {
  std::unique_ptr<archive, TArchiveFree> in(archive_read_new());
  if (!in) throw TArchiveError{"no memory for the archive reader"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), Archive.c_str(), 1 << 16) != ARCHIVE_OK) throw ReadError(in.get());
  std::vector<TStaged> entries;
  std::set<std::string> seen;
  uint64_t total = 0;
  uint32_t count = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) {
      if (End) *End = uint64_t(std::max<la_int64_t>(archive_filter_bytes(in.get(), 0), 0));
      return entries;
    }
    if (rc != ARCHIVE_OK) throw ReadError(in.get());
    ThrowIfCancelled(Limits);
    const char* path = archive_entry_pathname(e);
    std::string name = path ? path : "";
    const mode_t type = archive_entry_filetype(e);
    bool folder = type == AE_IFDIR;
    // Links (hard ones come as files naming another), devices, FIFOs and sparse files are refused.
    if ((type != AE_IFREG && !folder) || archive_entry_hardlink(e) || archive_entry_sparse_count(e) > 0)
      throw TArchiveError{"the entry \"" + name + "\" is not a plain file or folder"};
    const uint64_t size = archive_entry_size_is_set(e) ? uint64_t(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
    if (size > Limits.MaxBytes) throw TArchiveError{"an entry larger than a module can be"};
    if (folder && (name == "." || name == "./")) continue;  // the archive's own top folder
    name = CleanName(name, folder);
    if (std::find(Limits.Reserved.begin(), Limits.Reserved.end(), name) != Limits.Reserved.end())
      throw TArchiveError{"the entry \"" + name + "\" would replace the shell's own file"};
    if (folder && size != 0) throw TArchiveError{"a folder with content"};
    if (++count > Limits.MaxEntries) throw TArchiveError{"too many entries"};
    total += size;
    if (total > Limits.MaxBytes) throw TArchiveError{"more content than a module can have"};
    if (!seen.insert(name).second) throw TArchiveError{"the entry \"" + name + "\" appears twice"};
    entries.push_back({name, folder});

    // Without StageDir the data is read all the same: a cut or damaged stream shows before anything is
    // written.
    int fd = -1;
    if (!StageDir.empty()) {
      const fs::path target = StageDir / name;
      // Folders of a name come before it or are made for it; never through anything but our own folders.
      std::error_code ec;
      fs::create_directories(folder ? target : target.parent_path(), ec);
      if (ec) throw TArchiveError{"cannot stage \"" + name + "\": " + ec.message()};
      if (folder) continue;
      const mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) throw TArchiveError{"cannot stage \"" + name + "\": " + strerror(errno)};
    } else if (folder) {
      continue;
    }
    try {
      uint64_t read = 0;
      la_ssize_t n;
      while ((n = archive_read_data(in.get(), buffer.data(), buffer.size())) > 0) {
        ThrowIfCancelled(Limits);
        if (fd >= 0) WriteAllTo(fd, buffer.data(), size_t(n));
        read += uint64_t(n);
      }
      if (n < 0) throw ReadError(in.get());
      if (read != size) throw TArchiveError{"the archive is truncated"};
      if (fd >= 0 && ::fsync(fd) != 0) throw TArchiveError{"cannot write \"" + name + "\""};
    } catch (...) {
      if (fd >= 0) ::close(fd);
      throw;
    }
    if (fd >= 0 && ::close(fd) != 0) throw TArchiveError{"cannot write \"" + name + "\""};
  }
}

// The whole archive checked, then read into Stage. The entries are walked first, up to the archive's end
// blocks, so that the compressed stream's own end is read with a bound: a stream that inflates on past
// the archive is refused at once instead of inflated to its end.
std::vector<TStaged> Stage(const std::string& Archive, const fs::path& StageDir, const TArchiveLimits& Limits) {
  uint64_t end = 0;
  Walk(Archive, {}, Limits, &end);
  CheckCompressedWhole(Archive, end + Limits.TrailingBytes, Limits);
  return Walk(Archive, StageDir, Limits);
}

// A real folder (not a link to one), or nothing at all there.
bool FolderOrNothing(const fs::path& Path, bool& Exists) {
  struct stat st {};
  Exists = ::lstat(Path.c_str(), &st) == 0;
  return !Exists || S_ISDIR(st.st_mode);
}

// Puts the staged entries in place; on any failure undoes every step already taken.
class TPlacement {
 public:
  // Replaced files wait in Backup (a folder of ours beside Stage) until the setup is through.
  TPlacement(fs::path Stage, fs::path Backup, fs::path Target)
      : FStage(std::move(Stage)), FBackup(std::move(Backup)), FTarget(std::move(Target)) {}

  void Place(const std::vector<TStaged>& Entries) {
    const fs::path& backup = FBackup;
    int n = 0;
    for (const TStaged& e : Entries) {
      const fs::path target = FTarget / e.Name;
      // Every folder on the way must be a real folder of the program folder.
      fs::path walk = FTarget;
      for (const auto& part : fs::path(e.Name).parent_path()) {
        walk /= part;
        bool exists = false;
        if (!FolderOrNothing(walk, exists)) throw TArchiveError{"\"" + walk.string() + "\" is not a folder"};
        if (!exists) MakeFolder(walk);
      }
      bool exists = false;
      const bool isFolder = FolderOrNothing(target, exists);
      if (e.Folder) {
        if (!isFolder) throw TArchiveError{"\"" + target.string() + "\" is not a folder"};
        if (!exists) MakeFolder(target);
        continue;
      }
      if (exists && isFolder) throw TArchiveError{"\"" + target.string() + "\" is a folder"};
      std::string saved;
      if (exists) {
        saved = (backup / std::to_string(n++)).string();
        if (::rename(target.c_str(), saved.c_str()) != 0)
          throw TArchiveError{"cannot replace \"" + target.string() + "\": " + strerror(errno)};
        FSteps.push_back({target.string(), saved, false});
      }
      if (::rename((FStage / e.Name).c_str(), target.c_str()) != 0)
        throw TArchiveError{"cannot place \"" + target.string() + "\": " + strerror(errno)};
      if (!exists) FSteps.push_back({target.string(), "", false});
    }
  }

  void Undo() {
    for (auto it = FSteps.rbegin(); it != FSteps.rend(); ++it) {
      if (it->Folder)
        ::rmdir(it->Target.c_str());
      else if (!it->Saved.empty())
        ::rename(it->Saved.c_str(), it->Target.c_str());
      else
        ::unlink(it->Target.c_str());
    }
    FSteps.clear();
  }

 private:
  struct TStep {
    std::string Target, Saved;
    bool Folder;
  };
  void MakeFolder(const fs::path& Path) {
    if (::mkdir(Path.c_str(), 0755) != 0)
      throw TArchiveError{"cannot make \"" + Path.string() + "\": " + strerror(errno)};
    FSteps.push_back({Path.string(), "", true});
  }
  fs::path FStage, FBackup, FTarget;
  std::vector<TStep> FSteps;
};

std::string ChooseLibrary(const std::vector<TStaged>& Entries, const std::string& Wanted) {
  if (!Wanted.empty()) {
    for (const TStaged& e : Entries)
      if (!e.Folder && e.Name == Wanted) return e.Name;
    throw TArchiveError{"the archive holds no \"" + Wanted + "\""};
  }
  std::string found;
  for (const TStaged& e : Entries) {
    if (e.Folder || e.Name.find('/') != std::string::npos || !e.Name.ends_with(".so")) continue;
    if (!found.empty()) throw TArchiveError{"the archive holds more than one library and the list names none"};
    found = e.Name;
  }
  if (found.empty()) throw TArchiveError{"the archive holds no library"};
  return found;
}

}  // namespace

bool UnpackModuleArchive(const std::string& Archive, const std::string& ProgramFolder, const std::string& LibraryName,
                         std::string& Library, std::string& Detail, const TArchiveLimits& Limits,
                         const std::function<bool(const std::string&)>& Commit) {
  fs::path folder(ProgramFolder);
  if (folder.has_filename() == false) folder = folder.parent_path();
  // Beside the program, on the same file system, so that every rename is one step.
  std::string stage = (folder / ".kwsetup-XXXXXX").string();
  if (!::mkdtemp(stage.data())) {
    Detail = std::string("cannot make a folder beside the program: ") + strerror(errno);
    return false;
  }
  const std::string backup = stage + "-replaced";
  if (::mkdir(backup.c_str(), 0700) != 0) {
    Detail = std::string("cannot make a folder beside the program: ") + strerror(errno);
    ::rmdir(stage.c_str());
    return false;
  }
  TPlacement placement(stage, backup, folder);
  bool ok = false;
  try {
    const std::vector<TStaged> entries = Stage(Archive, stage, Limits);
    Library = ChooseLibrary(entries, LibraryName);
    int32_t v[4];
    if (!ParseVersion(GetFileVersion((fs::path(stage) / Library).string()), v))
      throw TArchiveError{"the library \"" + Library + "\" carries no version"};
    ThrowIfCancelled(Limits);
    placement.Place(entries);
    if (Commit && !Commit(Library)) throw TArchiveError{"the module's row could not be written"};
    ok = true;
  } catch (const TArchiveError& e) {
    Detail = e.Text;
  } catch (const std::exception& e) {
    Detail = e.what();
  }
  if (!ok) placement.Undo();
  std::error_code ec;
  fs::remove_all(stage, ec);
  fs::remove_all(backup, ec);
  return ok;
}

TModuleSetup::TModuleSetup(const TModuleInfo& Row, std::string ProgramFolder, std::string IniFileName)
    : FRow(Row), FProgramFolder(std::move(ProgramFolder)), FIniFileName(std::move(IniFileName)) {}

bool TModuleSetup::Run(std::string& ErrorText) {
  ErrorText.clear();
  Detail.clear();
  std::string temp = GetEnvironmentVariable("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  // A private folder: nobody can swap the archive between its check and its unpacking.
  std::string folder = temp + "/kwmod-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    ErrorText = SetupSaveFailedText;
    Detail = strerror(errno);
    return false;
  }
  const std::string setup = folder + "/" + FRow.Section + "setup.tar.gz";
  const TDownloadProgress progress = [this](uint64_t Position, uint64_t Total) {
    if (FCancel) return false;
    return !OnProgress || OnProgress(Position, Total);
  };
  bool ok = DownloadVerified(FRow.URL, FRow.Sha256, setup, progress, ErrorText, FRow.Size);
  if (!ok && ErrorText.empty()) ErrorText = SetupRetrieveFailedText;
  if (ok && FCancel) ok = false;
  if (ok) {
    // The row is written while the replaced files can still be put back.
    TArchiveLimits limits;
    limits.Cancelled = [this] { return FCancel.load(); };
    for (const std::string& own : {ShellFileName(), FIniFileName}) {
      const fs::path p(own);
      if (fs::path(FProgramFolder).lexically_normal() / "" == p.parent_path().lexically_normal() / "")
        limits.Reserved.push_back(p.filename().string());
    }
    ok = UnpackModuleArchive(setup, FProgramFolder, FRow.SetupFileName, Library, Detail, limits,
                             [this](const std::string& Name) {
                               const TIniFile ini(FIniFileName);
                               return ini.WriteString(FRow.Section, "INSTALLED", "1") &&
                                      ini.WriteString(FRow.Section, "FILENAME", Name);
                             });
    if (!ok) ErrorText = SetupInstallFailedText;
  }
  ::unlink(setup.c_str());
  ::rmdir(folder.c_str());
  return ok;
}

std::string ModuleTimeLeftText(uint32_t ElapsedMs, uint64_t Position, uint64_t TotalSize) {
  std::string left = RemainingTimeText(ElapsedMs, Position, TotalSize);
  if (left.empty()) return left;
  if (left.starts_with("less than")) left = "less than one minute remaining...";
  return "Estimated Time Left: " + left;
}

}  // namespace kw::shell
