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
#include <optional>
#include <set>

#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"

namespace kw::shell {

const char* const SetupRetrieveFailedText = "Cannot retrieve setup file.";
const char* const SetupSaveFailedText = "Cannot save setup file to local disk.";
const char* const SetupInstallFailedText = "Setup reported that installation failed.";

namespace {

namespace fs = std::filesystem;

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

// The archive's bytes as the tar reader takes them: a gzip stream of one member or more, inflated here, or
// a plain archive as it is. Every read of the file asks whether to stop, whatever the stream gives. What is
// read is bounded by what comes out: deflated data never needs an eighth more than the bytes it gives, and
// gzip's framing may take Limits.FramingBytes besides; past the archive's end (PassEnd) what is read and
// what comes out are each bounded by Limits.TrailingBytes. Names and comments are skipped, never kept.
class TSetupStream {
 public:
  TSetupStream(const std::string& Archive, const TArchiveLimits& Limits) : FLimits(Limits), FBuffer(1 << 16) {
    FFd = ::open(Archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw TArchiveError{"the archive cannot be opened"};
    // Only gzip's wrapper: its header's optional fields are read and dropped as they come.
    if (inflateInit2(&FZ, 16 + MAX_WBITS) != Z_OK) {
      ::close(FFd);
      throw TArchiveError{"no memory for the archive reader"};
    }
    FZ.next_in = FBuffer.data();
  }
  ~TSetupStream() {
    inflateEnd(&FZ);
    ::close(FFd);
  }
  TSetupStream(const TSetupStream&) = delete;
  TSetupStream& operator=(const TSetupStream&) = delete;

  // Up to Size bytes of the archive into Buffer, as soon as there are any; 0 at the stream's end.
  size_t Read(unsigned char* Buffer, size_t Size) {
    if (Size == 0) return 0;
    if (!FKnown) {
      while (FZ.avail_in < 2 && Fill()) {
      }
      FGzip = FZ.avail_in >= 2 && FZ.next_in[0] == 0x1f && FZ.next_in[1] == 0x8b;
      FInMember = FGzip;
      FKnown = true;
    }
    return FGzip ? Inflate(Buffer, Size) : Copy(Buffer, Size);
  }
  // What comes from here on lies past the archive's end blocks.
  void PassEnd() {
    FPastEnd = true;
    FReadAtEnd = FRead;
    FOutAtEnd = FOut;
  }
  uint64_t Out() const { return FOut; }

 private:
  // The next piece of the file after what is still unread; false at its end.
  bool Fill() {
    ThrowIfCancelled(FLimits);
    if (FEof) return false;
    if (FZ.avail_in > 0 && FZ.next_in != FBuffer.data()) std::memmove(FBuffer.data(), FZ.next_in, FZ.avail_in);
    FZ.next_in = FBuffer.data();
    ssize_t n;
    do {
      n = ::read(FFd, FBuffer.data() + FZ.avail_in, FBuffer.size() - FZ.avail_in);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw TArchiveError{std::string("cannot read the archive: ") + strerror(errno)};
    FEof = n == 0;
    FZ.avail_in += uInt(n);
    return n > 0;
  }

  size_t Copy(unsigned char* Buffer, size_t Size) {
    if (FZ.avail_in == 0 && !Fill()) return 0;
    const size_t n = std::min<size_t>(Size, FZ.avail_in);
    std::memcpy(Buffer, FZ.next_in, n);
    FZ.next_in += n;
    FZ.avail_in -= uInt(n);
    Count(n, n);
    return n;
  }

  size_t Inflate(unsigned char* Buffer, size_t Size) {
    for (;;) {
      if (!FInMember) {
        // Another member follows only where its magic does; whatever else follows is left unread, as
        // gzip leaves it.
        while (FZ.avail_in < 2 && Fill()) {
        }
        if (FZ.avail_in < 2 || FZ.next_in[0] != 0x1f || FZ.next_in[1] != 0x8b) return 0;
        if (inflateReset(&FZ) != Z_OK) throw TArchiveError{"the archive is damaged: a member cannot start"};
        FInMember = true;
      }
      if (FZ.avail_in == 0 && !Fill()) throw TArchiveError{"the archive is truncated"};
      FZ.next_out = Buffer;
      FZ.avail_out = uInt(std::min<size_t>(Size, 1u << 30));
      const uInt before = FZ.avail_in, room = FZ.avail_out;
      const int rc = inflate(&FZ, Z_NO_FLUSH);
      const size_t given = room - FZ.avail_out;
      Count(before - FZ.avail_in, given);
      if (rc == Z_STREAM_END)
        FInMember = false;
      else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && FZ.avail_in > 0))
        throw TArchiveError{std::string("the archive is damaged: ") + (FZ.msg ? FZ.msg : "bad data")};
      if (given > 0) return given;
    }
  }

