/*
 * Reads a To Save List from memory in three steps: ReadToSaveList checks the fixed header and
 * copies its fields to Info, Inflate unpacks the rest within Limit, and TItemsReader walks the
 * unpacked records. The header's BitmapOnly flag goes on to the walker, since the records of such
 * a list carry no names or sizes. The first step that fails decides the error code; Items is then
 * empty, while Info may already be filled.
 */
#include "server/KWToSaveListReader.h"

#include <zlib.h>

#include <cstring>

namespace kw::server {

namespace {

uint64_t LE(const Byte* P, int N) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v |= uint64_t(P[i]) << (8 * i);
  return v;
}

// 0, 40052 for a stream that is not zlib, 40046 past Limit.
TErrorCode Inflate(const Byte* Data, size_t Size, size_t Limit, std::vector<Byte>& Out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return ERROR_UNKNOWN_TOSAVELIST_COMPRESSION;
  Out.clear();
  z.next_in = const_cast<Bytef*>(Data);
  Byte Buf[65536];
  int rc = Z_OK;
  size_t Left = Size;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      // Input that ends before the stream does leaves rc at Z_OK, which the last line turns into
      // an error.
      if (Left == 0) break;
      // avail_in is an unsigned int, so a long input is fed in pieces of 1 GiB at most; next_in
      // moves on by itself.
      z.avail_in = uInt(std::min<size_t>(Left, 1u << 30));
      Left -= z.avail_in;
    }
    z.next_out = Buf;
    z.avail_out = sizeof Buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t Got = sizeof Buf - z.avail_out;
    // Tested before the insert, so Out does not pass Limit however far a small input expands.
    if (Out.size() + Got > Limit) {
      inflateEnd(&z);
      return ERROR_TOSAVE_LIST_TOO_BIG;
    }
    Out.insert(Out.end(), Buf, Buf + Got);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? 0 : ERROR_UNKNOWN_TOSAVELIST_COMPRESSION;
}

class TItemsReader {
public:
  TItemsReader(const std::vector<Byte>& B, bool BitmapOnly) : FB(B), FBitmapOnly(BitmapOnly) {}

  // InFile and Depth hold the nesting: streams belong between a file and its end, folder records
  // outside files. On false, Items still holds the records before the fault, and the caller clears
  // them.
  bool Read(std::vector<TToSaveListItem>& Items) {
    size_t Depth = 0;
    bool InFile = false;
    while (FPos < FB.size()) {
      TToSaveListItem It;
      if (!ToSaveListItemKindOfTag(FB[FPos++], It.Kind)) return false;
      switch (It.Kind) {
        case sikFolder:
          if (InFile || ++Depth > MAX_TOSAVE_LIST_DEPTH || (!FBitmapOnly && !Name(It.Name))) return false;
          break;
        case sikFolderEnd:
          if (InFile || Depth == 0) return false;
          --Depth;
          break;
        case sikFile:
          if (InFile) return false;
          InFile = true;
          break;
        case sikFileStream:
          if (!InFile || (!FBitmapOnly && (!Name(It.Name) || !Size(It.Size)))) return false;
          break;
        case sikFileEnd:
          if (!InFile) return false;
          InFile = false;
          break;
        case sikFileNotSelected:
        case sikFolderNotSelected:
          if (InFile) return false;
          break;
        case sikEOF:
          // The end record closes every folder and is the last byte.
          if (InFile || Depth != 0 || FPos != FB.size()) return false;
          Items.push_back(It);
          return true;
      }
      Items.push_back(std::move(It));
    }
    return false;  // no end record: an abandoned list
  }

private:
  // FPos moves only over bytes known to be there, so the subtraction cannot wrap, as FPos + N
  // could.
  bool Need(size_t N) const { return FB.size() - FPos >= N; }
  bool Name(std::u16string& S) {
    if (!Need(2)) return false;
    // The sign picks the width: 3 means three one-byte units, 3 bytes; -3 means three two-byte
    // units, 6 bytes. Negating as int also copes with -32768.
    const int16_t Count = int16_t(LE(&FB[FPos], 2));
    FPos += 2;
    const size_t Units = size_t(Count < 0 ? -int(Count) : Count);
    if (Units > size_t(TO_SAVE_LIST_MAX_NAME)) return false;
    const size_t Width = Count < 0 ? 2 : 1;
    if (!Need(Units * Width)) return false;
    S.resize(Units);
    for (size_t i = 0; i < Units; ++i, FPos += Width) S[i] = char16_t(LE(&FB[FPos], int(Width)));
    return true;
  }
  bool Size(Int64& V) {
    if (!Need(1)) return false;
    // A length byte, then that many bytes: 02 00 01 reads as 256.
    const int N = FB[FPos++];
    if (N > 8 || !Need(size_t(N))) return false;
    const uint64_t U = LE(&FB[FPos], N);
    FPos += size_t(N);
    // With the top bit set the value would turn negative as Int64.
    if (U >> 63) return false;
    V = Int64(U);
    return true;
  }
  const std::vector<Byte>& FB;
  bool FBitmapOnly;
  size_t FPos = 0;
};

}  // namespace

TErrorCode ReadToSaveList(const std::vector<Byte>& L, TToSaveListInfo& Info, std::vector<TToSaveListItem>& Items,
                          size_t Limit) {
  Items.clear();
  constexpr size_t HEADER = TO_SAVE_LIST_MAGIC_LENGTH + 1 + sizeof(TToSaveListHeader) + 1;
  static_assert(HEADER == 59);
  // The size test comes first, as the others read fixed offsets up to byte 58.
  if (L.size() < HEADER || std::memcmp(L.data(), TO_SAVE_LIST_MAGIC, TO_SAVE_LIST_MAGIC_LENGTH) != 0 ||
      L[28] != 1 || L[29] > 1)
    return ERROR_INCORRECT_TOSAVELIST_FORMAT;
  if (L[58] != 1) return ERROR_UNKNOWN_TOSAVELIST_COMPRESSION;
  Info.BitmapOnly = L[29] == 1;
  Info.FilesId.D1 = uint32_t(LE(&L[30], 4));
  Info.FilesId.D2 = uint16_t(LE(&L[34], 2));
  Info.FilesId.D3 = uint16_t(LE(&L[36], 2));
  std::memcpy(Info.FilesId.D4, &L[38], 8);
  Info.FilesSize = Int64(LE(&L[46], 8));
  Info.FilesCount = Cardinal(LE(&L[54], 4));
  std::vector<Byte> B;
  if (const TErrorCode rc = Inflate(L.data() + HEADER, L.size() - HEADER, Limit, B)) return rc;
  TItemsReader R(B, Info.BitmapOnly);
  if (!R.Read(Items)) {
    Items.clear();
    return ERROR_INCORRECT_TOSAVELIST_FORMAT;
  }
  return 0;
}

}  // namespace kw::server
