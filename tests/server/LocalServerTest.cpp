// The local server against the real session client and against a client that sends what the real one
// never does: the account and only the account signs in, every length is bounded, names never leave the
// storage folder, any saved name stays (however much it looks like the server's own files), what a killed
// server left unfinished in the storage goes at its next start, a server out of descriptors says so, and
// after each refusal the server goes on serving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "engine/foundation/KWStreams64.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWFilesSaver.h"
#include "net/KWFileTransfereClientConnection.h"
#include "server/KWRemoteStorage.h"
#include "tests/common/OtherUser.h"
#include "tests/common/TestDispatcher.h"
#include "tests/common/Text.h"
#include "tests/server/FuseVolume.h"
#include "tests/server/HostileClient.h"
#include "tests/server/LocalServer.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {

// Signs in with the real session client: 0, or the error it reported.
TErrorCode SignInWith(TLocalServer& S, const std::string& Email, const std::string& Password) {
  return SignInAt("127.0.0.1", S.Port(), Email, Password);
}

std::vector<Byte> NamePayload(const std::u16string& N) {
  std::vector<Byte> B = THostileClient::Le(N.size(), 2);
  B.insert(B.end(), reinterpret_cast<const Byte*>(N.data()), reinterpret_cast<const Byte*>(N.data()) + N.size() * 2);
  return B;
}

// A storage request as the client frames it.
std::vector<Byte> Request(Byte Code, const std::vector<Byte>& Data) {
  std::vector<Byte> B = {Code};
  THostileClient::Append(B, THostileClient::Le(Data.size(), 4));
  THostileClient::Append(B, Data);
  return B;
}

// The result of the storage reply to the request just sent (the first four bytes after the code and length).
Cardinal StorageResult(THostileClient& H, Byte Code) {
  server::TFrame F;
  for (;;) {
    if (H.Answer(4, F) != 0 || F.Payload.size() < 13) return 0xFFFFFFFF;
    if (F.Payload[4] != Code) continue;
    return Cardinal(F.Payload[9] | F.Payload[10] << 8 | F.Payload[11] << 16 | uint32_t(F.Payload[12]) << 24);
  }
}

// The storage of a signed-in session, spoken to request by request as the client frames them.
struct TStorageRequests {
  explicit TStorageRequests(TLocalServer& S) : H(S.Port()) {
    Ok = H.Connect(S.Account().Email, S.Account().Password) == 0 && H.Stream(21, -1, {0, 0}, {}, false);
  }
  void Send(const std::vector<Byte>& Bytes) {
    std::vector<Byte> P = THostileClient::Le(21, 4);
    THostileClient::Append(P, Bytes);
    (void)H.Peer().Send(4, P);
  }
  // The payload of the reply of Code (each reply here fits one packet); StreamErrors counts the stream
  // errors that came before it.
  std::vector<Byte> Reply(Byte Code) {
    server::TFrame F;
    while (H.Answer(4, F) == 0 && F.Payload.size() >= 9) {
      const size_t Len = Cardinal(F.Payload[5] | F.Payload[6] << 8 | F.Payload[7] << 16 | uint32_t(F.Payload[8]) << 24);
      std::vector<Byte> R(F.Payload.begin() + 9, F.Payload.begin() + long(std::min(F.Payload.size(), 9 + Len)));
      if (F.Payload[4] == Code) return R;
      if (F.Payload[4] == net::FTC_STREAM_ERROR) ++StreamErrors;
    }
    return {};
  }
  // Writes Text as the file Name of the current folder: whether the server said it is saved.
  bool Save(const std::u16string& Name, const std::string& Text) {
    if (!Open(1, Name)) return false;
    Write(1, Text);
    return Close(1);
  }
  // Closes the open file Id: whether the server said it is saved.
  bool Close(Byte Id) {
    const int Before = StreamErrors;
    Send(Request(net::FTC_CLOSE_FILE, {Id}));
    return Reply(net::FTC_CLOSE_FILE) == std::vector<Byte>{Id} && StreamErrors == Before;
  }
  bool Open(Byte Id, const std::u16string& Name) {
    net::TFileOpenRequest Q{};
    Q.StreamId = Id;
    Q.OpenMode = 1;
    Q.WriteFlags = 1;
    Q.NameLength = Word(Name.size());
    std::vector<Byte> B(reinterpret_cast<Byte*>(&Q), reinterpret_cast<Byte*>(&Q) + sizeof Q);
    B.insert(B.end(), reinterpret_cast<const Byte*>(Name.data()), reinterpret_cast<const Byte*>(Name.data()) + Name.size() * 2);
    Send(Request(net::FTC_OPEN_FILE, B));
    const std::vector<Byte> R = Reply(net::FTC_OPEN_FILE);
    return R.size() >= 4 && R[0] == 0 && R[1] == 0 && R[2] == 0 && R[3] == 0;
  }
  // One data chunk of the open file Id.
  void Write(Byte Id, const std::string& Text) {
    std::vector<Byte> B = {Byte(0x80 | Id)};
    THostileClient::Append(B, THostileClient::Le(Text.size() - 1, 2));
    B.insert(B.end(), Text.begin(), Text.end());
    Send(B);
  }
  // The names the listing of the current folder shows.
  std::set<std::u16string> List() {
    Send(Request(net::FTC_LIST, {}));
    const std::vector<Byte> R = Reply(net::FTC_LIST);
    std::set<std::u16string> Names;
    for (size_t At = 4; At + sizeof(net::TListFileEntryHeader) <= R.size();) {
      net::TListFileEntryHeader E;
      std::memcpy(&E, R.data() + At, sizeof E);
      At += sizeof E;
      if (R.size() - At < size_t(E.NameLength) * 2) break;
      std::u16string N(E.NameLength, 0);
      std::memcpy(N.data(), R.data() + At, N.size() * 2);
      At += N.size() * 2;
      Names.insert(N);
    }
    return Names;
  }
  THostileClient H;
  bool Ok = false;
  int StreamErrors = 0;
};

