// Files of the camera-raw and layout formats no Debian tool writes, built from the formats' public
// layouts: Canon CRW heaps, Fuji RAF and Minolta MRW headers, X3F section directories, InDesign databases.
// Shared by the carving tests of each format and the full-scan carving test.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/carving/RInDesign.h"
#include "tests/carving/CarvingTestSupport.h"

namespace kwtest {

// Size bytes of a Mersenne twister seeded with Seed.
inline Bytes RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 Random(Seed);
  Bytes B(Size);
  for (uint8_t& C : B) C = uint8_t(Random() & 0xFF);
  return B;
}

struct TCRWWriter {
  bool LE;
  Bytes B;
  void W(size_t At, uint16_t V) {
    if (B.size() < At + 2) B.resize(At + 2);
    B[At] = uint8_t(LE ? V : V >> 8);
    B[At + 1] = uint8_t(LE ? V >> 8 : V);
  }
  void L(size_t At, uint32_t V) {
    W(At + (LE ? 0 : 2), uint16_t(V));
    W(At + (LE ? 2 : 0), uint16_t(V >> 16));
  }
};

// A CRW file: the header, then the root heap holding RawSize bytes of image data, the image-properties
// heap with the camera's file name, the root directory (Entries records, the properties last) and the
// pointer to it.
inline Bytes CRW(bool LE, size_t RawSize, const std::string& Name = "CRW_0042.CRW", int Entries = 2) {
  TCRWWriter F{LE, {}};
  F.B.resize(26 + RawSize);
  std::mt19937 Random{uint32_t(RawSize)};
  for (size_t I = 26; I < F.B.size(); ++I) F.B[I] = uint8_t(Random());
  PutText(F.B, 0, LE ? "II" : "MM");
  F.L(2, 26);
  PutText(F.B, 6, "HEAPCCDR");
  // Properties heap: the name, its directory of one record, the pointer.
  const size_t X = RawSize;
  const size_t NameField = 64;
  PutText(F.B, 26 + X, Name);
  F.B.resize(26 + X + NameField, 0);
  F.W(26 + X + NameField, 1);
  F.W(26 + X + NameField + 2, 0x0816);
  F.L(26 + X + NameField + 4, uint32_t(Name.size() + 1));
  F.L(26 + X + NameField + 8, 0);
  F.L(26 + X + NameField + 12, uint32_t(NameField));
  const size_t PropsSize = NameField + 16;
  // Root directory.
  const size_t Y = X + PropsSize;
  F.W(26 + Y, uint16_t(Entries));
  for (int I = 0; I < Entries - 2; ++I) {
    F.W(26 + Y + 2 + 10 * I, uint16_t(0x0032 + I));
    F.L(26 + Y + 4 + 10 * I, 0);
    F.L(26 + Y + 8 + 10 * I, 0);
  }
  const size_t Raw = 26 + Y + 2 + 10 * (Entries - 2);
  F.W(Raw, 0x2005);
  F.L(Raw + 2, uint32_t(RawSize));
  F.L(Raw + 6, 0);
  F.W(Raw + 10, 0x300A);
  F.L(Raw + 12, uint32_t(PropsSize));
  F.L(Raw + 16, uint32_t(X));
  F.L(Raw + 20, uint32_t(Y));
  return F.B;
}

// The heap's total size for a raw-data size.
inline size_t CRWSize(size_t RawSize, int Entries = 2) { return 26 + RawSize + 80 + 2 + 10 * Entries + 4; }

// A RAF header: J, JL, C, CL, E, F, G at their offsets and the embedded JPEG's start at J.
inline Bytes RAF(uint32_t J, uint32_t JL, uint32_t C, uint32_t CL, uint32_t E = 0, uint32_t F = 0, uint32_t G = 0) {
  Bytes B(512, 0x11);
  PutText(B, 0, "FUJIFILMCCD-RAW 0201FF393101");
  PutLBE(B, 84, J);
  PutLBE(B, 88, JL);
  PutLBE(B, 100, C);
  PutLBE(B, 104, CL);
  PutLBE(B, 120, E);
  PutLBE(B, 128, F);
  PutLBE(B, 132, G);
  if (J + 2 <= B.size()) PutBytes(B, J, "\xFF\xD8", 2);
  return B;
}

