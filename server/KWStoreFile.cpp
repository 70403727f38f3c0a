/*
 * Writes and reads state files as a whole, behind a 56-byte header that lets the reader detect
 * damage. WriteStoreFile wraps a payload with EncodeStoreFile and hands it to WriteWholeFile,
 * which fills a temporary file and renames it over the target; ReadStoreFile goes the other way
 * through ReadWholeFile and ParseStoreFile. The read result separates contents that fail a check
 * from a passing system error, because a caller may move the first away with SetAsideStoreFile but
 * should leave the second in place. System reasons come from errno, so the order of calls around a
 * failure matters.
 */
#include "server/KWStoreFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kw::server {

namespace fs = std::filesystem;

namespace {

constexpr char STORE_MAGIC[8] = {'k', 'w', 's', 't', 'o', 'r', 'e', '\x1a'};
constexpr size_t DIGEST_SIZE = 32;
// Field offsets of the header.
constexpr size_t AT_VERSION = 8, AT_KIND = 12, AT_LENGTH = 16, AT_DIGEST = 24;
// The digest is the last header field, 24 + 32 = 56, so the payload starts right behind it.
static_assert(AT_DIGEST + DIGEST_SIZE == STORE_HEADER_SIZE);

// Hashes from From to the end of Data; From must not be past the end, or the length would wrap.
void Digest(const std::vector<Byte>& Data, size_t From, Byte Out[DIGEST_SIZE]) {
  unsigned int N = 0;
  EVP_Digest(Data.data() + From, Data.size() - From, Out, &N, EVP_sha256(), nullptr);
}

std::string SystemWhy(const std::string& What) { return What + ": " + std::strerror(errno); }

// A new regular file of the server's at Name in the folder Dir, for writing: whatever is at the name (a FIFO,
// a link to another file, what a run that died left) is removed unopened first, so that no open waits on a
// FIFO and no write reaches another file.
int CreateNew(int Dir, const char* Name) {
  // O_EXCL fails with EEXIST for whatever holds the name, a link included. The name is then
  // cleared and tried again, three times at most, so a name that keeps coming back cannot hold the
  // loop.
  for (int Tries = 0; Tries < 3; ++Tries) {
    const int Fd = openat(Dir, Name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (Fd >= 0) {
      const int Flags = fcntl(Fd, F_GETFL);
      if (Flags >= 0 && fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0) return Fd;
      // close and unlinkat may change errno; the caller's message has to name the fcntl failure.
      const int Error = errno;
      close(Fd);
      unlinkat(Dir, Name, 0);
      errno = Error;
      return -1;
    }
    if (errno != EEXIST) return -1;
    // Linux reports EISDIR when unlinking a directory. AT_REMOVEDIR removes an empty one; a full
    // one stays, and the tries run out with EEXIST.
    if (unlinkat(Dir, Name, 0) != 0 && errno == EISDIR) unlinkat(Dir, Name, AT_REMOVEDIR);
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int Fd, const std::vector<Byte>& B) {
  // write may take fewer bytes than asked, so Done advances by what was taken, and an interrupted
  // call is repeated from the same place.
  for (size_t Done = 0; Done < B.size();) {
    const ssize_t N = write(Fd, B.data() + Done, B.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += size_t(N);
  }
  return true;
}

}  // namespace

uint64_t StoreLE(const Byte* P, int N) {
  uint64_t V = 0;
  // The bytes 34 12 give 0x1234. The byte is widened before the shift because a shift past int's
  // width would be undefined; for the same reason N may be 8 at most.
  for (int i = 0; i < N; ++i) V |= uint64_t(P[i]) << (8 * i);
  return V;
}

void PutStoreLE(std::vector<Byte>& B, uint64_t V, int N) {
  for (int i = 0; i < N; ++i) B.push_back(Byte(V >> (8 * i)));
}

std::vector<Byte> EncodeStoreFile(TStoreKind Kind, const std::vector<Byte>& Payload) {
  std::vector<Byte> B(STORE_MAGIC, STORE_MAGIC + sizeof STORE_MAGIC);
  PutStoreLE(B, STORE_VERSION, 4);
  PutStoreLE(B, uint32_t(Kind), 4);
  PutStoreLE(B, Payload.size(), 8);
  // The fields so far fill 24 bytes; this adds 32 zero bytes as room for the digest. The digest
  // covers the payload alone and goes in last, once the insert can no longer move the buffer.
  B.resize(STORE_HEADER_SIZE);
  B.insert(B.end(), Payload.begin(), Payload.end());
  Digest(B, STORE_HEADER_SIZE, B.data() + AT_DIGEST);
  return B;
}

bool ParseStoreFile(const Byte* Data, size_t Size, TStoreKind Kind, size_t MaxPayload, std::vector<Byte>& Payload,
                    std::string& Why) {
  Payload.clear();
  // This comes first because the header reads below do not check bounds, and because Size -
  // STORE_HEADER_SIZE would wrap for a shorter file.
  if (Size < STORE_HEADER_SIZE) {
    Why = std::to_string(Size) + " bytes, fewer than the header's " + std::to_string(STORE_HEADER_SIZE);
    return false;
  }
  if (std::memcmp(Data, STORE_MAGIC, sizeof STORE_MAGIC) != 0) {
    Why = "no store file's magic";
    return false;
  }
  if (const uint64_t V = StoreLE(Data + AT_VERSION, 4); V != STORE_VERSION) {
    Why = "version " + std::to_string(V) + ", not " + std::to_string(STORE_VERSION);
    return false;
  }
  if (const uint64_t K = StoreLE(Data + AT_KIND, 4); K != uint64_t(Kind)) {
    Why = "kind " + std::to_string(K) + ", not " + std::to_string(uint32_t(Kind));
    return false;
  }
  const uint64_t Length = StoreLE(Data + AT_LENGTH, 8);
  if (Length > MaxPayload) {
    Why = "payload of " + std::to_string(Length) + " bytes, more than the bound of " + std::to_string(MaxPayload);
    return false;
  }
  // A file of 100 bytes must state a length of 44: both a cut file and one with bytes added fail
  // here.
  if (Length != Size - STORE_HEADER_SIZE) {
    Why = "payload of " + std::to_string(Length) + " bytes, " + std::to_string(Size - STORE_HEADER_SIZE) + " there";
    return false;
  }
  Payload.assign(Data + STORE_HEADER_SIZE, Data + Size);
  Byte Got[DIGEST_SIZE];
  Digest(Payload, 0, Got);
  if (std::memcmp(Got, Data + AT_DIGEST, DIGEST_SIZE) != 0) {
    // Payload was filled before its digest was checked, so it is emptied again and the caller gets
    // no unverified bytes.
    Payload.clear();
    Why = "the payload's digest does not match";
    return false;
  }
  return true;
}

bool WriteWholeFile(const fs::path& File, const std::vector<Byte>& Bytes, std::string& Why) {
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within one file system.
  const std::string Name = File.filename().string(), Temp = Name + ".new";
  const fs::path Folder = File.has_parent_path() ? File.parent_path() : fs::path(".");
  // Both names are looked up through this descriptor, so they stay in one folder even if its path
  // changes meanwhile. The sync after the rename needs it too.
  const int Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) {
    Why = SystemWhy("cannot open the folder of " + Name);
    return false;
  }
  const int Fd = CreateNew(Dir, Temp.c_str());
  if (Fd < 0) {
    Why = SystemWhy("cannot create " + Temp);
    close(Dir);
    return false;
  }
  // The umask may have taken the owner's bits.
  bool Ok = fchmod(Fd, 0600) == 0 && WriteAll(Fd, Bytes) && fsync(Fd) == 0;
  if (!Ok) Why = SystemWhy("cannot write " + Temp);
  // The descriptor is closed in either case, but a close error counts only when nothing failed
  // earlier, so that Why keeps the first reason.
  if (close(Fd) != 0 && Ok) {
    Ok = false;
    Why = SystemWhy("cannot write " + Temp);
  }
  // The data was synced before this point, so after a crash the name does not lead to a
  // half-written file.
  if (Ok && renameat(Dir, Temp.c_str(), Dir, Name.c_str()) != 0) {
    Ok = false;
    Why = SystemWhy("cannot rename " + Temp);
  }
  // The rename itself lasts once the folder is synced: until then the old file may come back.
  if (Ok && fsync(Dir) != 0) {
    Ok = false;
    Why = SystemWhy("cannot sync the folder of " + Name);
  } else if (!Ok) {
    unlinkat(Dir, Temp.c_str(), 0);
  }
  close(Dir);
  return Ok;
}

bool WriteStoreFile(const fs::path& File, TStoreKind Kind, const std::vector<Byte>& Payload, std::string& Why) {
  return WriteWholeFile(File, EncodeStoreFile(Kind, Payload), Why);
}

TStoreRead ReadWholeFile(const fs::path& File, size_t MaxSize, std::vector<Byte>& Bytes, std::string& Why) {
  Bytes.clear();
  const int Fd = open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT) return TStoreRead::Missing;
    // A link or a socket at the name is no file of the server's; any other error passes (a flood that took
    // every descriptor, an I/O error), and the file stays for the next request.
    if (errno == ELOOP || errno == ENXIO) {
      Why = "not a regular file";
      return TStoreRead::Damaged;
    }
    Why = SystemWhy("cannot open");
    return TStoreRead::Failed;
  }
  struct stat St {};
  // A fault counts as damage unless a system call failed; those branches change it to Failed.
  TStoreRead Fault = TStoreRead::Damaged;
  // Asking the open descriptor rather than the path ties type and size to the file that is read,
  // whatever happens to the name.
  bool Ok = fstat(Fd, &St) == 0;
  if (!Ok) {
    Why = SystemWhy("cannot read");
    Fault = TStoreRead::Failed;
  } else if (!S_ISREG(St.st_mode)) {
    Ok = false;
    Why = "not a regular file";
  } else if (uint64_t(St.st_size) > MaxSize) {
    Ok = false;
    Why = "file of " + std::to_string(St.st_size) + " bytes, more than the bound of " + std::to_string(MaxSize);
  } else {
    Bytes.resize(size_t(St.st_size));
    for (size_t Done = 0; Ok && Done < Bytes.size();) {
      const ssize_t N = read(Fd, Bytes.data() + Done, Bytes.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) {
        Why = SystemWhy("cannot read");
        Fault = TStoreRead::Failed;
      } else if (N == 0) {
        Why = "file ended after " + std::to_string(Done) + " of " + std::to_string(Bytes.size()) + " bytes";
      }
      Ok = N > 0;
      if (Ok) Done += size_t(N);
    }
  }
  close(Fd);
  if (Ok) return TStoreRead::Read;
  Bytes.clear();
  return Fault;
}

