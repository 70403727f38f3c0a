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

// Where a saved FTP password went.
enum class TPasswordStore {
  None,           // the password is empty: nothing is kept
  SecretService,  // the desktop's secret store (libsecret), keyed by the ini file and section
  UserFile,       // no secret service answered: a file only the user can read, FTPPasswordFileName
};

// The address, user and option are stored scrambled in keys "1", "2" and "4" as before. Key "3" gets the
// scrambled empty text: the password goes to the secret store, else to the user's own file.
TPasswordStore SaveFTPSettings(const std::string& IniFileName, const std::string& Section,
                               const std::string& Address, bool Option, const std::string& Password,
                               const std::string& UserName);
// The stored password comes first; an older ini whose key "3" still holds one is read as well (the next
// save moves it). A value that is not hexadecimal reads as empty.
void LoadFTPSettings(const std::string& IniFileName, const std::string& Section, std::string& Address,
                     bool& Option, std::string& Password, std::string& UserName);

// The password of (IniFileName, Section): the secret service when the session bus has one, else
// $XDG_DATA_HOME/kestrelwyn/secrets (or ~/.local/share/...), folder 0700, file 0600, replaced atomically.
TPasswordStore StoreFTPPassword(const std::string& IniFileName, const std::string& Section,
                                const std::string& Password);
std::string LoadStoredFTPPassword(const std::string& IniFileName, const std::string& Section);
std::string FTPPasswordFileName(const std::string& IniFileName, const std::string& Section);

}  // namespace kw::net