// An MRW header: the image data at M + 8, Height x Width pixels of D bits.
inline Bytes MRW(uint32_t M, uint16_t H, uint16_t W, uint8_t D) {
  Bytes B(64, 0);
  PutBytes(B, 0, "\0MRM", 4);
  PutLBE(B, 4, M);
  PutBytes(B, 8, "\0PRD", 4);
  PutLBE(B, 12, 0x18);
  PutText(B, 16, "21810002");
  B[24] = uint8_t(H >> 8), B[25] = uint8_t(H);
  B[26] = uint8_t(W >> 8), B[27] = uint8_t(W);
  B[28] = uint8_t(H >> 8), B[29] = uint8_t(H);
  B[30] = uint8_t(W >> 8), B[31] = uint8_t(W);
  B[32] = D;
  return B;
}

// An X3F file: header, section data up to the directory at D, then the directory and end pointer.
struct TX3F {
  uint32_t D = 1000;
  std::vector<std::pair<uint32_t, uint32_t>> Entries = {{64, 100}, {164, 200}, {364, 300}, {664, 236}, {900, 100}};
  uint32_t DirectoryVersion = 0x00020000;
  std::optional<uint32_t> Count;  // the entry count written, when not the entries' number
  uint32_t EndPointer = 0;  // 0: D
  uint32_t Shift = 0;       // bytes the whole directory is moved by

  Bytes Make() const {
    Bytes B(D + Shift, 0x5A);
    PutText(B, 0, "FOVb");
    PutBytes(B, 4, "\x03\x00\x02\x00", 4);
    const size_t At = D + Shift;
    PutText(B, At, "SECd");
    PutL(B, At + 4, DirectoryVersion);
    PutL(B, At + 8, Count.value_or(uint32_t(Entries.size())));
    size_t P = At + 12;
    for (const auto& [Offset, Length] : Entries) {
      PutL(B, P, Offset);
      PutL(B, P + 4, Length);
      PutText(B, P + 8, "IMAG");
      P += 12;
    }
    PutL(B, P, EndPointer ? EndPointer : D);
    return B;
  }
};

inline const kw::Byte InDesignMasterPageGUID[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                                   0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};

inline void SealInDesignPage(Bytes& B, size_t Page) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < 4092; ++I) Sum += B[Page * 4096 + I];
  PutW(B, Page * 4096 + 4092, uint16_t(Sum % 65521));
}

// An InDesign database of Pages pages: two master pages of Kind (sequence numbers 1 and 2) stating PageCount, then data pages,
// each with its checksum; then an object stream of StreamLength bytes when it is not 0.
inline Bytes InDesignDatabase(const std::string& Kind, uint32_t Pages, uint32_t PageCount, uint32_t StreamLength = 0,
                               uint32_t Seed = 1) {
  Bytes B = RandomBytes(size_t(Pages) * 4096, Seed);
  for (uint32_t P = 0; P < std::min<uint32_t>(2, Pages); ++P) {
    PutBytes(B, P * 4096, InDesignMasterPageGUID, 16);
    PutText(B, P * 4096 + 16, Kind);
    B[P * 4096 + 264] = kw::Byte(P + 1);
    PutL(B, P * 4096 + 280, PageCount);
  }
  for (uint32_t P = 0; P < Pages; ++P) SealInDesignPage(B, P);
  if (StreamLength) {
    Bytes S = RandomBytes(StreamLength, Seed + 7);
    PutBytes(S, 0, kw::InDesignObjectStreamGUID, 16);
    PutL(S, 24, StreamLength);
    B.insert(B.end(), S.begin(), S.end());
  }
  return B;
}

}  // namespace kwtest
