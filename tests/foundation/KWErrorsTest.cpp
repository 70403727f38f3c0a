// Every code of the error table with its exact text, and the fall-back for all other codes.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "engine/foundation/KWErrors.h"

using namespace kw;

namespace {

// One expected pair. The texts are string literals, so the pointers stay valid for the whole run
// and the rows need no clean-up.
struct TErrorRow {
  // Signed, since the tests below also pass negative codes down to INT_MIN.
  TErrorCode Code;
  // Compared character by character, so spelling, capitals, quotes and full stops are part of the
  // expectation. A text has to be changed here and in the engine together.
  const char* Text;
};

// Rows are in ascending order, and the gaps count as much as the rows: 40083 is followed by 40085,
// so 40084 is expected to be unknown. Texts may repeat, as with 40014 and 40136 or 40076 and
// 40078, so a text cannot be turned back into a code. Where a proxy row quotes an HTTP status, its
// code is 31000 plus that status, for example 31404 for 404. Long texts made of adjacent literals
// are joined by the compiler without a separator, so the space between the pieces belongs to the
// literal.
const TErrorRow kErrorTable[] = {
    {10004, "Interrupted function call"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource is temporarily unavailable"},
    {10036, "Operation is in progress now"},
    {10037, "Operation is already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address is required"},
    {10040, "Network message is too long"},
    {10041, "Wrong protocol type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol is not supported"},
    {10044, "Socket type is not supported"},
    {10045, "Operation is not supported"},
    {10046, "Protocol family is not supported"},
    {10047, "Address family is not supported by protocol family"},
    {10048, "Address is already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "Host is unreachable"},
    {10067, "Too many processes"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock.dll version is out of range"},
    {10093, "Successful WSAStartup is not yet performed"},
    {10101, "Graceful shutdown is in progress"},
    {11001, "Host is not found"},
    {11002, "Nonauthoritative host not found"},
    {11003, "Nonrecoverable error"},
    {11004, "Valid name, but no data resolved"},
    {30001, "SOCKS4 error"},
    {30002, "SOCKS: Invalid version of answer"},
    {30004, "SOCKS: Cannot connect"},
    {30007, "SOCKS: Cannot resolve the host"},
    {30011, "General SOCKS server failure"},
    {30012, "SOCKS: Connection is not allowed by rules"},
    {30013, "SOCKS: Network is unreachable"},
    {30014, "SOCKS: Host is unreachable"},
    {30015, "SOCKS: Connection is refused"},
    {30016, "SOCKS: Packet time to live is expired"},
    {30017, "SOCKS: Command is not supported"},
    {30018, "SOCKS: Address type is not supported"},
    {30266, "SOCKS: Authentication method is not supported"},
    {30267, "SOCKS: Authentication is failed"},
    {31001, "Bad response from Proxy Server"},
    {31002, "Failed to process Proxy Server reponse"},
    {31400, "Proxy Server cannot process request"},
    {31401, "Proxy Server answer is \"401 Unauthorized\""},
    {31403, "Proxy Server answer is \"403 Forbidden\""},
    {31404, "Proxy Server answer is \"404 Not Found\""},
    {31405, "Proxy Server answer is \"405 Method not allowed\""},
    {31406, "Proxy Server answer is \"406 Not acceptable\""},
    {31407, "Proxy Server authentication failed"},
    {31408, "Proxy Server answer is \"408 Request Timeout\""},
    {31500, "Proxy Server answer is \"500 Internal Server Error\""},
    {31501, "Proxy Server answer is \"501 Not Implemented\""},
    {31502, "Proxy Server answer is \"502 Bad Gateway\""},
    {31503, "Proxy Server answer is \"503 Service Unavailable\""},
    {31504, "Proxy Server answer is \"504 Gateway Timeout\""},
    {31505, "Proxy Server answer is \"505 HTTP Version Not Supported\""},
    {40000, "Packet header corrupted"},
    {40001, "Bad packet was received"},
    {40002, "Packet compression failed"},
    {40003, "Packet size is too big"},
    {40004, "No encryption key assigned"},
    {40005, "Packet data corrupted"},
    {40006, "Packet decompression failed"},
    {40007, "Authentication timeouted"},
    {40008, "Bad initialization packet"},
    {40009, "Incorrect authentication packet"},
    {40010, "Bad authentication packet"},
    {40011, "Unknown client"},
    {40012, "Connect to database failed"},
    {40013, "Too many connections"},
    {40014, "Access denied"},
    {40015, "Database query failed"},
    {40016, "User not found. Check email and password please."},
    {40017, "Incorrect authentication answer"},
    {40018,
     "You are using an old version of Kestrelwyn. Please quit and restart the application, then select 'Yes' when prompted to download the latest version."},
    {40019, "Wrong packet received"},
    {40020, "Invalid packet received"},
    {40021, "Unknown branch"},
    {40022, "Session is not found"},
    {40023, "Session is busy"},
    {40024, "Session is expired"},
    {40025, "Access denied for user"},
    {40026, "Cannot save session state"},
    {40027, "Cannot load session state"},
    {40028, "Drive not found"},
    {40029, "Invalid session file"},
    {40030, "Drives enumeration failed"},
    {40031, "Loading session canceled"},
    {40032, "Bad stream packet"},
    {40033, "Preparing data for analysis failed"},
    {40034, "Not connected"},
    {40035, "Connection lost"},
    {40036, "Already receiving report"},
    {40037, "Incorrect report information"},
    {40038, "Report size too big"},
    {40039, "Report transfer not started"},
    {40040, "Data for analysis not applied"},
    {40041, "Cannot store \"to save\" list"},
    {40042, "Connection closed"},
    {40043, "Already receiving \"to save\" list"},
    {40044, "Cannot create \"to save\" list"},
    {40045, "\"To save\" list transfere not started"},
    {40046, "\"To save\" list is too big"},
    {40047, "Server cannot process \"to save\" list"},
    {40048, "Incorrect \"to save\" list information"},
    {40049, "Cannot open \"to save\" list, it already opened"},
    {40050, "Cannot open \"to save\" list"},
    {40051, "Incorrect \"to save\" list file format"},
    {40052, "\"To save\" list compression not supported"},
    {40053, "Cannot load \"to save\" list"},
    {40054, "Save log already opened"},
    {40055, "Cannot open save log"},
    {40056, "Cannot create save log"},
    {40057, "No data for saving, choose files to recover"},
    {40058, "\"To save\" lists have different content"},
    {40059, "Incorrect save log file format"},
    {40060, "Error while opening save logs"},
    {40061, "Cannot store \"save commands\" list"},
    {40062, "Ftp connection is lost"},
    {40063, "Wrong item for saving"},
    {40064, "Cannot create folder"},
    {40065, "Cannot save files to selected folder"},
    {40066, "Cannot connect to ftp host"},
    {40067, "Saving already goes"},
    {40068, "Incorrect information about saving"},
    {40069, "Cannot read save log record"},
    {40070, "Incorrect \"save results\" stream information"},
    {40071, "Structures for saving not initialized"},
    {40072, "Cannot get next save command"},
    {40073, "Cannot post save command"},
    {40074, "Client and server are not synchronized"},
    {40075, "Unexpected flow"},
    {40076, "Unexpected client response"},
    {40077, "Cannot write save log record"},
    {40078, "Unexpected client response"},
    {40079, "Unexpected client response"},
    {40080, "Unexpected client response"},
    {40081, "Cannot create save commands list"},
    {40082, "Incorrect information about user"},
    {40083, "Such EMail already registered"},
    {40085, "Not connected to session"},
    {40086, "Out of memory. Could not continue."},
    {40087, "Cannot open HTTP port"},
    {40088, "No access to database available"},
    {40092, "This account is disabled, please contact support for further assistance."},
    {40106, "Remote storage: not connected"},
    {40108, "Remote storage: folder name is invalid"},
    {40109, "Remote storage: folder not exists"},
    {40110, "Remote storage: cannot create folder"},
    {40111, "Remote storage: cannot delete folder"},
    {40112, "Remote storage: find file failed"},
    {40113, "Remote storage: file name is invalid"},
    {40114, "Remote storage: cannot remove file"},
    {40116, "Remote storage: file not found"},
    {40117, "Remote storage: cannot open file"},
    {40118, "Remote storage: cannot create file"},
    {40122, "User Remote Storage account is not found"},
    {40124, "Remote storage: failed to get folder information"},
    {40126, "Remote storage: connection lost"},
    {40127,
     "Not enough disk space available on the Kestrlwyn Server. Please make sure that you have enough disk quota."},
    {40129, "No file system that can be read was found at the start of this volume, so the volume cannot be "
            "scanned by itself. Select the disk that holds it to scan the whole disk."},
    {40131, "Remote storage: too many files opened"},
    {40133, "Remote storage: file already exists"},
    {40136, "Access denied"},
    {40142, "Cannot create DMG file"},
    {40143, "Cannot write to DMG file"},
    {40144, "The connection cannot be encrypted: OpenSSL's legacy provider, which holds the Blowfish cipher, could not be "
            "loaded"},
};

}  // namespace

// Covers the rows from the table's side: each listed code must give its text through both forms of
// GetErrorString. Codes that the engine knows but the table lacks are not noticed here; the next
// test finds those.
TEST(KWErrors, EveryListedCodeHasItsText) {
  // Guards against a row that gets lost or added by accident, which the loop below could not
  // notice because it only visits what is present. Adding a code means raising this number as
  // well.
  EXPECT_EQ(std::size(kErrorTable), 183u);
  for (const TErrorRow& Row : kErrorTable) {
    // The code is added to the message because the text alone does not always identify the row.
    EXPECT_EQ(GetErrorString(Row.Code), Row.Text) << "code " << Row.Code;
    // Starts with other content so that the second form is shown to replace the string. If it
    // appended, the result would begin with "stale"; if it left the string alone, the old word
    // would remain.
    std::string Out = "stale";
    GetErrorString(Row.Code, Out);
    EXPECT_EQ(Out, Row.Text) << "code " << Row.Code;
  }
}

// The reverse of the test above: whatever is not in the table must give the fall-back text.
// Together the two fix the answer for each code from -100 to 50000, so giving a new code a text in
// the engine fails here until the table has a row for it.
TEST(KWErrors, EveryOtherCodeIsUnknown) {
  // Only the keys matter for the loop, which asks whether a code is listed. The map makes that a
  // quick search instead of a walk through the table for each of the 50101 codes.
  std::map<TErrorCode, std::string> Listed;
  for (const TErrorRow& Row : kErrorTable) Listed[Row.Code] = Row.Text;
  // All codes up to well past the last range, then the extremes.
  for (TErrorCode Code = -100; Code <= 50000; ++Code)
    if (!Listed.count(Code)) {
      // ASSERT stops at the first wrong code. With 183 codes listed, 49918 others are checked, and
      // a changed fall-back text would otherwise report a failure for each of them.
      ASSERT_EQ(GetErrorString(Code), "Unknown error") << "code " << Code;
    }
  // The values -40000 and -10004 are listed codes with the sign turned, so a lookup that ignored
  // the sign would fail here. INT_MIN has no positive counterpart, and together with INT_MAX it
  // catches range arithmetic that overflows.
  for (TErrorCode Code : {INT_MIN, INT_MIN + 1, -40000, -10004, 65536, 100000, 1 << 30, INT_MAX})
    EXPECT_EQ(GetErrorString(Code), "Unknown error") << "code " << Code;
}

// Picks out single codes whose answer could surprise a caller. The constants in the last loop are
// named codes without a text; giving one of them a text means taking it out of that list and
// adding a row to kErrorTable.
TEST(KWErrors, EdgeCases) {
  // Zero has no text of its own, so the result cannot tell success from failure. A caller has to
  // test the code before it asks for the text.
  EXPECT_EQ(GetErrorString(0), "Unknown error");
  EXPECT_EQ(GetErrorString(-1), "Unknown error");
  // A positive code below 10004, the lowest one listed, is not looked up anywhere else, such as in
  // the messages of the operating system.
  EXPECT_EQ(GetErrorString(1223), "Unknown error");
  // Equality alone would also hold if both codes were unknown, so the next line pins the actual
  // text.
  EXPECT_EQ(GetErrorString(40136), GetErrorString(40014));
  EXPECT_EQ(GetErrorString(40136), "Access denied");
  // The three codes share the text of 40076, while 40077 between them has a different one, so they
  // cannot be treated as one range from 40076 to 40080.
  for (TErrorCode Code : {40078, 40079, 40080}) EXPECT_EQ(GetErrorString(Code), GetErrorString(40076));
  // The quotation marks inside the text are part of it and must come out unescaped.
  EXPECT_EQ(GetErrorString(31401), "Proxy Server answer is \"401 Unauthorized\"");
  // Codes the system produces without a text of their own.
  for (TErrorCode Code : {ERROR_TO_SAVE_LIST_NOT_OPENED, ERROR_FTC_ALREADY_CONNECTED, ERROR_FTC_UNEXPECTED_CHUNK,
                          ERROR_FTC_PREREAD_COUNT_TOO_BIG, ERROR_UNEXPECTED_FAILURE, ERROR_UNEXPECTED_RESPONSE,
                          ERROR_UNSUPPORTED_AUTH_SCHEME})
    EXPECT_EQ(GetErrorString(Code), "Unknown error") << "code " << Code;
}
