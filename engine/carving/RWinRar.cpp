/*
 * Supplies the data that identifies a RAR archive by its seven opening bytes, "Rar!" and then 1A
 * 07 00, and passes one checker instance to the registry, which becomes its owner.
 */
#include "engine/carving/RWinRar.h"

namespace kw {

namespace {
const Byte sRAR[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
}  // namespace

const TRawFileCheckerClass TRARChecker::Class{"TRARChecker", &TRawFileChecker::Class};

const TSignatureCheckerInfo& TRARChecker::Info() const {
  static const TSignatureCheckerInfo I{
      CatName_Archives, "WinRAR Archives",
      ".RAR.R01.R02.R03.R04.R05.R06.R07.R08.R09.R10.R11.R12.R13.R14.R15.R16.R17.R18.R19.R20.", ".rar",
      {TRawFileSignature{sRAR, Integer(sizeof sRAR)}, TRawFileSignature{nullptr, 0}}, 1};
  return I;
}

void RegisterRWinRar() { RegisterRawFileChecker(std::make_unique<TRARChecker>()); }

}  // namespace kw
