// The one account of the local server: its e-mail, user name and a salted hash of its password in a file
// only the user can read; and the shell's side of it: the server address, the port and the account in the
// shell's connection settings, the password scrambled and the ini file private to the user.
#pragma once

#include <filesystem>
#include <string>

#include "engine/foundation/KWErrors.h"

namespace kw::server {

struct TServerAccount {
  std::string Email, UserName, Password;  // the password only where it was just made or given
};

// 16 letters and digits from the kernel's random source (the sign-in carries at most 16 characters).
std::string RandomPassword();

class TAccountStore {
public:
  explicit TAccountStore(std::filesystem::path File) : FFile(std::move(File)) {}
  bool Exists() const;
  // The stored e-mail and name (no password); false without a readable account.
  [[nodiscard]] bool Read(TServerAccount& Account) const;
  // Stores Account with the hash of its password, replacing any account before.
  void Write(const TServerAccount& Account) const;
  // 0 when Email is the account's (letter case aside) and Password its password; 40016 otherwise, the same
  // for both so that a caller learns nothing of the account. 40012 when the account file is there but cannot
  // be read (no descriptor left, say): Why then says what went wrong.
  [[nodiscard]] TErrorCode Check(const std::string& Email, const std::string& Password, std::string& UserName,
                   std::string* Why = nullptr) const;

private:
  std::filesystem::path FFile;
};

// The section of the shell's ini file that holds its connection settings.
inline constexpr char SHELL_CONNECTION_SECTION[] = "USER";

// Points the shell at Host and Port (keys "4" and "9", and the marker "0" that makes the shell load the
// section); with an account, its name, e-mail and password go in as the connection settings store keeps
// them (scrambled, "Save Login" on) and the file becomes private.
void PointShellAt(const std::string& IniFileName, const std::string& Host, int Port, const TServerAccount* Account);
// True when the shell's settings hold Account's e-mail with a password that the store accepts.
bool ShellHoldsAccount(const std::string& IniFileName, const TAccountStore& Store);

}  // namespace kw::server
