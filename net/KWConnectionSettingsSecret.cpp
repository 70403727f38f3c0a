// Where the FTP password lives: the desktop's secret service when one answers on the session bus, else a
// file of its own that only the user can read. The ini file keeps only the address, user and options.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "net/KWConnectionSettings.h"

namespace kw::net {

namespace {

// Upper limit on the size of a password file that ReadPasswordFile accepts. A larger file reads as
// empty, before a buffer is allocated for it.
constexpr size_t kMaxPassword = 4096;

// The two attributes identify a stored item, so store, lookup and clear must pass both under these
// same names. The zeroed entries behind them end the list for libsecret, and the static object
// keeps the returned pointer valid after the call.
const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "org.kestrelwyn.FtpPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"ini", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"section", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Without a session bus GLib would try to launch one; there is then no secret service to ask.
bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address;
}

// Makes different spellings of one path give one key: in /home/u, "cfg/../a.ini" and "a.ini" both
// become "/home/u/a.ini". Links are not resolved, so a path through a link is a key of its own. If
// the current folder cannot be read, the name is used as given.
std::string IniKey(const std::string& IniFileName) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(IniFileName, ec);
  if (ec) p = IniFileName;
  return p.lexically_normal().string();
}

// False tells StoreFTPPassword to fall back to the file, so the GError is freed rather than
// reported. The label is text for the user; lookups go by the two attributes.
bool SecretServiceStore(const std::string& ini, const std::string& section, const std::string& password) {
  if (!SessionBusPresent()) return false;
  GError* error = nullptr;
  const std::string label = "Kestrelwyn FTP password (" + section + ")";
  const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 password.c_str(), nullptr, &error, "ini", ini.c_str(), "section",
                                                 section.c_str(), nullptr);
  if (error) g_error_free(error);
  return ok;
}

// Empty when the service is absent or holds nothing for this section.
std::string SecretServiceLookup(const std::string& ini, const std::string& section) {
  if (!SessionBusPresent()) return {};
  GError* error = nullptr;
  // Null without an error means that no item matches. Both that and a failure end as the empty
  // text, which makes the caller try the file.
  gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "ini", ini.c_str(), "section",
                                             section.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!found) return {};
  std::string password = found;
  // The string belongs to libsecret's allocator, and this call wipes it before freeing it.
  secret_password_free(found);
  return password;
}

// A failure is dropped here, so clearing an item that does not exist is no error for the caller.
void SecretServiceClear(const std::string& ini, const std::string& section) {
  if (!SessionBusPresent()) return;
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, "ini", ini.c_str(), "section", section.c_str(), nullptr);
  if (error) g_error_free(error);
}

// Owns one descriptor and closes it on each way out, exceptions included. It cannot be copied,
// since two owners would close the same number twice. A negative value from a failed open is kept,
// so that callers can test get().
class TFd {
public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

std::filesystem::path DataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and the search goes on with HOME
  // and then the user database.
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || *home != '/') throw kw::Exception("No home folder to keep the FTP password in");
  return std::filesystem::path(home) / ".local" / "share";
}

// Opens (making it when missing) a folder of ours that only we can enter; a link in its place is refused.
int OpenPrivateFolder(int parent, const char* name, const std::filesystem::path& shown) {
  // EEXIST is the usual case after the first run; the checks below then apply to the folder that
  // was already there.
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
    throw kw::Exception("Unable to create " + shown.string() + ": " + std::strerror(errno));
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw kw::Exception("Unable to open " + shown.string() + " (not a plain folder): " + std::strerror(errno));
  struct stat st {};
  // The checks run on the open descriptor and not on the name, so they hold for the very folder
  // the caller goes on to use.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    throw kw::Exception(shown.string() + " does not belong to this user");
  }
  // 077 covers the group and other bits: a folder of mode 0755 leaves 055 here and is set to 0700.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    close(fd);
    throw kw::Exception("Unable to make " + shown.string() + " private: " + std::strerror(errno));
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// The data folder itself may be reached through a link; the two folders below it may not. Each
// level is opened relative to the one above, and the caller owns the returned descriptor.
int OpenSecretsFolder() {
  const std::filesystem::path base = DataHome();
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made fails in the open
  // that follows.
  std::filesystem::create_directories(base, ec);
  TFd baseFd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.get() < 0) throw kw::Exception("Unable to open " + base.string() + ": " + std::strerror(errno));
  TFd own(OpenPrivateFolder(baseFd.get(), "kestrelwyn", base / "kestrelwyn"));
  return OpenPrivateFolder(own.get(), "secrets", base / "kestrelwyn" / "secrets");
}

}  // namespace

