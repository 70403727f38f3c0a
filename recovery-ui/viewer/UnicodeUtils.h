// Decoding of bytes in a Windows code page into UTF-16, on glibc's iconv. The viewer shows raw file
// content through these, so every routine accepts any bytes and never reads past what it is given.
#pragma once

#include <cstddef>
#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// The iconv name of a Windows code page ("CP1252", "UTF-8" for 65001 ...), empty when there is none.
std::string CodePageCharset(Integer CodePage);

// The system's information on a code page: false when iconv cannot convert from it; otherwise
// MaxCharSize is the longest byte sequence of one character.
[[nodiscard]] bool GetCodePageInfo(Integer CodePage, Integer& MaxCharSize);

// Decodes Data one character at a time: the shortest prefix of up to MaxCharSize bytes that converts to
// exactly one character wins; a byte that no prefix decodes becomes ReplacementChar. A tail that ends
// before any prefix decoded is handed back in Rest.
void W_MB_TranslateStr(Integer CodePage, Integer MaxCharSize, char ReplacementChar, std::string& Rest,
                       std::u16string& Result, const std::string& Data);

// The whole of Data converted at once; an undecodable byte (or an unfinished character at the end)
// becomes U+FFFD. An unknown code page gives an empty string.
std::u16string MultiByteToWide(Integer CodePage, const char* Data, size_t Size);

}  // namespace kw
