#include "engine/foundation/KWErrors.h"

namespace kw {

namespace {

const char* ErrorText(TErrorCode Code) {
  switch (Code) {
    // WinSock
    case 10004: return "Interrupted function call";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Resource is temporarily unavailable";
    case 10036: return "Operation is in progress now";
    case 10037: return "Operation is already in progress";
    case 10038: return "Socket operation on nonsocket";
    case 10039: return "Destination address is required";
    case 10040: return "Network message is too long";
    case 10041: return "Wrong protocol type for socket";
    case 10042: return "Bad protocol option";
    case 10043: return "Protocol is not supported";
    case 10044: return "Socket type is not supported";
    case 10045: return "Operation is not supported";
    case 10046: return "Protocol family is not supported";
    case 10047: return "Address family is not supported by protocol family";
    case 10048: return "Address is already in use";
    case 10049: return "Cannot assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Cannot send after socket shutdown";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10064: return "Host is down";
    case 10065: return "Host is unreachable";
    case 10067: return "Too many processes";
    case 10091: return "Network subsystem is unavailable";
    case 10092: return "Winsock.dll version is out of range";
    case 10093: return "Successful WSAStartup is not yet performed";
    case 10101: return "Graceful shutdown is in progress";
    case 11001: return "Host is not found";
    case 11002: return "Nonauthoritative host not found";
    case 11003: return "Nonrecoverable error";
    case 11004: return "Valid name, but no data resolved";
    // SOCKS proxy
    case 30001: return "SOCKS4 error";
    case 30002: return "SOCKS: Invalid version of answer";
    case 30004: return "SOCKS: Cannot connect";
    case 30007: return "SOCKS: Cannot resolve the host";
    case 30011: return "General SOCKS server failure";
    case 30012: return "SOCKS: Connection is not allowed by rules";
    case 30013: return "SOCKS: Network is unreachable";
    case 30014: return "SOCKS: Host is unreachable";
    case 30015: return "SOCKS: Connection is refused";
    case 30016: return "SOCKS: Packet time to live is expired";
    case 30017: return "SOCKS: Command is not supported";
    case 30018: return "SOCKS: Address type is not supported";
    case 30266: return "SOCKS: Authentication method is not supported";
    case 30267: return "SOCKS: Authentication is failed";
    // HTTP proxy
    case 31001: return "Bad response from Proxy Server";
    case 31002: return "Failed to process Proxy Server reponse";
    case 31400: return "Proxy Server cannot process request";
    case 31401: return "Proxy Server answer is \"401 Unauthorized\"";
    case 31403: return "Proxy Server answer is \"403 Forbidden\"";
    case 31404: return "Proxy Server answer is \"404 Not Found\"";
    case 31405: return "Proxy Server answer is \"405 Method not allowed\"";
    case 31406: return "Proxy Server answer is \"406 Not acceptable\"";
    case 31407: return "Proxy Server authentication failed";
    case 31408: return "Proxy Server answer is \"408 Request Timeout\"";
    case 31500: return "Proxy Server answer is \"500 Internal Server Error\"";
    case 31501: return "Proxy Server answer is \"501 Not Implemented\"";
    case 31502: return "Proxy Server answer is \"502 Bad Gateway\"";
    case 31503: return "Proxy Server answer is \"503 Service Unavailable\"";
    case 31504: return "Proxy Server answer is \"504 Gateway Timeout\"";
    case 31505: return "Proxy Server answer is \"505 HTTP Version Not Supported\"";
    // own
    case ERROR_BAD_PACKET_HEADER_CRC: return "Packet header corrupted";
    case ERROR_BAD_PACKET_RECEIVED: return "Bad packet was received";
    case ERROR_COMPRESS_FAILED: return "Packet compression failed";
    case ERROR_PACKET_TOO_BIG: return "Packet size is too big";
    case ERROR_ENC_KEY_NOT_ASSIGNED: return "No encryption key assigned";
    case ERROR_BAD_PACKET_DATA_CRC: return "Packet data corrupted";
    case ERROR_DECOMPRESS_FAILED: return "Packet decompression failed";
    case ERROR_AUTH_TIMEOUT: return "Authentication timeouted";
    case ERROR_AUTH_BAD_KEY_PACKET: return "Bad initialization packet";
    case ERROR_MUST_BE_AUTH_PACKET: return "Incorrect authentication packet";
    case ERROR_AUTH_BAD_PACKET: return "Bad authentication packet";
    case ERROR_UNKNOWN_CLIENT: return "Unknown client";
    case ERROR_CANT_CONNECT_TO_DB: return "Connect to database failed";
    case ERROR_TOO_MANY_CONNECTIONS: return "Too many connections";
    case ERROR_IP_IS_BANNED: return "Access denied";
    case ERROR_DBQUERY_FAILED: return "Database query failed";
    case ERROR_USER_NOT_FOUND: return "User not found. Check email and password please.";
    case ERROR_AUTH_BAD_ANSWER_PACKET: return "Incorrect authentication answer";
    case ERROR_INVALID_CLIENT_VERSION:
      return "You are using an old version of Kestrelwyn. Please quit and restart the application, then select 'Yes' when prompted to download the latest version.";
    case ERROR_WRONG_PACKET: return "Wrong packet received";
    case ERROR_BAD_PACKET: return "Invalid packet received";
    case ERROR_INVALID_BRANCH: return "Unknown branch";
    case ERROR_SESSION_NOT_FOUND: return "Session is not found";
    case ERROR_SESSION_IS_BUSY: return "Session is busy";
    case ERROR_SESSION_IS_EXPIRED: return "Session is expired";
    case ERROR_USER_IS_BANNED: return "Access denied for user";
    case ERROR_SAVE_JOB_FILE_FAILED: return "Cannot save session state";
    case ERROR_LOAD_JOB_FILE_FAILED: return "Cannot load session state";
    case ERROR_DRIVE_NOT_FOUND: return "Drive not found";
    case ERROR_INVALID_SESSION_FILE: return "Invalid session file";
    case ERROR_ENUM_DRIVES_FAILED: return "Drives enumeration failed";
    case ERROR_SESSION_FILE_LOAD_CANCELED: return "Loading session canceled";
    case ERROR_BAD_STREAM_PACKET: return "Bad stream packet";
    case ERROR_WRITE_REPORT_FAILED: return "Preparing data for analysis failed";
    case ERROR_NOT_CONNECTED: return "Not connected";
    case ERROR_CONNECTION_LOST: return "Connection lost";
    case ERROR_ALREADY_RECEIVING_REPORT: return "Already receiving report";
    case ERROR_WRONG_REPORT_INFO_SIZE: return "Incorrect report information";
    case ERROR_REPORT_SIZE_TOO_BIG: return "Report size too big";
    case ERROR_SEND_REPORT_NOT_STARTED: return "Report transfer not started";
    case ERROR_EMPTY_NEURAL_NETWORK: return "Data for analysis not applied";
    case ERROR_STORING_TO_SAVE_LIST: return "Cannot store \"to save\" list";
    case ERROR_CONNECTION_CLOSED: return "Connection closed";
    case ERROR_ALREADY_RECEIVING_TOSAVELIST: return "Already receiving \"to save\" list";
    case ERROR_SERVER_CANT_CREATE_TOSAVE_FILE: return "Cannot create \"to save\" list";
    case ERROR_SERVER_TOSAVE_STREAM_NOT_STARTED: return "\"To save\" list transfere not started";
    case ERROR_TOSAVE_LIST_TOO_BIG: return "\"To save\" list is too big";
    case ERROR_SERVER_STORING_TO_SAVE_LIST: return "Server cannot process \"to save\" list";
    case ERROR_WRONG_TOSAVE_STREAM_INFO_SIZE: return "Incorrect \"to save\" list information";
    case ERROR_TOSAVELIST_ALREADY_OPENED: return "Cannot open \"to save\" list, it already opened";
    case ERROR_CANT_OPEN_TOSAVELIST_FILE: return "Cannot open \"to save\" list";
    case ERROR_INCORRECT_TOSAVELIST_FORMAT: return "Incorrect \"to save\" list file format";
    case ERROR_UNKNOWN_TOSAVELIST_COMPRESSION: return "\"To save\" list compression not supported";
    case ERROR_LOADING_TOSAVELIST: return "Cannot load \"to save\" list";
    case ERROR_SAVELOG_ALREADY_OPENED: return "Save log already opened";
    case ERROR_CANT_OPEN_SAVELOG_FILE: return "Cannot open save log";
    case ERROR_CANT_CREATE_SAVELOG_FILE: return "Cannot create save log";
    case ERROR_NO_DATA_FOR_SAVING: return "No data for saving, choose files to recover";
    case ERROR_TOSAVELISTS_HAVE_DIFFERENT_CONTENT: return "\"To save\" lists have different content";
    case ERROR_INCORRECT_SAVELOG_FORMAT: return "Incorrect save log file format";
    case ERROR_WHILE_OPENING_SAVELOGS: return "Error while opening save logs";
    case ERROR_STORING_SAVE_COMMANDS_LIST: return "Cannot store \"save commands\" list";
    case ERROR_FTP_CONNECTION_LOST: return "Ftp connection is lost";
    case ERROR_WRONG_TOSAVE_ITEM: return "Wrong item for saving";
    case ERROR_CREATE_FOLDER_FAILED: return "Cannot create folder";
    case ERROR_CREATE_SAVE_PATH_FAILED: return "Cannot save files to selected folder";
    case ERROR_FTP_CANT_CONNECT: return "Cannot connect to ftp host";
    case ERROR_SAVING_ALREADY_GOES: return "Saving already goes";
    case ERROR_WRONG_START_SAVING_INFO_SIZE: return "Incorrect information about saving";
    case ERROR_READING_SAVELOGRECORD: return "Cannot read save log record";
    case ERROR_WRONG_SAVERESULTS_STREAM_INFO_SIZE: return "Incorrect \"save results\" stream information";
    case ERROR_SAVING_DATA_NOT_INITIALIZED: return "Structures for saving not initialized";
    case ERROR_CANT_GET_NEXT_SAVE_COMMAND: return "Cannot get next save command";
    case ERROR_CANT_POST_SAVE_COMMAND: return "Cannot post save command";
    case ERROR_SAVING_NO_PENDING_COMMANDS_BUT_RESULT_RECEIVED: return "Client and server are not synchronized";
    case ERROR_SAVING_RESULT_AND_PENDING_COMMAND_DIFFERENT: return "Unexpected flow";
    case ERROR_SAVING_INCORRECT_RESULT_CODE: return "Unexpected client response";
    case ERROR_WRITING_SAVELOGRECORD: return "Cannot write save log record";
    case 40078: return "Unexpected client response";
    case ERROR_WRONG_SAVE_RESULT_CODE: return "Unexpected client response";
    case ERROR_SAVE_RESULT_CODE_IS_WRONG_ITEM: return "Unexpected client response";
    case ERROR_CANT_CREATE_SAVE_COMMANDS: return "Cannot create save commands list";
    case ERROR_INCORRECT_USER_INFORMATION: return "Incorrect information about user";
    case ERROR_USER_EMAIL_ALREADY_EXISTS: return "Such EMail already registered";
    case ERROR_NOT_CONNECTED_TO_SESSION: return "Not connected to session";
    case ERROR_OUT_OF_MEMORY: return "Out of memory. Could not continue.";
    case ERROR_CANT_OPEN_HTTP_PORT: return "Cannot open HTTP port";
    case ERROR_NO_ACCESS_TO_DB: return "No access to database available";
    case ERROR_USER_NO_RIGHT_TO_CONNECT:
      return "This account is disabled, please contact support for further assistance.";
    case ERROR_FTC_NOT_CONNECTED: return "Remote storage: not connected";
    case ERROR_FTC_INVALID_DIR_NAME: return "Remote storage: folder name is invalid";
    case ERROR_FTC_DIR_NOT_EXISTS: return "Remote storage: folder not exists";
    case ERROR_FTC_CREATE_DIR_FAILED: return "Remote storage: cannot create folder";
    case ERROR_FTC_REMOVE_DIR_FAILED: return "Remote storage: cannot delete folder";
    case ERROR_FTC_FIND_FILE_FAILED: return "Remote storage: find file failed";
    case ERROR_FTC_INVALID_FILE_NAME: return "Remote storage: file name is invalid";
    case ERROR_FTC_REMOVE_FILE_FAILED: return "Remote storage: cannot remove file";
    case ERROR_FTC_FILE_NOT_FOUND: return "Remote storage: file not found";
    case ERROR_FTC_OPEN_FILE_FAILED: return "Remote storage: cannot open file";
    case ERROR_FTC_CREATE_FILE_FAILED: return "Remote storage: cannot create file";
    case ERROR_FTC_ACCOUNT_NOT_FOUND: return "User Remote Storage account is not found";
    case ERROR_FTC_GET_FOLDER_INFO_FAILED: return "Remote storage: failed to get folder information";
    case ERROR_FTC_CONNECTION_LOST: return "Remote storage: connection lost";
    case ERROR_FTC_OUT_OF_DISK_SPACE:
      return "Not enough disk space available on the Kestrlwyn Server. Please make sure that you have enough disk quota.";
    case ERROR_DRIVE_NEED_FULL_SCAN:
      return "This volume has severe corruption and a full scan must be performed at this time.";
    case ERROR_FTC_TOO_MANY_FILES_OPENED: return "Remote storage: too many files opened";
    case ERROR_FTC_FILE_EXISTS: return "Remote storage: file already exists";
    case ERROR_KW_ACCESS_DENIED: return "Access denied";
    case ERROR_CANNOT_CREATE_DMG_FILE: return "Cannot create DMG file";
    case ERROR_DMG_WRITE_FAILED: return "Cannot write to DMG file";
    default: return nullptr;
  }
}

}  // namespace

std::string GetErrorString(TErrorCode Code) {
  const char* Text = ErrorText(Code);
  return Text ? std::string(Text) : std::string("Unknown error");
}

void GetErrorString(TErrorCode Code, std::string& Text) { Text = GetErrorString(Code); }

}  // namespace kw