// The names in Folder.
std::set<std::string> NamesIn(const fs::path& Folder) {
  std::set<std::string> Out;
  for (const auto& E : fs::directory_iterator(Folder)) Out.insert(E.path().filename().string());
  return Out;
}

// The process may open no further descriptor while it lives: its limit comes down to the lowest free one.
class TNoFreeDescriptor {
public:
  TNoFreeDescriptor() {
    if (getrlimit(RLIMIT_NOFILE, &FWas) != 0) return;
    // Descriptors are handed out lowest first: every one below this is taken.
    const int Lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Lowest < 0) return;
    close(Lowest);
    rlimit Now = FWas;
    Now.rlim_cur = rlim_t(Lowest);
    Set = setrlimit(RLIMIT_NOFILE, &Now) == 0;
    const int Probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Ok = Set && Probe < 0 && errno == EMFILE;
    if (Probe >= 0) close(Probe);
  }
  ~TNoFreeDescriptor() {
    if (Set) setrlimit(RLIMIT_NOFILE, &FWas);
  }
  bool Ok = false;

private:
  rlimit FWas{};
  bool Set = false;
};

}  // namespace

TEST(LocalServer, OnlyTheAccountWithItsPasswordSignsIn) {
  TLocalServer S;
  const auto& A = S.Account();
  std::string Upper = A.Email;
  for (char& c : Upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Its last character changed, whatever the random password ends with.
  std::string Wrong = A.Password;
  Wrong.back() = Wrong.back() == 'x' ? 'y' : 'x';
  const struct {
    const char* What;
    std::string Email, Password;
    TErrorCode Want;
  } Cases[] = {
      {"the account", A.Email, A.Password, 0},
      {"its e-mail in capitals", Upper, A.Password, 0},
      {"a wrong password", A.Email, Wrong, ERROR_USER_NOT_FOUND},
      {"no password", A.Email, "", ERROR_USER_NOT_FOUND},
      {"another account with the password", "bob@localhost", A.Password, ERROR_USER_NOT_FOUND},
      {"the account again", A.Email, A.Password, 0},
  };
  int Refusals = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(SignInWith(S, C.Email, C.Password), C.Want);
    Refusals += C.Want != 0;
  }
  EXPECT_EQ(S.Server().Refused(), Refusals);
  // Only the hash is kept, in a file only the user reads.
  struct stat St {};
  ASSERT_EQ(stat((S.Folder() / "account").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadTextFile(S.Folder() / "account").find(A.Password), std::string::npos);
  ASSERT_EQ(stat(S.Folder().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
}

TEST(LocalServer, HostileInputIsRefusedAndTheServerGoesOn) {
  // A smaller list limit than the 64 MB of a real start, so that the test sends less.
  TLocalServer S("kw-server", [](server::TServerOptions& O) { O.MaxListBytes = 1 << 20; });
  const auto& A = S.Account();
  const fs::path Outside = S.Folder().parent_path() / "evil";
  const struct {
    const char* What;
    std::function<TErrorCode(THostileClient&)> Send;
    TErrorCode Want;
  } Cases[] = {
      {"a storage request whose length field says 4 GB",
       [](THostileClient& H) {
         H.Stream(11, -1, {0, 0}, Request(10, {}), false);
         StorageResult(H, 10);
         (void)H.Peer().Send(4, {11, 0, 0, 0, 10, 0xFF, 0xFF, 0xFF, 0xFF});
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_FTC_UNEXPECTED_CHUNK},
      {"a stream start whose info runs past the packet",
       [](THostileClient& H) {
         (void)H.Peer().Send(3, {1, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 'a'});
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_BAD_STREAM_PACKET},
      {"a stream end of 9 bytes",
       [](THostileClient& H) {
         (void)H.Peer().Send(5, std::vector<Byte>(9, 1));
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_BAD_STREAM_PACKET},
      {"a save log asked for a files tree that sent no list",
       [](THostileClient& H) {
         std::vector<Byte> Info(44, 0);
         const std::string G = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
         Info[0] = Byte(G.size());
         std::memcpy(&Info[1], G.data(), G.size());
         H.Stream(12, STREAM_KIND_SAVE_LOG_REPLY, Info, {}, false);
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_NO_DATA_FOR_SAVING},
      {"a To Save List larger than the server takes",
       [](THostileClient& H) {
         H.Stream(13, STREAM_KIND_TOSAVE_LIST, {}, std::vector<Byte>((1u << 20) + 60000, 0), false);
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_TOSAVE_LIST_TOO_BIG},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    THostileClient H(S.Port());
    ASSERT_EQ(H.Connect(A.Email, A.Password), 0);
    EXPECT_EQ(C.Send(H), C.Want);
    EXPECT_EQ(SignInWith(S, A.Email, A.Password), 0) << "the server goes on";
  }
  // A sign-in packet of the wrong size ends the link before anything else.
  {
    THostileClient H(S.Port());
    ASSERT_EQ(H.SignIn(A.Email, A.Password), 0);
    THostileClient Short(S.Port());
    net::TRSAKeys K;
    ASSERT_TRUE(net::RSAGenerateKeys(65, K));
    net::TConnectionFirstPacket2 Hello{};
    net::HugeWriteToBuffer(K.PublicExponent, Hello.RSA130Key, 17);
    net::HugeWriteToBuffer(K.Modulus, Hello.RSA130Modulus, 17);
    ASSERT_TRUE(Short.Peer().Send(0, Bytes(reinterpret_cast<Byte*>(&Hello), reinterpret_cast<Byte*>(&Hello) + sizeof Hello)));
    server::TFrame F;
    ASSERT_EQ(Short.Answer(0, F), 0);
    ASSERT_TRUE(Short.Peer().Send(0, Bytes(10, 'a')));
    EXPECT_EQ(Short.Answer(0, F), ERROR_CONNECTION_CLOSED);
  }
  EXPECT_EQ(SignInWith(S, A.Email, A.Password), 0);
  EXPECT_FALSE(fs::exists(Outside));
}

TEST(LocalServer, StorageNamesNeverLeaveItsFolder) {
  TLocalServer S;
  const auto& A = S.Account();
  THostileClient H(S.Port());
  ASSERT_EQ(H.Connect(A.Email, A.Password), 0);
  ASSERT_TRUE(H.Stream(21, -1, {0, 0}, {}, false));
  auto Send = [&](Byte Code, const std::vector<Byte>& Data) {
    (void)H.Peer().Send(4, [&] {
      std::vector<Byte> B = THostileClient::Le(21, 4);
      THostileClient::Append(B, Request(Code, Data));
      return B;
    }());
    return StorageResult(H, Code);
  };
  auto Open = [&](const std::u16string& Name, Word Claimed) {
    net::TFileOpenRequest Q{};
    Q.StreamId = 1;
    Q.OpenMode = 1;
    Q.WriteFlags = 1;
    Q.NameLength = Claimed;
    std::vector<Byte> B(reinterpret_cast<Byte*>(&Q), reinterpret_cast<Byte*>(&Q) + sizeof Q);
    B.insert(B.end(), reinterpret_cast<const Byte*>(Name.data()), reinterpret_cast<const Byte*>(Name.data()) + Name.size() * 2);
    return B;
  };
  EXPECT_EQ(Send(net::FTC_CREATE_DIR, NamePayload(u"..")), ERROR_FTC_CREATE_DIR_FAILED);
  EXPECT_EQ(Send(net::FTC_CREATE_DIR, NamePayload(u"../evil")), ERROR_FTC_CREATE_DIR_FAILED);
  EXPECT_EQ(Send(net::FTC_CREATE_DIR, {200, 0, 'a', 0}), ERROR_FTC_CREATE_DIR_FAILED) << "a name past the request";
  EXPECT_EQ(Send(net::FTC_SET_PATH, NamePayload(u"..\\..")), ERROR_FTC_CREATE_DIR_FAILED);
  EXPECT_EQ(Send(net::FTC_CHANGE_DIR, NamePayload(u"../..")), ERROR_FTC_CREATE_DIR_FAILED);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"../evil", 7)), ERROR_FTC_INVALID_FILE_NAME);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"*:..\\evil", 9)), ERROR_FTC_INVALID_FILE_NAME);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"*:/etc/evil", 11)), ERROR_FTC_INVALID_FILE_NAME);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"evil", 1000)), ERROR_FTC_INVALID_FILE_NAME) << "a name past the request";
  // A link inside the storage is not followed.
  ASSERT_EQ(symlink(S.Folder().parent_path().c_str(), (S.StorageFolder() / "up").c_str()), 0);
  EXPECT_EQ(Send(net::FTC_CHANGE_DIR, NamePayload(u"up")), ERROR_FTC_CREATE_DIR_FAILED);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"*:up\\evil", 9)), ERROR_FTC_INVALID_FILE_NAME);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"up", 2)), ERROR_FTC_OPEN_FILE_FAILED);
  // A plain name works and lands inside.
  EXPECT_EQ(Send(net::FTC_CREATE_DIR, NamePayload(u"in")), 0u);
  EXPECT_EQ(Send(net::FTC_OPEN_FILE, Open(u"*:in\\ok.txt", 11)), 0u);
  // A file takes its name once closed (the reply to the close carries no result).
  Send(net::FTC_CLOSE_FILE, {1});
  EXPECT_EQ(Send(net::FTC_LIST, {}), 0u);
  for (const fs::path& P : {S.Folder().parent_path() / "evil", fs::path("/etc/evil")}) EXPECT_FALSE(fs::exists(P)) << P;
  EXPECT_TRUE(fs::exists(S.StorageFolder() / "in" / "ok.txt"));
  std::vector<std::string> Inside;
  for (auto& E : fs::recursive_directory_iterator(S.StorageFolder())) Inside.push_back(E.path().lexically_relative(S.StorageFolder()).string());
  std::sort(Inside.begin(), Inside.end());
  EXPECT_EQ(Inside, (std::vector<std::string>{"in", "in/ok.txt", "up"}));
}

