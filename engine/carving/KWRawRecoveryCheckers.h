// The built-in signature checkers: formats recognised from their first sector. Each reports at most one
// file per call; all but the document checkers that end at a %%EOF line report it at once, starting at the
// examined sector.
#pragma once

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/KWRawRecoveryEnds.h"

namespace kw {

// Identity and plain signatures of a built-in checker.
struct TSignatureCheckerInfo {
  const char* Category;
  const char* Description;
  const char* ExtList;
  const char* CommonExt;
  TRawFileSignature Signatures[2];
  Integer SignaturesCount;
};

// Answers the identity from its table. The default test reports every signature hit, beginning only.
template <class TBase>
class TSignatureCheckerT : public TBase {
public:
  Integer GetSignaturesCount() override { return Info().SignaturesCount; }
  TRawFileSignature GetSignature(Integer Index) override {
    if (Index < 0 || Index >= Info().SignaturesCount) return {nullptr, 0};
    return Info().Signatures[Index];
  }
  std::string Category() override { return Info().Category; }
  std::string Description() override { return Info().Description; }
  std::string ExtList() override { return Info().ExtList; }
  std::string CommonExt() override { return Info().CommonExt; }
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;

protected:
  virtual const TSignatureCheckerInfo& Info() const = 0;
};
using TSignatureChecker = TSignatureCheckerT<TRawFileChecker>;

// ---- Reading a sector safely ----------------------------------------------------------------------
namespace rawcheck {

// Count bytes at Offset lie inside the buffer.
inline bool Has(const TCheckerInData& D, UInt64 Offset, UInt64 Count) {
  return D.Buffer && D.BufferSize > 0 && Offset <= UInt64(D.BufferSize) && Count <= UInt64(D.BufferSize) - Offset;
}
// Callers test Has first.
inline Word W(const TCheckerInData& D, UInt64 Offset) { return Word(D.Buffer[Offset] | (D.Buffer[Offset + 1] << 8)); }
inline Cardinal L(const TCheckerInData& D, UInt64 Offset) { return Cardinal(W(D, Offset)) | (Cardinal(W(D, Offset + 2)) << 16); }
inline UInt64 Q(const TCheckerInData& D, UInt64 Offset) { return UInt64(L(D, Offset)) | (UInt64(L(D, Offset + 4)) << 32); }
inline Cardinal LBE(const TCheckerInData& D, UInt64 Offset) {
  return (Cardinal(D.Buffer[Offset]) << 24) | (Cardinal(D.Buffer[Offset + 1]) << 16) |
         (Cardinal(D.Buffer[Offset + 2]) << 8) | Cardinal(D.Buffer[Offset + 3]);
}
bool BytesAre(const TCheckerInData& D, UInt64 Offset, const void* Bytes, UInt64 Count);

// The file's sectors, rounded up, are fewer than the device's.
bool FitsDevice(const TCheckerInData& D, UInt64 Size);
// The same with the whole sectors of the size only (rounded down).
bool FitsDeviceFloor(const TCheckerInData& D, UInt64 Size);

void ReportBeginning(const TCheckerInData& D, TCheckerOutData& Out);
void ReportLength(const TCheckerInData& D, TCheckerOutData& Out, UInt64 Size);

}  // namespace rawcheck

template <class TBase>
void TSignatureCheckerT<TBase>::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  rawcheck::ReportBeginning(InData, OutData);
}

// A checker class with its descriptor, its table and, unless it takes every hit, its own test.
#define KW_SIGNATURE_CHECKER_HEAD(Name, Base)                                                     \
  class Name : public TSignatureCheckerT<Base> {                                                   \
  public:                                                                                          \
    static const TRawFileCheckerClass Class;                                                       \
    const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }                 \
                                                                                                   \
  protected:                                                                                       \
    const TSignatureCheckerInfo& Info() const override;                                            \
                                                                                                   \
  public:
#define KW_SIGNATURE_CHECKER(Name, Base) \
  KW_SIGNATURE_CHECKER_HEAD(Name, Base)  \
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override; \
  };
#define KW_SIGNATURE_CHECKER_ANY_HIT(Name, Base) \
  KW_SIGNATURE_CHECKER_HEAD(Name, Base)          \
  };

KW_SIGNATURE_CHECKER(TExecChecker, TRFCNotForRecovery)
KW_SIGNATURE_CHECKER(TCHXChecker, TRFCNotForRecovery)
KW_SIGNATURE_CHECKER_ANY_HIT(TLNKChecker, TRFCNotForRecovery)
KW_SIGNATURE_CHECKER(TPSDChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TGIFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TBMPChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(THLPChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TZIPChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TMSCABChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TGZIPChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TBZIP2Checker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TPNGChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TAVIChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TWAVEChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TRTFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TOEDBXChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TOPSTChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TOPABTChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER_ANY_HIT(TWABChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TCDRChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TCMXChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TWMFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TEMFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TSWFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TAIFFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TASFChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TWMAChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TWMVChecker, TRawFileChecker)
KW_SIGNATURE_CHECKER_ANY_HIT(TFP7Checker, TRawFileChecker)
KW_SIGNATURE_CHECKER(TSageMAEChecker, TRawFileChecker)

// A document that ends at its last %%EOF line: incremental updates and embedded documents bring more than
// one. The checker follows the sectors behind a header until another file begins, a new header comes, or no
// %%EOF came for a window's length, and reports the document then (at the end of the scan when still open).
class TEndLineChecker : public TRawFileChecker {
public:
  void Prepare() override { FFollowing = false; }
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

protected:
  // The examined sector, offered through the signature, starts a document.
  virtual bool IsHeader(const TCheckerInData&) { return true; }

private:
  void Report(TRawItem& Item);
  bool FFollowing = false;
  Cardinal FStart = 0;
  TEndLine FEnd;
};

#define KW_END_LINE_CHECKER(Name)                                                                \
  KW_SIGNATURE_CHECKER_HEAD(Name, TEndLineChecker)                                                \
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override { \
    TEndLineChecker::CheckBuffer(First, InData, OutData);                                         \
  }                                                                                               \
                                                                                                  \
protected:                                                                                        \
  bool IsHeader(const TCheckerInData& InData) override;                                           \
  };

KW_END_LINE_CHECKER(TPDFChecker)
KW_END_LINE_CHECKER(TPSChecker)
#undef KW_END_LINE_CHECKER

KW_SIGNATURE_CHECKER_HEAD(TPLISTChecker, TRawFileChecker)
  bool ForRecovery() override { return false; }
};

KW_SIGNATURE_CHECKER_HEAD(TREVChecker, TRawFileChecker)
  bool CanTryToExtractFileName() override { return true; }
  // The stack name stored in the file's header.
  std::u16string ExtractFileName(TStream64& Stream) override;
};

#undef KW_SIGNATURE_CHECKER
#undef KW_SIGNATURE_CHECKER_ANY_HIT

// The start of an XML property list (150 bytes) and the stack file's mark.
extern const Byte ApplePLISTSign[150];
extern const Byte RunRevolutionREVSign[8];
// The ASF header object identifier as stored.
extern const Byte ASFHeaderObjectGUID[16];

// Creates and registers the 34 built-in checkers in their fixed order.
void RegisterBuiltInCheckers();

}  // namespace kw
