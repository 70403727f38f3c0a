/*
 * Keeps one account as key=value lines in a small file and compares sign-ins with it, and writes
 * matching credentials and a server address into an ini file. Writing an account draws a new salt
 * and stores only a derived hash; checking one derives the hash again with the salt and iteration
 * count from the file. Nothing is cached, so a replaced file takes effect at the next call. The
 * plain password is needed both for the store and for the ini file, so a caller must keep it until
 * both are written.
 */
#include "server/KWServerAccount.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"

namespace kw::server {

namespace fs = std::filesystem;

namespace {

// Written into each account file, and Check uses the stored count, so a change here leaves
// existing accounts valid.
constexpr int ITERATIONS = 20000;
constexpr size_t SALT_BYTES = 16;
constexpr uintmax_t MAX_ACCOUNT_FILE = 4096;

void Random(void* Out, size_t N) {
  auto* P = static_cast<unsigned char*>(Out);
  while (N > 0) {
    // May return fewer bytes than asked for or be interrupted by a signal, hence the loop; any
    // other failure throws, so no caller goes on with a partly filled buffer.
    const ssize_t n = getrandom(P, N, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw kw::Exception("No random bytes for the account");
    P += n;
    N -= size_t(n);
  }
}

std::string Hex(const unsigned char* P, size_t N) {
  static const char H[] = "0123456789abcdef";
  std::string R;
  for (size_t i = 0; i < N; ++i) {
    R += H[P[i] >> 4];
    R += H[P[i] & 15];
  }
  return R;
}

std::string Hash(const std::string& Password, const std::string& SaltHex, int Iterations) {
  unsigned char Out[32];
  // The salt is the hex text itself, 32 characters for 16 bytes, not the bytes it stands for.
  // Decoding it first would make every stored hash fail.
  if (!PKCS5_PBKDF2_HMAC(Password.data(), int(Password.size()), reinterpret_cast<const unsigned char*>(SaltHex.data()),
                         int(SaltHex.size()), Iterations, EVP_sha256(), sizeof Out, Out))
    throw kw::Exception("The password hash failed");
  return Hex(Out, sizeof Out);
}

std::string Lower(std::string S) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return S;
}

// The key=value lines of the account file; empty when it is missing, too large, a link or not ours. Error
// gets the errno of a file that is there but could not be opened or read (0 otherwise).
std::map<std::string, std::string> Fields(const fs::path& File, int* Error = nullptr) {
  std::map<std::string, std::string> F;
  if (Error) *Error = 0;
  const int Fd = open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) {
    // A missing file or a link at the name counts as no account, not as an error.
    if (Error && errno != ENOENT && errno != ELOOP) *Error = errno;
    return F;
  }
  struct stat St {};
  std::string Text;
  // The checks look at the opened descriptor, so they hold for the very file that is read, even if
  // the name is replaced meanwhile.
  if (fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == geteuid() && uintmax_t(St.st_size) <= MAX_ACCOUNT_FILE) {
    Text.resize(size_t(St.st_size));
    const ssize_t n = read(Fd, Text.data(), Text.size());
    if (n < 0 && Error) *Error = errno;
    Text.resize(n > 0 ? size_t(n) : 0);
  }
  close(Fd);
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(At, End - At);
    const size_t Eq = Line.find('=');
    // Only the first '=' splits, so "name=a=b" gives the value "a=b". A repeated key keeps its
    // last value, and a line without '=' is ignored.
    if (Eq != std::string::npos) F[Line.substr(0, Eq)] = Line.substr(Eq + 1);
    At = End + 1;
  }
  return F;
}

}  // namespace

std::string RandomPassword() {
  static const char Alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr unsigned Size = sizeof Alphabet - 1;
  std::string P;
  while (P.size() < 16) {
    unsigned char B;
    Random(&B, 1);
    // With 57 characters, 256 % 57 is 28, so bytes 228 to 255 are drawn again and each character
    // keeps exactly four byte values.
    if (B < 256 - 256 % Size) P += Alphabet[B % Size];  // no bias towards the first letters
  }
  return P;
}

bool TAccountStore::Exists() const {
  TServerAccount A;
  return Read(A);
}

bool TAccountStore::Read(TServerAccount& Account) const {
  const auto F = Fields(FFile);
  if (!F.count("email") || !F.count("hash") || !F.count("salt")) return false;
  Account.Email = F.at("email");
  Account.UserName = F.count("name") ? F.at("name") : std::string();
  Account.Password.clear();
  return true;
}