// Files found under names like those the server gives its own unfinished files, saved by a recovery into the
// storage: listed, and still there after a restart. The server's unfinished files live beside the storage,
// where no saved name reaches, and only those go at the next start.
TEST(LocalServer, SavedFilesNamedLikeTheServersOwnAreListedAndKept) {
  TLocalServer S;
  const std::pair<std::u16string, std::string> Files[] = {
      {u".kw-partial-1-1", "found on a FAT image"}, {u".kw-partial-x.doc", "a document"}, {u"plain.txt", "text"}};
  const std::set<std::string> Saved = {".kw-partial-1-1", ".kw-partial-x.doc", "plain.txt"};
  {
    TStorageRequests R(S);
    ASSERT_TRUE(R.Ok);
    for (const auto& [Name, Text] : Files) EXPECT_TRUE(R.Save(Name, Text)) << Utf8(Name);
    // A file on its way: nothing of it in the storage until it is whole.
    ASSERT_TRUE(R.Open(2, u"unfinished.bin"));
    R.Write(2, "half of it");
    EXPECT_EQ(R.List(), (std::set<std::u16string>{u".kw-partial-1-1", u".kw-partial-x.doc", u"plain.txt"}));
    EXPECT_EQ(NamesIn(S.StorageFolder()), Saved);
  }
  // What a server killed mid-file left, in the server's own folder for it.
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
  ASSERT_TRUE(WriteFile(S.Server().PartialFolder() / "4711-1", std::string("left over")));
  S.Restart();
  EXPECT_EQ(NamesIn(S.StorageFolder()), Saved);
  for (const auto& [Name, Text] : Files) EXPECT_EQ(ReadTextFile(S.StorageFolder() / Utf8(Name)), Text) << Utf8(Name);
  EXPECT_TRUE(fs::is_empty(S.Server().PartialFolder()));
  EXPECT_EQ(S.Log().With("removed 1 partial file(s)").size(), 1u);
  TStorageRequests Again(S);
  ASSERT_TRUE(Again.Ok);
  EXPECT_EQ(Again.List().size(), 3u);
}