// Hashes the normalised path, a newline and the section, so a section with slashes or odd
// characters still gives a valid name. The newline marks where the path ends. The 32 bytes of
// SHA-256 become 64 hex digits, a byte 0xA7 giving "a7". Nothing is created on disk.
std::string FTPPasswordFileName(const std::string& IniFileName, const std::string& Section) {
  const std::string key = IniKey(IniFileName) + '\n' + Section;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr))
    throw kw::Exception("SHA-256 of the FTP password key failed");
  static const char kHex[] = "0123456789abcdef";
  std::string name = (DataHome() / "kestrelwyn" / "secrets").string() + "/ftp-";
  for (unsigned int i = 0; i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

namespace {

// Files are opened relative to the secrets folder's descriptor, which needs the last part of the
// name alone.
std::string LeafName(const std::string& ini, const std::string& section) {
  return std::filesystem::path(FTPPasswordFileName(ini, section)).filename().string();
}

// Writes to a temporary file in the same folder and renames it over the old one, so a reader finds
// either the old password or the new one, not a part of it. An empty password removes the file,
// and a missing file then counts as removed.
void WritePasswordFile(const std::string& ini, const std::string& section, const std::string& password) {
  const TFd dir(OpenSecretsFolder());
  const std::string leaf = LeafName(ini, section);
  if (password.empty()) {
    if (unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
      throw kw::Exception("Unable to remove the stored FTP password: " + std::string(std::strerror(errno)));
    return;
  }
  uint32_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) nonce = static_cast<uint32_t>(getpid());
  const std::string temp = leaf + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(nonce);
  {
    // O_EXCL refuses a name that already exists, and the mode is given at creation, so the file is
    // at no time readable by others.
    const TFd fd(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw kw::Exception("Unable to create the FTP password file: " + std::string(std::strerror(errno)));
    size_t done = 0;
    while (done < password.size()) {
      // write may take fewer bytes than asked, so the loop goes on from done.
      const ssize_t n = write(fd.get(), password.data() + done, password.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        unlinkat(dir.get(), temp.c_str(), 0);
        throw kw::Exception("Unable to write the FTP password file: " + std::string(std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty file.
    if (fsync(fd.get()) != 0) {
      unlinkat(dir.get(), temp.c_str(), 0);
      throw kw::Exception("Unable to flush the FTP password file: " + std::string(std::strerror(errno)));
    }
  }
  // rename replaces a link at the target itself and never writes through it.
  if (renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    throw kw::Exception("Unable to store the FTP password file: " + std::string(std::strerror(err)));
  }
  // Flushes the folder as well, so that the rename survives a power loss.
  fsync(dir.get());
}

// Empty when there is no file, or it is a link, not ours, or not a plain file.
std::string ReadPasswordFile(const std::string& ini, const std::string& section) {
  int dirFd = -1;
  try {
    dirFd = OpenSecretsFolder();
  } catch (const kw::Exception&) {
    return {};
  }
  const TFd dir(dirFd);
  const TFd fd(openat(dir.get(), LeafName(ini, section).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxPassword)
    return {};
  std::string password(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < password.size()) {
    const ssize_t n = read(fd.get(), password.data() + done, password.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A file that shrank after fstat ends the loop early; the text is cut to what was read.
  password.resize(done);
  return password;
}

}  // namespace

// An empty password is cleared from both places. The service is tried first, and the file is
// written when it does not take the password; a failure there throws.
TPasswordStore StoreFTPPassword(const std::string& IniFileName, const std::string& Section,
                                const std::string& Password) {
  // Only the service calls need this key; the file functions take the raw name because
  // FTPPasswordFileName normalises it itself.
  const std::string ini = IniKey(IniFileName);
  if (Password.empty()) {
    SecretServiceClear(ini, Section);
    WritePasswordFile(IniFileName, Section, "");
    return TPasswordStore::None;
  }
  if (SecretServiceStore(ini, Section, Password)) {
    WritePasswordFile(IniFileName, Section, "");  // no stale copy left beside the service's
    return TPasswordStore::SecretService;
  }
  WritePasswordFile(IniFileName, Section, Password);
  return TPasswordStore::UserFile;
}

// The file is read when the service gives the empty text, which covers a missing bus, a failed
// call and no matching item alike.
std::string LoadStoredFTPPassword(const std::string& IniFileName, const std::string& Section) {
  std::string password = SecretServiceLookup(IniKey(IniFileName), Section);
  if (password.empty()) password = ReadPasswordFile(IniFileName, Section);
  return password;
}

}  // namespace kw::net
