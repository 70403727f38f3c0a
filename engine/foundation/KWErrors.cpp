/*
 * Turns numeric error codes into English text for messages. Each code and its text form one row of
 * a constant table, and a compile-time check refuses to build if two rows carry the same code. A
 * lookup walks the table from the top and hands back the row's text or a null pointer; the public
 * functions turn that null into "Unknown error", so their callers get a readable string for any
 * code. The table is constant and nothing else is shared, so the lookups need no set-up and no
 * order of calls.
 */
#include "engine/foundation/KWErrors.h"

#include <cstddef>
#include <iterator>

namespace kw {

namespace {

// One table row. It is a plain aggregate of a number and a pointer, so the whole table can be a
// constexpr array that the compiler itself reads when it checks the codes.
struct TErrorText {
  // Search key, compared for exact equality. There are no ranges or masks, so a code just beside a
  // listed one, such as 10059 next to 10058, finds nothing.
  TErrorCode Code;
  // Points at a string literal, which lives as long as the program, so nobody frees it. It must
  // not be null: ErrorText uses null to say "no row", so a null here would make a listed code read
  // "Unknown error". Several rows may hold the same text.
  const char* Text;
};

// WinSock and proxy rows use bare numbers, because the header names only our own codes; rows with
// a name follow the constant if its value changes. The lookup does not depend on row order, so a
// new row can go anywhere, though keeping to the groups makes gaps easy to see. Proxy replies are
// found by status plus 31000: 407 becomes 31407 and gives "Proxy Server authentication failed",
// while 402 becomes 31402, which has no row and gives "Unknown error".
constexpr TErrorText ErrorTexts[] = {
    // WinSock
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
    // SOCKS proxy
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
    // HTTP proxy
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
    // own
    {ERROR_BAD_PACKET_HEADER_CRC, "Packet header corrupted"},
    {ERROR_BAD_PACKET_RECEIVED, "Bad packet was received"},
    {ERROR_COMPRESS_FAILED, "Packet compression failed"},
    {ERROR_PACKET_TOO_BIG, "Packet size is too big"},
    {ERROR_ENC_KEY_NOT_ASSIGNED, "No encryption key assigned"},
    {ERROR_BAD_PACKET_DATA_CRC, "Packet data corrupted"},
    {ERROR_DECOMPRESS_FAILED, "Packet decompression failed"},
    {ERROR_AUTH_TIMEOUT, "Authentication timeouted"},
    {ERROR_AUTH_BAD_KEY_PACKET, "Bad initialization packet"},
    {ERROR_MUST_BE_AUTH_PACKET, "Incorrect authentication packet"},
    {ERROR_AUTH_BAD_PACKET, "Bad authentication packet"},
    {ERROR_UNKNOWN_CLIENT, "Unknown client"},
    {ERROR_CANT_CONNECT_TO_DB, "Connect to database failed"},
    {ERROR_TOO_MANY_CONNECTIONS, "Too many connections"},
    {ERROR_IP_IS_BANNED, "Access denied"},
    {ERROR_DBQUERY_FAILED, "Database query failed"},
    {ERROR_USER_NOT_FOUND, "User not found. Check email and password please."},
    {ERROR_AUTH_BAD_ANSWER_PACKET, "Incorrect authentication answer"},
    {ERROR_INVALID_CLIENT_VERSION,
     "You are using an old version of Kestrelwyn. Please quit and restart the application, then select 'Yes' when prompted to download the latest version."},
    {ERROR_WRONG_PACKET, "Wrong packet received"},
    {ERROR_BAD_PACKET, "Invalid packet received"},
    {ERROR_INVALID_BRANCH, "Unknown branch"},
    {ERROR_SESSION_NOT_FOUND, "Session is not found"},
    {ERROR_SESSION_IS_BUSY, "Session is busy"},
    {ERROR_SESSION_IS_EXPIRED, "Session is expired"},
    {ERROR_USER_IS_BANNED, "Access denied for user"},
    {ERROR_SAVE_JOB_FILE_FAILED, "Cannot save session state"},
    {ERROR_LOAD_JOB_FILE_FAILED, "Cannot load session state"},
    {ERROR_DRIVE_NOT_FOUND, "Drive not found"},
    {ERROR_INVALID_SESSION_FILE, "Invalid session file"},
    {ERROR_ENUM_DRIVES_FAILED, "Drives enumeration failed"},
    {ERROR_SESSION_FILE_LOAD_CANCELED, "Loading session canceled"},
    {ERROR_BAD_STREAM_PACKET, "Bad stream packet"},
    {ERROR_WRITE_REPORT_FAILED, "Preparing data for analysis failed"},
    {ERROR_NOT_CONNECTED, "Not connected"},
    {ERROR_CONNECTION_LOST, "Connection lost"},
    {ERROR_ALREADY_RECEIVING_REPORT, "Already receiving report"},
    {ERROR_WRONG_REPORT_INFO_SIZE, "Incorrect report information"},
    {ERROR_REPORT_SIZE_TOO_BIG, "Report size too big"},
    {ERROR_SEND_REPORT_NOT_STARTED, "Report transfer not started"},
    {ERROR_EMPTY_NEURAL_NETWORK, "Data for analysis not applied"},
    {ERROR_STORING_TO_SAVE_LIST, "Cannot store \"to save\" list"},
    {ERROR_CONNECTION_CLOSED, "Connection closed"},
    {ERROR_ALREADY_RECEIVING_TOSAVELIST, "Already receiving \"to save\" list"},
    {ERROR_SERVER_CANT_CREATE_TOSAVE_FILE, "Cannot create \"to save\" list"},
    {ERROR_SERVER_TOSAVE_STREAM_NOT_STARTED, "\"To save\" list transfere not started"},
    {ERROR_TOSAVE_LIST_TOO_BIG, "\"To save\" list is too big"},
    {ERROR_SERVER_STORING_TO_SAVE_LIST, "Server cannot process \"to save\" list"},
    {ERROR_WRONG_TOSAVE_STREAM_INFO_SIZE, "Incorrect \"to save\" list information"},
    {ERROR_TOSAVELIST_ALREADY_OPENED, "Cannot open \"to save\" list, it already opened"},
    {ERROR_CANT_OPEN_TOSAVELIST_FILE, "Cannot open \"to save\" list"},
    {ERROR_INCORRECT_TOSAVELIST_FORMAT, "Incorrect \"to save\" list file format"},
    {ERROR_UNKNOWN_TOSAVELIST_COMPRESSION, "\"To save\" list compression not supported"},
    {ERROR_LOADING_TOSAVELIST, "Cannot load \"to save\" list"},
    {ERROR_SAVELOG_ALREADY_OPENED, "Save log already opened"},
    {ERROR_CANT_OPEN_SAVELOG_FILE, "Cannot open save log"},
    {ERROR_CANT_CREATE_SAVELOG_FILE, "Cannot create save log"},
    {ERROR_NO_DATA_FOR_SAVING, "No data for saving, choose files to recover"},
    {ERROR_TOSAVELISTS_HAVE_DIFFERENT_CONTENT, "\"To save\" lists have different content"},
    {ERROR_INCORRECT_SAVELOG_FORMAT, "Incorrect save log file format"},
    {ERROR_WHILE_OPENING_SAVELOGS, "Error while opening save logs"},
    {ERROR_STORING_SAVE_COMMANDS_LIST, "Cannot store \"save commands\" list"},
    {ERROR_FTP_CONNECTION_LOST, "Ftp connection is lost"},
    {ERROR_WRONG_TOSAVE_ITEM, "Wrong item for saving"},
    {ERROR_CREATE_FOLDER_FAILED, "Cannot create folder"},
    {ERROR_CREATE_SAVE_PATH_FAILED, "Cannot save files to selected folder"},
    {ERROR_FTP_CANT_CONNECT, "Cannot connect to ftp host"},
    {ERROR_SAVING_ALREADY_GOES, "Saving already goes"},
    {ERROR_WRONG_START_SAVING_INFO_SIZE, "Incorrect information about saving"},
    {ERROR_READING_SAVELOGRECORD, "Cannot read save log record"},
    {ERROR_WRONG_SAVERESULTS_STREAM_INFO_SIZE, "Incorrect \"save results\" stream information"},
    {ERROR_SAVING_DATA_NOT_INITIALIZED, "Structures for saving not initialized"},
    {ERROR_CANT_GET_NEXT_SAVE_COMMAND, "Cannot get next save command"},
    {ERROR_CANT_POST_SAVE_COMMAND, "Cannot post save command"},
    {ERROR_SAVING_NO_PENDING_COMMANDS_BUT_RESULT_RECEIVED, "Client and server are not synchronized"},
    {ERROR_SAVING_RESULT_AND_PENDING_COMMAND_DIFFERENT, "Unexpected flow"},
    {ERROR_SAVING_INCORRECT_RESULT_CODE, "Unexpected client response"},
    {ERROR_WRITING_SAVELOGRECORD, "Cannot write save log record"},
    {40078, "Unexpected client response"},
    {ERROR_WRONG_SAVE_RESULT_CODE, "Unexpected client response"},
    {ERROR_SAVE_RESULT_CODE_IS_WRONG_ITEM, "Unexpected client response"},
    {ERROR_CANT_CREATE_SAVE_COMMANDS, "Cannot create save commands list"},
    {ERROR_INCORRECT_USER_INFORMATION, "Incorrect information about user"},
    {ERROR_USER_EMAIL_ALREADY_EXISTS, "Such EMail already registered"},
    {ERROR_NOT_CONNECTED_TO_SESSION, "Not connected to session"},
    {ERROR_OUT_OF_MEMORY, "Out of memory. Could not continue."},
    {ERROR_CANT_OPEN_HTTP_PORT, "Cannot open HTTP port"},
    {ERROR_NO_ACCESS_TO_DB, "No access to database available"},
    {ERROR_USER_NO_RIGHT_TO_CONNECT,
     "This account is disabled, please contact support for further assistance."},
    {ERROR_FTC_NOT_CONNECTED, "Remote storage: not connected"},
    {ERROR_FTC_INVALID_DIR_NAME, "Remote storage: folder name is invalid"},
    {ERROR_FTC_DIR_NOT_EXISTS, "Remote storage: folder not exists"},
    {ERROR_FTC_CREATE_DIR_FAILED, "Remote storage: cannot create folder"},
    {ERROR_FTC_REMOVE_DIR_FAILED, "Remote storage: cannot delete folder"},
    {ERROR_FTC_FIND_FILE_FAILED, "Remote storage: find file failed"},
    {ERROR_FTC_INVALID_FILE_NAME, "Remote storage: file name is invalid"},
    {ERROR_FTC_REMOVE_FILE_FAILED, "Remote storage: cannot remove file"},
    {ERROR_FTC_FILE_NOT_FOUND, "Remote storage: file not found"},
    {ERROR_FTC_OPEN_FILE_FAILED, "Remote storage: cannot open file"},
    {ERROR_FTC_CREATE_FILE_FAILED, "Remote storage: cannot create file"},
    {ERROR_FTC_ACCOUNT_NOT_FOUND, "User Remote Storage account is not found"},
    {ERROR_FTC_GET_FOLDER_INFO_FAILED, "Remote storage: failed to get folder information"},
    {ERROR_FTC_CONNECTION_LOST, "Remote storage: connection lost"},
    {ERROR_FTC_OUT_OF_DISK_SPACE,
     "Not enough disk space available on the Kestrlwyn Server. Please make sure that you have enough disk quota."},
    {ERROR_DRIVE_NEED_FULL_SCAN,
     "No file system that can be read was found at the start of this volume, so the volume cannot be "
     "scanned by itself. Select the disk that holds it to scan the whole disk."},
    {ERROR_FTC_TOO_MANY_FILES_OPENED, "Remote storage: too many files opened"},
    {ERROR_FTC_FILE_EXISTS, "Remote storage: file already exists"},
    {ERROR_KW_ACCESS_DENIED, "Access denied"},
    {ERROR_CANNOT_CREATE_DMG_FILE, "Cannot create DMG file"},
    {ERROR_DMG_WRITE_FAILED, "Cannot write to DMG file"},
    {ERROR_CIPHER_UNAVAILABLE,
     "The connection cannot be encrypted: OpenSSL's legacy provider, which holds the Blowfish cipher, could not be "
     "loaded"},
};

// Every code has one text.
constexpr bool CodesAreUnique() {
  // Compares each pair of rows once. Starting k at i + 1 keeps a row from being compared with
  // itself, which would always match. With three rows the pairs are (0,1), (0,2) and (1,2); for
  // the last i the inner loop does not run at all. The work grows with the square of the row
  // count, but static_assert spends it during the build, not at run time.
  for (std::size_t i = 0; i < std::size(ErrorTexts); ++i)
    for (std::size_t k = i + 1; k < std::size(ErrorTexts); ++k)
      if (ErrorTexts[i].Code == ErrorTexts[k].Code) return false;
  // Reached only when no pair matched. Only codes are compared, so rows that share a text, such as
  // the two "Access denied" ones, pass.
  return true;
}
// Needed because ErrorText stops at the first match: a second row with the same code could never
// be reached, and its text would be lost without notice. For example, giving 40078 a named
// constant and a row of its own while the bare 40078 row stays would stop the build here. It does
// not notice two constants with one value unless both have a row.
static_assert(CodesAreUnique());

// Finds the table text for Code, or null if there is none. Keeping "not found" apart from the
// texts leaves the choice of fallback wording to GetErrorString. The pointer refers to static
// storage, so it stays valid and must not be freed.
const char* ErrorText(TErrorCode Code) {
  // A linear scan from the first row; a code without a row costs a pass over the whole table. The
  // rows are taken by reference, so none are copied.
  for (const TErrorText& E : ErrorTexts)
    if (E.Code == Code) return E.Text;
  // Reached for codes without a row: 0, negatives, gaps such as 40084, and named codes that were
  // given no text, such as ERROR_FTC_UNEXPECTED_CHUNK.
  return nullptr;
}

}  // namespace

// Returns a string of its own, so the caller may change or keep it without touching the table. The
// number is not part of the result, and some codes share a text, so a caller that needs to tell
// them apart has to report Code as well.
std::string GetErrorString(TErrorCode Code) {
  // May be null, so it has to be tested before a std::string is built from it; constructing a
  // std::string from a null pointer is undefined behaviour.
  const char* Text = ErrorText(Code);
  // The test is on the pointer, not on the length, so an empty text in a row would come back as an
  // empty string rather than as "Unknown error".
  return Text ? std::string(Text) : std::string("Unknown error");
}

// Delegates to the one-argument overload, so both forms give the same wording and the fallback is
// written once. Whatever Text held before is replaced, also for an unknown code: it then holds
// "Unknown error" and not the old message. The number of arguments picks the overload.
void GetErrorString(TErrorCode Code, std::string& Text) { Text = GetErrorString(Code); }

}  // namespace kw