// A file written over another on a file system that makes unnamed files takes its name through a hidden name
// beside it, as the saver names its unfinished files (".kwpart-" and 16 hexadecimal digits); a server killed
// between the two leaves it there, in whatever folder of the storage. The next start removes such files that
// no one holds, and nothing else; no saved file takes such a name, so none is taken for one.
TEST(LocalServer, UnfinishedFilesAKilledServerLeftInTheStorageGoAtTheNextStart) {
  TLocalServer S;
  const std::string LeftOver = ".kwpart-0123456789abcdef";
  {
    TStorageRequests R(S);
    ASSERT_TRUE(R.Ok);
    EXPECT_FALSE(R.Open(1, Utf8ToWide(LeftOver))) << "a name only unfinished files have";
    EXPECT_TRUE(R.Save(u".kwpart-x", "the user's"));
    EXPECT_TRUE(R.Save(Utf8ToWide(LeftOver + "_"), "saved apart"));
  }
  ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
  const fs::path Storage = S.StorageFolder(), Deep = Storage / "docs" / "deeper";
  fs::create_directories(Deep);
  for (const fs::path& Dir : {Storage, Deep}) {
    ASSERT_TRUE(WriteFile(Dir / LeftOver, std::string("left over")));
    ASSERT_TRUE(WriteFile(Dir / ".kwpart-fedcba9876543210", std::string("left over")));
  }
  ASSERT_TRUE(WriteFile(Deep / ".kwpart-x", std::string("the user's, deeper")));
  S.Restart();
  EXPECT_EQ(NamesIn(Storage), (std::set<std::string>{".kwpart-x", LeftOver + "_", "docs"}));
  EXPECT_EQ(NamesIn(Deep), (std::set<std::string>{".kwpart-x"}));
  EXPECT_EQ(ReadTextFile(Storage / ".kwpart-x"), "the user's");
  EXPECT_EQ(ReadTextFile(Deep / ".kwpart-x"), "the user's, deeper");
  EXPECT_EQ(S.Log().With("removed 4 unfinished file(s)").size(), 1u) << ::testing::PrintToString(S.Log().Lines());
}