void TAccountStore::Write(const TServerAccount& Account) const {
  // A line break inside a value would be read back by Fields as the start of another line.
  for (const std::string* S : {&Account.Email, &Account.UserName})
    if (S->find('\n') != std::string::npos) throw kw::Exception("An account field holds a line break");
  unsigned char Salt[SALT_BYTES];
  Random(Salt, sizeof Salt);
  const std::string SaltHex = Hex(Salt, sizeof Salt);
  const std::string Text = "email=" + Account.Email + "\nname=" + Account.UserName + "\nsalt=" + SaltHex +
                           "\niterations=" + std::to_string(ITERATIONS) + "\nhash=" +
                           Hash(Account.Password, SaltHex, ITERATIONS) + "\n";
  const fs::path Temp = FFile.string() + ".new" + std::to_string(getpid());
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) throw kw::Exception("Unable to write the account: " + std::string(std::strerror(errno)));
  // The data must reach the disk before the rename, or a crash could leave the account's name on
  // an incomplete file.
  const bool Ok = write(Fd, Text.data(), Text.size()) == ssize_t(Text.size()) && fsync(Fd) == 0;
  close(Fd);
  if (!Ok || rename(Temp.c_str(), FFile.c_str()) != 0) {
    // O_EXCL refuses an existing file, so a leftover would block a later write by the same
    // process.
    unlink(Temp.c_str());
    throw kw::Exception("Unable to write the account");
  }
}

TErrorCode TAccountStore::Check(const std::string& Email, const std::string& Password, std::string& UserName,
                                std::string* Why) const {
  int Error = 0;
  const auto F = Fields(FFile, &Error);
  if (Error != 0) {
    // The server's own trouble, not the client's password.
    if (Why)
      *Why = "the account could not be read: " +
             (Error == EMFILE || Error == ENFILE ? std::string("out of file descriptors") : std::strerror(Error));
    return ERROR_CANT_CONNECT_TO_DB;
  }
  if (!F.count("email") || !F.count("hash") || !F.count("salt") || !F.count("iterations")) return ERROR_USER_NOT_FOUND;
  int Iterations = 0;
  try {
    Iterations = std::stoi(F.at("iterations"));
  } catch (const std::exception&) {
    return ERROR_USER_NOT_FOUND;
  }
  if (Iterations < 1 || Iterations > 10000000) return ERROR_USER_NOT_FOUND;
  // The hash is worked out for every request, so that another account takes as long as a wrong password.
  const std::string Got = Hash(Password, F.at("salt"), Iterations);
  const std::string& Want = F.at("hash");
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both;
  // its time does not show where they differ.
  const bool SamePassword = Got.size() == Want.size() && CRYPTO_memcmp(Got.data(), Want.data(), Got.size()) == 0;
  if (!SamePassword || Lower(Email) != Lower(F.at("email"))) return ERROR_USER_NOT_FOUND;
  UserName = F.count("name") ? F.at("name") : std::string();
  return 0;
}

// Without an account, the name, password and e-mail already in the file stay untouched. A failed
// write throws, and the keys written before it remain.
void PointShellAt(const std::string& IniFileName, const std::string& Host, int Port, const TServerAccount* Account) {
  const TIniFile Ini(IniFileName);
  const std::string S = SHELL_CONNECTION_SECTION;
  if (Account) {
    // The file exists and is private before the password goes in; later writes keep its mode.
    if (!fs::exists(IniFileName)) std::ofstream(IniFileName).flush();
    if (chmod(IniFileName.c_str(), 0600) != 0) throw kw::Exception("Unable to make " + IniFileName + " private");
  }
  auto Put = [&](const char* Key, const std::string& Value) {
    if (!Ini.WriteString(S, Key, Value)) throw kw::Exception("Unable to write to " + IniFileName);
  };
  // The marker makes the shell load the section at all (the fields not written here keep their defaults).
  std::string Marker;
  try {
    Marker = net::proDecodeString(Ini.ReadString(S, "0"));
  } catch (const std::exception&) {
  }
  if (Marker != "stored") Put("0", net::proEncodeString("stored"));
  if (Account) {
    Put("1", net::proEncodeString(Account->UserName));
    Put("2", net::proEncodeString(Account->Password));
    Put("3", net::proEncodeString(Account->Email));
    Put("15", net::proEncodeString("yes"));
  }
  Put("4", Host);
  Put("9", std::to_string(Port));
}

bool ShellHoldsAccount(const std::string& IniFileName, const TAccountStore& Store) {
  const TIniFile Ini(IniFileName);
  const std::string S = SHELL_CONNECTION_SECTION;
  auto Text = [&](const char* Key) {
    try {
      return net::proDecodeString(Ini.ReadString(S, Key));
    } catch (const std::exception&) {
      return std::string();
    }
  };
  if (Text("0") != "stored") return false;
  std::string Name;
  // Keys "3" and "2" are the e-mail and password as PointShellAt writes them. An account file that
  // cannot be read also gives false here.
  return Store.Check(Text("3"), Text("2"), Name) == 0;
}

}  // namespace kw::server
