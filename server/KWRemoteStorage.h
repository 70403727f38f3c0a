// The server's side of the remote storage: the requests of a client's type -1 stream answered from one
// folder on disk (listing, folders, files written by chunks and read back, free space). Names are outside
// input: each is one plain name (no separator, never "." or "..", at most 255 bytes), paths are such names joined,
// links are not followed, and nothing is written outside the folder. A file is written where no name of the
// storage reaches it (the server's own folder for unfinished files, an unnamed file of the storage's file
// system, or on a file system that makes none a folder of the server's at the top of the storage's part on
// it, which no listing shows and no request reaches) and takes its name only once whole and on disk, so that
// no half-written file ever passes for a saved one and no saved name, however it looks, is ever taken for an
// unfinished file; an existing file gives way only when the client asked to overwrite it. Others may write a
// storage on a shared file system: there the server's folder is one it made itself or one of its own that no
// other user may enter, never another's, and the folders and files are reached through open descriptors, so
// that the file named in place is the one the server wrote, wherever someone moved or linked names meanwhile.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWTypes.h"

namespace kw::server {

class TRemoteStorage {
public:
  // Send gets each reply's stream payload after the stream id.
  using TSend = std::function<bool(const std::vector<Byte>& Payload)>;
  // A request may carry at most this many bytes (the longest name the client can send, and more).
  static constexpr size_t MAX_REQUEST = 256 * 1024;

  // Unfinished files go to PartialFolder where it is on the file system of the folder they are saved in (it
  // is the server's own: no client reaches it); elsewhere they are unnamed files there, or files of the
  // server's folder on that file system (only with PartialFolder, whose number on its disk names that folder).
  TRemoteStorage(std::filesystem::path Root, TSend Send, std::filesystem::path PartialFolder = {});
  ~TRemoteStorage();
  TRemoteStorage(const TRemoteStorage&) = delete;
  TRemoteStorage& operator=(const TRemoteStorage&) = delete;

  // Bytes of the client's stream. 0, or the code that ends the session: a request longer than
  // MAX_REQUEST, a record the client never sends, or a link that took no reply.
  [[nodiscard]] TErrorCode Feed(const Byte* Data, size_t Size);
  // A reply: the code, its 32-bit length and the payload. One the link does not take ends the session, in Feed.
  void Reply(Byte Code, const std::vector<Byte>& Payload);

  int Requests() const { return FRequests; }
  size_t ChunkCount() const { return FChunks; }
  // After each request has been answered.
  std::function<void()> OnRequest;
  // The free bytes reported (the storage folder's file system unless set).
  std::function<UInt64()> FreeSpace;

  // Lines for the server's log (a folder of another's kept away from).
  std::function<void(const std::string&)> Log;

  // One plain name of the storage; false for anything that could leave the folder.
  static bool PlainName(const std::string& Name);
  // Empties the folder of unfinished files that a server killed mid-file left (its files that no one holds
  // locked, and links, never followed; folders left), and on the file systems mounted below PartialFolder's
  // parent (the storage's) removes the server's folders for them that are its own and private, with only the
  // unfinished files of its own in them; the count of files removed. At the server's start.
  static size_t RemovePartials(const std::filesystem::path& PartialFolder);
  // Removes from every folder of the storage Root the unfinished files a server killed while it named a file
  // over another left beside it (the names the saver gives its unfinished files, no one holding them; links
  // never followed); the count removed. At the server's start.
  static size_t RemoveUnfinished(const std::filesystem::path& Root);

private:
  void Handle(Byte Code, const std::vector<Byte>& D);
  void List();
  void OpenFile(const std::vector<Byte>& D);
  // The answer to an open that succeeded: the file's size and time.
  void Opened(UInt64 StartPosition, const struct stat& St);
  // The folder of the current path; false when a part of it is missing or a link.
  bool Resolve(const std::vector<std::string>& Parts, std::filesystem::path& Out) const;
  // The folder of Parts opened name by name from the root, no link followed (Dir), and the first folder on the
  // way there that is on Dir's mount (Top, at TopPath: the top of the storage's part on Dir's file system);
  // false when a part is missing, a link, not a folder or a name of the server's.
  [[nodiscard]] bool OpenFolder(const std::vector<std::string>& Parts, int& Dir, int& Top, std::filesystem::path& TopPath) const;
  // Whether Name is one the server may give its folder for unfinished files on another file system.
  bool OwnName(const std::string& Name) const;

  // Sends, remembering a link that took nothing: a client left without an answer must not wait for one.
  bool Send(const std::vector<Byte>& Bytes);

  std::filesystem::path FRoot;
  TSend FSend;
  bool FLinkLost = false;
  std::filesystem::path FPartialFolder;
  int FPartialFd = -1;
  // The number of PartialFolder on its disk: the server's folders on other file systems are named after it.
  UInt64 FOwnNumber = 0;
  bool FHasOwn = false;
  std::vector<std::string> FCur;  // plain names below the root
  std::vector<Byte> FIn;
  std::vector<std::string> FToldOf;  // folders of another's already named in the log
  struct TOpenFile {
    int Fd = -1;
    int DirFd = -1;  // the folder it takes its name in
    std::string Name;
    int PartialDir = -1;  // the server's folder it is written in; -1: unnamed, or in place (a start past 0)
    std::string Partial;  // its name there
    dev_t Dev = 0;        // the file written
    ino_t Ino = 0;
    std::pair<dev_t, ino_t> Own{};  // the top folder whose server's folder holds it (with InOwn)
    bool InOwn = false;
    bool Unnamed = false;
    bool Replace = false;
  };
  // A new file for F, written where no name of the storage reaches it; false when none can be made. Top is the
  // top of the storage's part on F's file system, named TopPath.
  [[nodiscard]] bool Create(TOpenFile& F, int Top, const std::filesystem::path& TopPath);
  // Closes F and gives it its name; false (and nothing left of it) when it is not whole.
  [[nodiscard]] bool Finish(TOpenFile& F);
  // Gives the whole unnamed file F its name.
  bool NameUnnamed(TOpenFile& F);
  void Drop(TOpenFile& F);
  // Closes F's folders; F no longer keeps the server's folder on another file system.
  void Release(TOpenFile& F);
  std::map<Byte, TOpenFile> FFiles;  // open files by stream id
  // Files read back by stream id: Count more bytes of one go to the client, or the stream ends with an error.
  void SendRead(Byte Id, Cardinal Count);
  void CloseRead(Byte Id);
  std::map<Byte, int> FReads;
  int FRequests = 0;
  size_t FChunks = 0;
};

}  // namespace kw::server
