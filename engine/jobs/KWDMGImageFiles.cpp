/*
 * Rebuilds a lookup of a volume's files from the big-endian bytes of an image, without mounting
 * it. Read checks the volume header, loads the whole catalog fork into memory, walks its chain of
 * leaf nodes and fills two maps keyed by parent folder id and name. Find then resolves a path
 * through those maps alone, so it is of use only after a successful Read. ForkAt turns block
 * numbers into file offsets and rejects extents past the end of the file, while
 * ReadVolumeIdentifier needs the header only.
 */
#include "engine/jobs/KWDMGImageFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <set>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/jobs/KWDMGWriter.h"

namespace kw {

namespace {

// HFS+ on-disk places (Apple's Technical Note 1150).
constexpr Int64 VOLUME_HEADER_AT = 1024;
constexpr size_t VOLUME_HEADER_SIZE = 512;
constexpr size_t VH_SIGNATURE = 0, VH_BLOCK_SIZE = 40, VH_CATALOG_FORK = 272;
// Finder info words 6 and 7: the volume's 64-bit identifier.
constexpr size_t VH_VOLUME_IDENTIFIER = 80 + 6 * 4;
static_assert(offsetof(THFSPlusVolumeHeader, vhFinderInfo) + 6 * sizeof(Cardinal) == VH_VOLUME_IDENTIFIER);
constexpr size_t FORK_EXTENTS = 16, FORK_EXTENT_COUNT = 8, FORK_RECORD_SIZE = 80;
constexpr size_t NODE_DESCRIPTOR_SIZE = 14;
constexpr size_t HEADER_FIRST_LEAF = NODE_DESCRIPTOR_SIZE + 10, HEADER_NODE_SIZE = NODE_DESCRIPTOR_SIZE + 18,
                 HEADER_TOTAL_NODES = NODE_DESCRIPTOR_SIZE + 22;
constexpr int8_t LEAF_NODE = -1;
constexpr Word FOLDER_RECORD = 1, FILE_RECORD = 2;
constexpr size_t RECORD_ID = 8, FILE_DATA_FORK = 88, FILE_RESOURCE_FORK = 168, FILE_RECORD_SIZE = 248;
constexpr size_t FOLDER_RECORD_SIZE = 88;
// A catalog larger than this is not one the writer made for a saving.
constexpr Int64 MAX_CATALOG = Int64(1) << 30;

Word Be16(const Byte* P) { return Word(P[0] << 8 | P[1]); }
Cardinal Be32(const Byte* P) { return Cardinal(Be16(P)) << 16 | Be16(P + 2); }
UInt64 Be64(const Byte* P) { return UInt64(Be32(P)) << 32 | Be32(P + 4); }

// pread leaves the descriptor's own position alone. Short reads are continued, and end of file
// counts as failure, so true means that all Count bytes arrived.
bool ReadAt(int Fd, Byte* To, size_t Count, Int64 At) {
  while (Count > 0) {
    const ssize_t N = ::pread(Fd, To, Count, off_t(At));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    To += N;
    Count -= size_t(N);
    At += N;
  }
  return true;
}

// A fork record: its extents as places in the image file, each checked to lie inside it.
bool ForkAt(const Byte* P, Int64 VolumeStart, Int64 BlockSize, Int64 FileSize, TDMGImageFiles::TFork& Fork) {
  Fork = {};
  Fork.Size = Int64(Be64(P));
  const UInt64 TotalBlocks = Be32(P + 12);
  UInt64 Blocks = 0;
  for (size_t i = 0; i < FORK_EXTENT_COUNT; ++i) {
    const Byte* E = P + FORK_EXTENTS + 8 * i;
    const UInt64 Start = Be32(E), Count = Be32(E + 4);
    if (Count == 0) break;
    const Int64 At = VolumeStart + Int64(Start) * BlockSize, Length = Int64(Count) * BlockSize;
    if (At > FileSize || Length > FileSize - At) return false;
    Fork.Extents.emplace_back(At, Length);
    Blocks += Count;
  }
  if (Fork.Size < 0 || Blocks > TotalBlocks) return false;
  // A block total above what the eight extents cover is no error here; it only leaves Whole false.
  // With 512-byte blocks, a size of 1000 and a total of 2 blocks, both found in the extents, 1024
  // >= 1000 makes the fork whole.
  Fork.Whole = Blocks == TotalBlocks && Int64(Blocks) * BlockSize >= Fork.Size;
  return true;
}

constexpr Int64 VOLUME_START = Int64(kDMGVolumeStartBlock) * kDMGBlockSize;

// The volume header where the writer puts it: false, with Why, when there is none.
bool ReadVolumeHeader(int Fd, Byte (&VH)[VOLUME_HEADER_SIZE], std::string& Why) {
  if (!ReadAt(Fd, VH, sizeof VH, VOLUME_START + VOLUME_HEADER_AT)) {
    Why = "no volume header";
    return false;
  }
  const Word Signature = Be16(VH + VH_SIGNATURE);
  const Int64 BlockSize = Be32(VH + VH_BLOCK_SIZE);
  if ((Signature != kHFSPlusSigWord && Signature != kHFSXSigWord) || BlockSize < 512 || BlockSize > 65536 ||
      (BlockSize & (BlockSize - 1)) != 0) {
    Why = "no HFS+ volume header";
    return false;
  }
  return true;
}

}  // namespace

bool TDMGImageFiles::ReadVolumeIdentifier(int Fd, UInt64& Id) {
  Byte VH[VOLUME_HEADER_SIZE];
  std::string Why;
  if (!ReadVolumeHeader(Fd, VH, Why)) return false;
  Id = Be64(VH + VH_VOLUME_IDENTIFIER);
  return true;
}

// FVolumeIdentifier is set last and stays 0 after a failure, while the maps may then hold the
// records read up to that point; use them only after true.
bool TDMGImageFiles::Read(int Fd, std::string& Why) {
  FFolders.clear();
  FFiles.clear();
  FVolumeIdentifier = 0;
  struct stat St {};
  if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    Why = "not a regular file";
    return false;
  }
  const Int64 FileSize = St.st_size;
  const Int64 VolumeStart = VOLUME_START;
  Byte VH[VOLUME_HEADER_SIZE];
  if (!ReadVolumeHeader(Fd, VH, Why)) return false;
  const Int64 BlockSize = Be32(VH + VH_BLOCK_SIZE);
  TFork Catalog;
  // The extents overflow file is not consulted, so a catalog that needs more than its eight
  // extents is refused.
  if (!ForkAt(VH + VH_CATALOG_FORK, VolumeStart, BlockSize, FileSize, Catalog) || !Catalog.Whole ||
      Catalog.Size > MAX_CATALOG) {
    Why = "the catalog's extents do not fit the file";
    return false;
  }
  std::vector<Byte> Tree;
  Tree.reserve(size_t(Catalog.Size));
  for (const auto& [At, Length] : Catalog.Extents) {
    // The last extent is cut to the fork's size: for extents of 8192 and 4096 bytes and a size of
    // 10000, N is 8192 and then 1808.
    const size_t N = size_t(std::min<Int64>(Length, Catalog.Size - Int64(Tree.size())));
    Tree.resize(Tree.size() + N);
    if (!ReadAt(Fd, Tree.data() + Tree.size() - N, N, At)) {
      Why = "the catalog cannot be read";
      return false;
    }
  }
  if (Tree.size() < NODE_DESCRIPTOR_SIZE + 106) {
    Why = "the catalog has no header node";
    return false;
  }
  const size_t NodeSize = Be16(Tree.data() + HEADER_NODE_SIZE);
  const Cardinal TotalNodes = Be32(Tree.data() + HEADER_TOTAL_NODES);
  if (NodeSize < 512 || (NodeSize & (NodeSize - 1)) != 0 || TotalNodes == 0 || Tree.size() / NodeSize < TotalNodes) {
    Why = "the catalog's header does not fit its fork";
    return false;
  }
  std::set<Cardinal> Seen;
  // Leaf nodes are linked by the number in their first four bytes, and 0 ends the chain. Seen
  // turns a chain that loops back into an error instead of an endless walk.
  for (Cardinal Node = Be32(Tree.data() + HEADER_FIRST_LEAF); Node != 0; ) {
    if (Node >= TotalNodes || !Seen.insert(Node).second) {
      Why = "the catalog's leaf chain is broken";
      return false;
    }
    const Byte* N = Tree.data() + size_t(Node) * NodeSize;
    const Word Records = Be16(N + 10);
    if (int8_t(N[8]) != LEAF_NODE || NODE_DESCRIPTOR_SIZE + 2 * size_t(Records) > NodeSize) {
      Why = "a catalog leaf node fails its checks";
      return false;
    }
    for (Word r = 0; r < Records; ++r) {
      // The record offsets run backwards from the node's end: in a 4096-byte node, record 0 has
      // its offset at 4094 and record 1 at 4092. With 3 records End is 4088, since a fourth entry
      // marks the free space.
      const size_t At = Be16(N + NodeSize - 2 * (size_t(r) + 1));
      const size_t End = NodeSize - 2 * (size_t(Records) + 1);
      if (At < NODE_DESCRIPTOR_SIZE || At + 8 > End) return Why = "a catalog record lies outside its node", false;
      const size_t KeyLength = Be16(N + At);
      const size_t NameLength = Be16(N + At + 6);
      // The key length leaves out its own two bytes but counts the parent id, the name length and
      // the name: 5 units need 6 + 10 = 16. The last + 2 keeps the record type readable.
      if (KeyLength < 6 + 2 * NameLength || At + 2 + KeyLength + 2 > End)
        return Why = "a catalog key does not fit its node", false;
      const Cardinal Parent = Be32(N + At + 2);
      std::u16string Name(NameLength, u'\0');
      for (size_t i = 0; i < NameLength; ++i) Name[i] = char16_t(Be16(N + At + 8 + 2 * i));
      const Byte* D = N + At + 2 + KeyLength;
      const size_t Room = End - (At + 2 + KeyLength);
      // Records of other types, such as the catalog's thread records, are passed over.
      const Word Type = Be16(D);
      if (Type == FOLDER_RECORD) {
        if (Room < FOLDER_RECORD_SIZE) return Why = "a folder record does not fit its node", false;
        FFolders[{Parent, Name}] = Be32(D + RECORD_ID);
      } else if (Type == FILE_RECORD) {
        if (Room < FILE_RECORD_SIZE) return Why = "a file record does not fit its node", false;
        TFile F;
        if (!ForkAt(D + FILE_DATA_FORK, VolumeStart, BlockSize, FileSize, F.Data) ||
            !ForkAt(D + FILE_RESOURCE_FORK, VolumeStart, BlockSize, FileSize, F.Resource))
          return Why = "a file's extents do not fit the image", false;
        FFiles[{Parent, Name}] = std::move(F);
      }
    }
    Node = Be32(N);
  }
  static_assert(FILE_RESOURCE_FORK + FORK_RECORD_SIZE == FILE_RECORD_SIZE);
  FVolumeIdentifier = Be64(VH + VH_VOLUME_IDENTIFIER);
  return true;
}

// Names are compared unit by unit, so case and decomposition must match. An empty Folders searches
// the root. The pointer leads into FFiles and is valid until the next Read.
const TDMGImageFiles::TFile* TDMGImageFiles::Find(const std::vector<std::u16string>& Folders,
                                                  const std::u16string& Name) const {
  Cardinal Folder = kHFSRootFolderID;
  for (const std::u16string& F : Folders) {
    const auto It = FFolders.find({Folder, F});
    if (It == FFolders.end()) return nullptr;
    Folder = It->second;
  }
  const auto It = FFiles.find({Folder, Name});
  return It == FFiles.end() ? nullptr : &It->second;
}

}  // namespace kw
