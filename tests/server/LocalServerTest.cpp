// The local server against the real session client and against a client that sends what the real one
// never does: the account and only the account signs in, every length is bounded, names never leave the
// storage folder, and after each refusal the server goes on serving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "engine/foundation/KWStreams64.h"
#include "engine/jobs/KWClientToSaveList.h"
#include "engine/jobs/KWFilesSaver.h"
#include "net/KWFileTransfereClientConnection.h"
#include "tests/common/TestDispatcher.h"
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

}  // namespace

TEST(LocalServer, OnlyTheAccountWithItsPasswordSignsIn) {
  TLocalServer S;
  const auto& A = S.Account();
  std::string Upper = A.Email;
  for (char& c : Upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* What;
    std::string Email, Password;
    TErrorCode Want;
  } Cases[] = {
      {"the account", A.Email, A.Password, 0},
      {"its e-mail in capitals", Upper, A.Password, 0},
      {"a wrong password", A.Email, A.Password.substr(0, 15) + "x", ERROR_USER_NOT_FOUND},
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
         H.Peer().Send(4, {11, 0, 0, 0, 10, 0xFF, 0xFF, 0xFF, 0xFF});
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_FTC_UNEXPECTED_CHUNK},
      {"a stream start whose info runs past the packet",
       [](THostileClient& H) {
         H.Peer().Send(3, {1, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 'a'});
         server::TFrame F;
         return H.Answer(99, F);
       },
       ERROR_BAD_STREAM_PACKET},
      {"a stream end of 9 bytes",
       [](THostileClient& H) {
         H.Peer().Send(5, std::vector<Byte>(9, 1));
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
    H.Peer().Send(4, [&] {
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
