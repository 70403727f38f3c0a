// The shell's share of the module settings: the connection settings record kept in numbered keys of the
// shell's ini file, and the connection log the modules leave there.
#pragma once

#include <string>

#include "contract/KWModulesCommon.h"

namespace kw::shell {

// Writes every field of Properties into Section (the branch into Section + "BRANCH"). The password is
// kept only when SavePassword, the auto-proxy account only when AutoProxyRemember.
void SaveConnectionProperties(const std::string& Section, TConnectionProperties Properties,
                              const std::string& IniFileName);
// False, with Properties untouched, when Section holds no stored settings. A port that is not a decimal
// number raises kw::net::EConvertError.
[[nodiscard]] bool LoadConnectionProperties(const std::string& Section, TConnectionProperties& Properties,
                              const std::string& IniFileName);
// The text that WriteSplitIniValue stored in keys "1", "2", ...; empty when missing or unreadable.
void ReadSplitIniValue(const std::string& IniFileName, const std::string& Section, std::string& Value);

}  // namespace kw::shell