// A folder of the storage on a file system that makes no file without a name (NTFS through ntfs-3g, plain and
// keeping owners): saved files named like the server's own keep their names and are listed; a file on its way
// waits in a folder of the server's on that file system, which no listing shows and no request reaches, and
// which goes once the file is whole. What a server killed mid-file left there goes at the next start where the
// file system kept that folder private; where it keeps no owners (and so cannot tell the server's folder from
// another's) it stays, out of sight.
TEST(LocalServer, AStorageFolderWithoutUnnamedFilesKeepsUnfinishedFilesOutOfSight) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mountpoint");
  for (const TFuseVolume::TKind Kind : {TFuseVolume::fvNTFS, TFuseVolume::fvNTFSOwners}) {
    SCOPED_TRACE(TFuseVolume::Name(Kind));
    TLocalServer S("kw-server-ntfs");
    const fs::path At = S.StorageFolder() / "ntfs";
    TFuseVolume Volume(Kind, At);
    ASSERT_TRUE(Volume.Ok()) << Volume.Why();
    const std::set<std::string> Saved = {".kw-partial-1-1", ".kw-unfinished", ".kw-unfinished-12", "plain.txt"};
    std::set<std::u16string> Listed;
    for (const std::string& N : Saved) Listed.insert(Utf8ToWide(N));
    fs::path Own;
    {
      TStorageRequests R(S);
      ASSERT_TRUE(R.Ok);
      auto Result = [&](Byte Code, const std::vector<Byte>& Payload) {
        R.Send(Request(Code, Payload));
        const std::vector<Byte> A = R.Reply(Code);
        return A.size() < 4 ? 0xFFFFFFFF : Cardinal(A[0] | A[1] << 8 | A[2] << 16 | uint32_t(A[3]) << 24);
      };
      ASSERT_EQ(Result(net::FTC_CHANGE_DIR, NamePayload(u"ntfs")), 0u);
      for (const std::string& N : Saved) EXPECT_TRUE(R.Save(Utf8ToWide(N), "saved as " + N)) << N;
      EXPECT_TRUE(R.Save(u"plain.txt", "written over"));
      ASSERT_TRUE(R.Open(2, u"unfinished.bin"));
      R.Write(2, "half of it");
      EXPECT_EQ(R.List(), Listed);
      const std::set<std::string> OnDisk = NamesIn(At);
      for (const std::string& N : OnDisk)
        if (!Saved.count(N)) Own = At / N;
      ASSERT_EQ(OnDisk.size(), Saved.size() + 1) << "the server's folder for the file on its way";
      struct stat St {};
      ASSERT_EQ(lstat(Own.c_str(), &St), 0);
      EXPECT_TRUE(S_ISDIR(St.st_mode));
      // Neither the folder's name nor anything below it is a name of the storage.
      const std::u16string OwnName = Utf8ToWide(Own.filename().string());
      EXPECT_FALSE(R.Open(3, OwnName));
      EXPECT_FALSE(R.Open(3, u"*:ntfs\\" + OwnName + u"\\x"));
      EXPECT_NE(Result(net::FTC_CREATE_DIR, NamePayload(OwnName)), 0u);
      EXPECT_NE(Result(net::FTC_CHANGE_DIR, NamePayload(OwnName)), 0u);
      EXPECT_TRUE(R.Save(OwnName + u"-1", "a name like it"));
      Listed.insert(OwnName + u"-1");
      R.Send(Request(net::FTC_CLOSE_FILE, {2}));
      EXPECT_EQ(R.Reply(net::FTC_CLOSE_FILE), std::vector<Byte>{2});
      Listed.insert(u"unfinished.bin");
      EXPECT_EQ(R.List(), Listed);
      EXPECT_FALSE(fs::exists(Own)) << "no file on its way";
    }
    for (const std::string& N : Saved)
      EXPECT_EQ(ReadTextFile(At / N), N == "plain.txt" ? "written over" : "saved as " + N) << N;
    EXPECT_EQ(ReadTextFile(At / "unfinished.bin"), "half of it");
    // What a server killed mid-file left there, in a folder as the server makes it.
    ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
    ASSERT_EQ(mkdir(Own.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(Own / "4711-1", std::string("left over")));
    S.Restart();
    const bool Private = Kind == TFuseVolume::fvNTFSOwners;
    EXPECT_EQ(fs::exists(Own), !Private);
    EXPECT_EQ(S.Log().With("removed 1 partial file(s)").size(), Private ? 1u : 0u);
    EXPECT_EQ(NamesIn(At).size(), Listed.size() + !Private);
    TStorageRequests R(S);
    ASSERT_TRUE(R.Ok);
    R.Send(Request(net::FTC_CHANGE_DIR, NamePayload(u"ntfs")));
    R.Reply(net::FTC_CHANGE_DIR);
    EXPECT_EQ(R.List(), Listed);
  }
}