  void Count(uint64_t Read, uint64_t Given) {
    FRead += Read;
    FOut += Given;
    if (FPastEnd) {
      if (FRead - FReadAtEnd > FLimits.TrailingBytes || FOut - FOutAtEnd > FLimits.TrailingBytes)
        throw TArchiveError{"the compressed stream runs on past the archive's end"};
    } else if (FRead > FOut + FOut / 8 + FLimits.FramingBytes) {
      throw TArchiveError{"the compressed stream reads on without giving the archive's bytes (empty members, or a "
                          "long name, comment or extra field)"};
    }
  }

  const TArchiveLimits& FLimits;
  int FFd = -1;
  z_stream FZ{};
  std::vector<unsigned char> FBuffer;
  bool FKnown = false, FGzip = false, FInMember = false, FEof = false, FPastEnd = false;
  uint64_t FRead = 0, FOut = 0, FReadAtEnd = 0, FOutAtEnd = 0;
};

// The stream read to its end: a cut one is truncated, and its check sums must be right (the tar reader
// stops at the archive's end blocks and never reads that far). Past End, the archive's end in the
// inflated stream, there is only padding.
void CheckCompressedWhole(const std::string& Archive, uint64_t End, const TArchiveLimits& Limits) {
  TSetupStream stream(Archive, Limits);
  std::vector<unsigned char> buffer(1 << 16);
  while (stream.Out() < End) {
    if (stream.Read(buffer.data(), size_t(std::min<uint64_t>(buffer.size(), End - stream.Out()))) == 0)
      throw TArchiveError{"the archive is truncated"};
    ThrowIfCancelled(Limits);
  }
  stream.PassEnd();
  while (stream.Read(buffer.data(), buffer.size()) > 0) ThrowIfCancelled(Limits);
}

// The tar reader's source: the stream's bytes, and why it failed when it did (libarchive, in C, gets -1).
struct TReadClient {
  TReadClient(const std::string& Archive, const TArchiveLimits& Limits) : Stream(Archive, Limits), Buffer(1 << 16) {}
  TSetupStream Stream;
  std::vector<unsigned char> Buffer;
  std::optional<TArchiveError> Failure;
};

la_ssize_t ReadBlock(archive* a, void* Data, const void** Block) {
  auto& c = *static_cast<TReadClient*>(Data);
  *Block = c.Buffer.data();
  try {
    return la_ssize_t(c.Stream.Read(c.Buffer.data(), c.Buffer.size()));
  } catch (const TArchiveError& e) {
    c.Failure = e;
  } catch (const std::exception& e) {
    c.Failure = TArchiveError{e.what()};
  }
  archive_set_error(a, EIO, "%s", c.Failure->Text.c_str());
  return -1;
}

struct TArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive's reason, in the words the log has always used; the stream's own where it failed.
TArchiveError ReadError(archive* a, const TReadClient& Client) {
  if (Client.Failure) return *Client.Failure;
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
  TReadClient client(Archive, Limits);
  std::unique_ptr<archive, TArchiveFree> in(archive_read_new());
  if (!in) throw TArchiveError{"no memory for the archive reader"};
  archive_read_support_format_tar(in.get());
  if (archive_read_open(in.get(), &client, nullptr, ReadBlock, nullptr) != ARCHIVE_OK)
    throw ReadError(in.get(), client);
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
    if (rc != ARCHIVE_OK) throw ReadError(in.get(), client);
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
      if (n < 0) throw ReadError(in.get(), client);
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
// blocks, so that the compressed stream's own end is read with a bound: a stream that reads or inflates
// on past the archive is refused at once instead of read to its end.
std::vector<TStaged> Stage(const std::string& Archive, const fs::path& StageDir, const TArchiveLimits& Limits) {
  uint64_t end = 0;
  Walk(Archive, {}, Limits, &end);
  CheckCompressedWhole(Archive, end, Limits);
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