TStoreRead ReadStoreFile(const fs::path& File, TStoreKind Kind, size_t MaxPayload, std::vector<Byte>& Payload,
                         std::string& Why) {
  Payload.clear();
  std::vector<Byte> Bytes;
  // The sum stops at SIZE_MAX instead of wrapping to a tiny bound. A MaxPayload of 1000 allows a
  // file of 1056 bytes.
  const size_t MaxSize = MaxPayload > SIZE_MAX - STORE_HEADER_SIZE ? SIZE_MAX : MaxPayload + STORE_HEADER_SIZE;
  const TStoreRead R = ReadWholeFile(File, MaxSize, Bytes, Why);
  if (R != TStoreRead::Read) return R;
  return ParseStoreFile(Bytes.data(), Bytes.size(), Kind, MaxPayload, Payload, Why) ? TStoreRead::Read
                                                                                    : TStoreRead::Damaged;
}

std::string SetAsideStoreFile(const fs::path& File, const std::string& Why) {
  const fs::path Aside = File.string() + ".damaged";
  std::string Line = File.filename().string() + " is damaged (" + Why + ")";
  if (rename(File.c_str(), Aside.c_str()) == 0) return Line + ": set aside as " + Aside.filename().string();
  // The reason is taken before unlink can change errno.
  Line += ": cannot set it aside (" + std::string(std::strerror(errno)) + ")";
  // It cannot stay where the next start would find it again.
  if (unlink(File.c_str()) == 0) Line += ", removed";
  return Line;
}

}  // namespace kw::server