namespace {

// What another user does on a volume both may write, in a child process of theirs; set before the fork,
// which copies it.
int GVolume = -1;  // the volume's top folder, open in the test
char GAt[256];     // the name of the server's folder for unfinished files there
constexpr char kTheirs[] = "another user's own file\n";
enum TTheirStep { tsFolder, tsLink, tsSwap };

// A folder of theirs at GAt (mode 0777, holding a file of theirs); a link at GAt to their folder "theirs";
// or the folder at GAt moved aside and that link put in its place.
int TheirStep(int*, int, int Step) {
  ::umask(0);
  if (Step == tsSwap && ::renameat(GVolume, GAt, GVolume, "moved aside") != 0) return 0;
  if (Step != tsFolder) return ::symlinkat("theirs", GVolume, GAt), 0;
  if (::mkdirat(GVolume, GAt, 0777) != 0) return 0;
  const int Dir = ::openat(GVolume, GAt, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  const int Fd = Dir < 0 ? -1 : ::openat(Dir, "their.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (Fd >= 0) (void)!::write(Fd, kTheirs, sizeof kTheirs - 1);
  ::close(Fd);
  ::close(Dir);
  return 0;
}

}  // namespace

// An NTFS storage that another user of the machine may write too (ntfs-3g keeping owners, its top folder open
// to all), whose user has seen the name of the server's folder for unfinished files there: their folder made
// at that name first (mode 0777, holding a file of theirs), a link there to their folder from the start, or the
// server's folder swapped for such a link while a file is on its way. The server never writes into nor empties
// a folder of theirs, names the one it keeps away from, and every file it says it saved is in the storage whole,
// also after a restart.
TEST(LocalServer, AnotherUsersFolderAtTheServersNameIsNeitherUsedNorEmptied) {
  KW_REQUIRE(MissingRoot());
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mountpoint");
  TOtherUser User;
  KW_REQUIRE(User.Why());
  std::string A(60000, 0), B(20000, 0);
  for (size_t i = 0; i < A.size(); ++i) A[i] = char(i * 7 + i / 251);
  for (size_t i = 0; i < B.size(); ++i) B[i] = char(i * 13 + 5);
  const struct {
    const char* What;
    TTheirStep Step;
    bool MidFile;
  } Cases[] = {
      {"their folder at the name first", tsFolder, false},
      {"a link to their folder at the name first", tsLink, false},
      {"the server's folder swapped for a link to theirs mid-file", tsSwap, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TLocalServer S("kw-server-shared");
    const fs::path At = S.StorageFolder() / "ntfs";
    TFuseVolume Volume(TFuseVolume::fvNTFSOwners, At);
    ASSERT_TRUE(Volume.Ok()) << Volume.Why();
    struct stat St {};
    ASSERT_EQ(stat(S.Server().PartialFolder().c_str(), &St), 0);
    const std::string Name = ".kw-unfinished-" + std::to_string(St.st_ino);
    // Closed before the volume is let go of, however the case ends.
    struct TVolumeFd {
      TVolumeFd(const fs::path& P) { GVolume = open(P.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
      ~TVolumeFd() {
        if (GVolume >= 0) close(GVolume);
        GVolume = -1;
      }
    } VolumeFd(At);
    ASSERT_GE(GVolume, 0);
    auto Do = [&](TTheirStep Step, const std::string& Where) {
      std::snprintf(GAt, sizeof GAt, "%s", Where.c_str());
      User.Make(TheirStep, Step);
    };
    Do(tsFolder, "theirs");
    if (!C.MidFile) Do(C.Step, Name);
    // Their folders hold their file alone, as they left it.
    auto Theirs = [&](const fs::path& Folder) {
      struct stat F {};
      if (lstat(Folder.c_str(), &F) != 0 || !S_ISDIR(F.st_mode)) return false;
      if (NamesIn(Folder) != std::set<std::string>{"their.txt"}) return false;
      return lstat((Folder / "their.txt").c_str(), &F) == 0 && F.st_uid == User.Uid() &&
             ReadTextFile(Folder / "their.txt") == kTheirs;
    };
    const fs::path TheirFolder = At / (C.Step == tsFolder ? Name : "theirs");
    ASSERT_TRUE(Theirs(TheirFolder));
    {
      TStorageRequests R(S);
      ASSERT_TRUE(R.Ok);
      EXPECT_TRUE(R.Open(2, u"*:ntfs\\a.bin"));
      R.Write(2, A.substr(0, 30000));
      R.List();  // the chunk is written once the next request is answered
      if (C.MidFile) {
        struct stat F {};
        ASSERT_EQ(lstat((At / Name).c_str(), &F), 0) << "the server's folder for a.bin";
        ASSERT_EQ(F.st_uid, geteuid());
        Do(C.Step, Name);
        ASSERT_TRUE(fs::is_symlink(At / Name));
      }
      R.Write(2, A.substr(30000));
      EXPECT_TRUE(R.Open(1, u"*:ntfs\\b.bin"));
      R.Write(1, B);
      R.List();
      EXPECT_TRUE(Theirs(TheirFolder)) << "nothing of a file on its way in their folder";
      EXPECT_TRUE(R.Close(1));
      EXPECT_TRUE(R.Close(2));
    }
    EXPECT_TRUE(ReadTextFile(At / "a.bin") == A) << "a.bin whole";
    EXPECT_TRUE(ReadTextFile(At / "b.bin") == B) << "b.bin whole";
    EXPECT_TRUE(Theirs(TheirFolder));
    std::set<std::string> Left = {"a.bin", "b.bin", "theirs", Name};
    if (C.MidFile) Left.insert("moved aside");
    EXPECT_EQ(NamesIn(At), Left) << "no folder of the server's left";
    if (!C.MidFile) EXPECT_FALSE(S.Log().With((At / Name).string()).empty()) << "the folder kept away from is named";
    ASSERT_TRUE(WaitFor([&] { return S.Server().Running() == 0; }));
    S.Restart();
    EXPECT_TRUE(Theirs(TheirFolder)) << "after a restart";
    EXPECT_EQ(NamesIn(At), Left) << "after a restart";
  }
}

// A server out of file descriptors cannot read its account: the client hears that, not that its password
// is wrong, and the log names the cause. Once descriptors are free again the sign-in works.
TEST(LocalServer, OutOfFileDescriptorsIsNoWrongPassword) {
  TLocalServer S;
  const auto& A = S.Account();
  THostileClient H(S.Port());
  ASSERT_EQ(H.Hello(), 0);
  TErrorCode Got = 0;
  {
    TNoFreeDescriptor Limit;
    ASSERT_TRUE(Limit.Ok);
    Got = H.SendSignIn(A.Email, A.Password);
  }
  EXPECT_EQ(Got, ERROR_CANT_CONNECT_TO_DB);
  EXPECT_TRUE(WaitFor([&] { return !S.Log().With("out of file descriptors").empty(); }));
  EXPECT_EQ(SignInWith(S, A.Email, A.Password), 0);
}

// A file written over one of the same name, as the server writes it apart from the storage (its own folder
// on the same file system) and as it writes it on another file system (a file without a name there): the old
// file stays whole until the new one is, and nothing else is left in the storage or beside it.
TEST(LocalServer, AFileWrittenOverAnotherKeepsTheOldOneUntilItIsWhole) {
  for (const bool OwnFolder : {true, false}) {
    SCOPED_TRACE(OwnFolder ? "the server's folder for unfinished files" : "a file without a name");
    TempDir Dir("kw-storage-over");
    const fs::path Root = Dir.Path() / "storage", Partial = OwnFolder ? Dir.Path() / "partial" : fs::path();
    fs::create_directories(Root);
    if (OwnFolder) fs::create_directories(Partial);
    std::vector<std::vector<Byte>> Replies;
    server::TRemoteStorage R(Root, [&](const std::vector<Byte>& P) { return Replies.push_back(P), true; }, Partial);
    auto Write = [&](const std::string& Text, bool CloseIt) {
      net::TFileOpenRequest Q{};
      Q.StreamId = 3;
      Q.OpenMode = 1;
      Q.WriteFlags = 1;  // made when missing, written over when there
      Q.NameLength = 5;
      std::vector<Byte> B(reinterpret_cast<Byte*>(&Q), reinterpret_cast<Byte*>(&Q) + sizeof Q);
      for (char c : std::string("a.txt")) THostileClient::Append(B, {Byte(c), 0});
      std::vector<Byte> In = Request(net::FTC_OPEN_FILE, B);
      In.push_back(0x80 | 3);
      THostileClient::Append(In, THostileClient::Le(Text.size() - 1, 2));
      In.insert(In.end(), Text.begin(), Text.end());
      if (CloseIt) THostileClient::Append(In, Request(net::FTC_CLOSE_FILE, {3}));
      Replies.clear();
      return R.Feed(In.data(), In.size());
    };
    ASSERT_EQ(Write("the first", true), 0);
    EXPECT_EQ(ReadTextFile(Root / "a.txt"), "the first");
    ASSERT_EQ(Write("the second", false), 0);
    EXPECT_EQ(ReadTextFile(Root / "a.txt"), "the first") << "not whole yet";
    EXPECT_EQ(NamesIn(Root), std::set<std::string>{"a.txt"});
    const std::vector<Byte> Close = Request(net::FTC_CLOSE_FILE, {3});
    ASSERT_EQ(R.Feed(Close.data(), Close.size()), 0);
    ASSERT_FALSE(Replies.empty());
    EXPECT_EQ(Replies.back(), (std::vector<Byte>{net::FTC_CLOSE_FILE, 1, 0, 0, 0, 3}));
    EXPECT_EQ(Replies.size(), 2u) << "no stream error before the close";
    EXPECT_EQ(ReadTextFile(Root / "a.txt"), "the second");
    EXPECT_EQ(NamesIn(Root), std::set<std::string>{"a.txt"});
    if (OwnFolder) EXPECT_TRUE(fs::is_empty(Partial));
  }
}

// A storage whose link took no reply ends its session: a client left without an answer must not wait for one,
// and nothing after it is done or answered.
TEST(LocalServer, AStorageWhoseLinkTookNoReplyEndsTheSession) {
  TempDir Dir("kw-storage-unanswered");
  const fs::path Root = Dir.Path() / "storage";
  fs::create_directories(Root);
  int Sent = 0;
  server::TRemoteStorage R(Root, [&](const std::vector<Byte>&) { return ++Sent, false; });
  std::vector<Byte> In = Request(net::FTC_LIST, {});
  THostileClient::Append(In, Request(net::FTC_CREATE_DIR, {1, 0, 'd', 0}));
  EXPECT_EQ(R.Feed(In.data(), In.size()), ERROR_CONNECTION_CLOSED);
  EXPECT_EQ(Sent, 1);
  EXPECT_FALSE(fs::exists(Root / "d")) << "a request after the lost reply was carried out";
  EXPECT_EQ(R.Feed(In.data(), In.size()), ERROR_CONNECTION_CLOSED);
  EXPECT_EQ(Sent, 1);
}
