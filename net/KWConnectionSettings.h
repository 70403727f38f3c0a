// The module's share of the settings services: the string scrambler of every value the modules write into
// ini files, the connection log kept in the host's ini file, and each edition's FTP save target.
#pragma once

#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw::net {

// A stored value that is not hexadecimal.
class EConvertError : public kw::Exception {
public:
  using kw::Exception::Exception;
};

// Upper-case hex of 4 random bytes, the text and zero padding to 104 bytes (none past 100 bytes of text),
// scrambled; the same text is stored differently each time.
std::string proEncodeString(const std::string& Text);
// Trailing zero bytes are dropped with the padding; fewer than 5 bytes left give the empty text.
std::string proDecodeString(const std::string& Scrambled);

// Scrambles Text into keys "1", "2", ... of Section, 200 characters each, then an empty key after them.
void WriteSplitIniValue(const std::string& IniFileName, const std::string& Section, const std::string& Text);

void SaveFTPSettings(const std::string& IniFileName, const std::string& Section, const std::string& Address,
                     bool Option, const std::string& Password, const std::string& UserName);
void LoadFTPSettings(const std::string& IniFileName, const std::string& Section, std::string& Address,
                     bool& Option, std::string& Password, std::string& UserName);

}  // namespace kw::net
