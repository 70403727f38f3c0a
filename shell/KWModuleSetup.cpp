#include "shell/KWModuleSetup.h"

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

uint64_t Octal(const char* p, size_t n) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  if (i < n && (static_cast<unsigned char>(p[i]) & 0x80)) throw TArchiveError{"a size in binary form"};
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) throw TArchiveError{"an oversized number"};
    v = v * 8 + uint64_t(p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') throw TArchiveError{"a damaged header"};
  return v;
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The archive's name made a relative path that stays inside the folder, or an error.
std::string CleanName(std::string Name, bool& Folder) {
  if (Name.find('\0') != std::string::npos) throw TArchiveError{"a name with a NUL byte"};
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

// "path" of a pax extended header ("<len> path=<value>\n" records).
std::string PaxPath(const std::string& Data) {
  std::string path;
  size_t at = 0;
  while (at < Data.size()) {
    const size_t space = Data.find(' ', at);
    if (space == std::string::npos) break;
    const uint64_t len = std::strtoull(Data.substr(at, space - at).c_str(), nullptr, 10);
    if (len == 0 || at + len > Data.size()) throw TArchiveError{"a damaged extended header"};
    const std::string record = Data.substr(space + 1, at + len - space - 2);
    if (record.starts_with("path=")) path = record.substr(5);
    at += len;
  }
  return path;
}

class TReader {
 public:
  explicit TReader(const std::string& FileName) : FFile(gzopen(FileName.c_str(), "rb")) {
    if (!FFile) throw TArchiveError{"the archive cannot be opened"};
  }
  // Exactly N bytes or an error: an archive that ends early is truncated.
  void Read(char* Buffer, size_t N) {
    while (N > 0) {
      const int n = gzread(FFile.get(), Buffer, unsigned(std::min<size_t>(N, 1u << 20)));
      if (n <= 0) {
        int code = 0;
        const char* text = gzerror(FFile.get(), &code);
        throw TArchiveError{(n == 0 && code == Z_OK) || code == Z_BUF_ERROR
                                ? std::string("the archive is truncated")
                                : std::string("the archive is damaged: ") + text};
      }
      Buffer += n;
      N -= size_t(n);
    }
  }
  // After the end blocks: the compressed stream must have ended whole (its check sum read and right).
  void Finish() {
    char rest[4096];
    while (gzread(FFile.get(), rest, sizeof rest) > 0) {
    }
    int code = 0;
    const char* text = gzerror(FFile.get(), &code);
    if (code != Z_OK) throw TArchiveError{std::string("the archive is damaged: ") + text};
  }

 private:
  std::unique_ptr<gzFile_s, TGzCloser> FFile;
};

void WriteAllTo(int Fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(Fd, p, n);
    if (w <= 0) throw TArchiveError{std::string("cannot write: ") + strerror(errno)};
    p += w;
    n -= size_t(w);
  }
}

// Reads the whole archive into Stage (a fresh, empty folder of ours).
std::vector<TStaged> Stage(const std::string& Archive, const fs::path& StageDir, const TArchiveLimits& Limits) {
  TReader in(Archive);
  std::vector<TStaged> entries;
  std::set<std::string> seen;
  uint64_t total = 0;
  uint32_t count = 0;
  std::string longName;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    char h[512];
    in.Read(h, sizeof h);
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      char second[512];
      in.Read(second, sizeof second);  // the second end block: a cut archive lacks it
      in.Finish();
      return entries;
    }
    uint64_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (Octal(h + 148, 8) != sum) throw TArchiveError{"a header with a wrong check sum"};
    const uint64_t size = Octal(h + 124, 12);
    const char type = h[156];
    if (size > Limits.MaxBytes) throw TArchiveError{"an entry larger than a module can be"};
    const uint64_t padded = (size + 511) / 512 * 512;

    if (type == 'L' || type == 'x' || type == 'g') {
      if (size > 65536) throw TArchiveError{"an oversized extended header"};
      std::string data(padded, '\0');
      in.Read(data.data(), data.size());
      data.resize(size);
      if (type == 'L') longName = Field(data.data(), data.size());
      if (type == 'x') {
        const std::string path = PaxPath(data);
        if (!path.empty()) longName = path;
      }
      continue;
    }
    std::string name;
    if (!longName.empty()) {
      name = longName;
      longName.clear();
    } else {
      name = Field(h, 100);
      // The POSIX form keeps the start of a long name apart.
      if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345]) name = Field(h + 345, 155) + "/" + name;
    }
    bool folder = type == '5';
    if (type != '0' && type != '\0' && type != '5' && type != '7')
      throw TArchiveError{"the entry \"" + name + "\" is not a plain file or folder"};
    if (folder && (name == "." || name == "./")) continue;  // the archive's own top folder
    name = CleanName(name, folder);
    if (std::find(Limits.Reserved.begin(), Limits.Reserved.end(), name) != Limits.Reserved.end())
      throw TArchiveError{"the entry \"" + name + "\" would replace the shell's own file"};
    if (folder && size != 0) throw TArchiveError{"a folder with content"};
    if (++count > Limits.MaxEntries) throw TArchiveError{"too many entries"};
    total += size;
    if (total > Limits.MaxBytes) throw TArchiveError{"more content than a module can have"};
    if (!seen.insert(name).second) throw TArchiveError{"the entry \"" + name + "\" appears twice"};

    const fs::path target = StageDir / name;
    // Folders of a name come before it or are made for it; never through anything but our own folders.
    std::error_code ec;
    fs::create_directories(folder ? target : target.parent_path(), ec);
    if (ec) throw TArchiveError{"cannot stage \"" + name + "\": " + ec.message()};
    entries.push_back({name, folder});
    if (folder) continue;
    const mode_t mode = (Octal(h + 100, 8) & 0111) ? 0755 : 0644;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw TArchiveError{"cannot stage \"" + name + "\": " + strerror(errno)};
    try {
      uint64_t left = padded;
      uint64_t keep = size;
      while (left > 0) {
        const size_t n = size_t(std::min<uint64_t>(left, buffer.size()));
        in.Read(buffer.data(), n);
        const size_t useful = size_t(std::min<uint64_t>(keep, n));
        WriteAllTo(fd, buffer.data(), useful);
        keep -= useful;
        left -= n;
      }
      if (::fsync(fd) != 0 || ::close(fd) != 0) throw TArchiveError{"cannot write \"" + name + "\""};
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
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
    if (!ParseVersion(GetAppVersion((fs::path(stage) / Library).string()), v))
      throw TArchiveError{"the library \"" + Library + "\" carries no version"};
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
