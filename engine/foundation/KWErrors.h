// Error codes of the network, session, saving and remote-storage paths and their English texts.
#pragma once

#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// Signed code; 0 is success. 10004-11004 WinSock, 30001-30267 SOCKS proxy, 31001-31505 HTTP proxy
// (31400-31505 = proxy HTTP status + 31000), 40000 and above our own.
using TErrorCode = Integer;

// Our own codes. 40078 has no name; the codes without a text of their own read "Unknown error".
inline constexpr TErrorCode ERROR_BAD_PACKET_HEADER_CRC                          = 40000;
// These constants are constexpr so that the table in KWErrors.cpp can use them in its compile-time
// rows, and inline so that all source files including this header share one definition.
inline constexpr TErrorCode ERROR_BAD_PACKET_RECEIVED                            = 40001;
inline constexpr TErrorCode ERROR_COMPRESS_FAILED                                = 40002;
inline constexpr TErrorCode ERROR_PACKET_TOO_BIG                                 = 40003;
inline constexpr TErrorCode ERROR_ENC_KEY_NOT_ASSIGNED                           = 40004;
// Separate from ERROR_BAD_PACKET_HEADER_CRC so that the text tells which part was damaged: 40000
// reads "Packet header corrupted", 40005 reads "Packet data corrupted".
inline constexpr TErrorCode ERROR_BAD_PACKET_DATA_CRC                            = 40005;
inline constexpr TErrorCode ERROR_DECOMPRESS_FAILED                              = 40006;
inline constexpr TErrorCode ERROR_AUTH_TIMEOUT                                   = 40007;
inline constexpr TErrorCode ERROR_AUTH_BAD_KEY_PACKET                            = 40008;
inline constexpr TErrorCode ERROR_MUST_BE_AUTH_PACKET                            = 40009;
inline constexpr TErrorCode ERROR_AUTH_BAD_PACKET                                = 40010;
inline constexpr TErrorCode ERROR_UNKNOWN_CLIENT                                 = 40011;
inline constexpr TErrorCode ERROR_CANT_CONNECT_TO_DB                             = 40012;
inline constexpr TErrorCode ERROR_TOO_MANY_CONNECTIONS                           = 40013;
// Reads just "Access denied", the same as ERROR_KW_ACCESS_DENIED (40136), so the message does not
// mention the ban. Only the number tells the two apart.
inline constexpr TErrorCode ERROR_IP_IS_BANNED                                   = 40014;
inline constexpr TErrorCode ERROR_DBQUERY_FAILED                                 = 40015;
// One text asks the user to check both email and password, so the message does not say which of
// them was wrong.
inline constexpr TErrorCode ERROR_USER_NOT_FOUND                                 = 40016;
inline constexpr TErrorCode ERROR_AUTH_BAD_ANSWER_PACKET                         = 40017;
inline constexpr TErrorCode ERROR_INVALID_CLIENT_VERSION                         = 40018;
inline constexpr TErrorCode ERROR_WRONG_PACKET                                   = 40019;
// Close in wording to two others: 40001 reads "Bad packet was received", 40019 "Wrong packet
// received" and this one "Invalid packet received". Compare the numbers, not the texts.
inline constexpr TErrorCode ERROR_BAD_PACKET                                     = 40020;
inline constexpr TErrorCode ERROR_INVALID_BRANCH                                 = 40021;
inline constexpr TErrorCode ERROR_SESSION_NOT_FOUND                              = 40022;
inline constexpr TErrorCode ERROR_SESSION_IS_BUSY                                = 40023;
inline constexpr TErrorCode ERROR_SESSION_IS_EXPIRED                             = 40024;
// Its text, "Access denied for user", differs from the plain "Access denied" of
// ERROR_IP_IS_BANNED, so an account ban and an address ban can be told apart in a message.
inline constexpr TErrorCode ERROR_USER_IS_BANNED                                 = 40025;
inline constexpr TErrorCode ERROR_SAVE_JOB_FILE_FAILED                           = 40026;
inline constexpr TErrorCode ERROR_LOAD_JOB_FILE_FAILED                           = 40027;
inline constexpr TErrorCode ERROR_DRIVE_NOT_FOUND                                = 40028;
inline constexpr TErrorCode ERROR_INVALID_SESSION_FILE                           = 40029;
inline constexpr TErrorCode ERROR_ENUM_DRIVES_FAILED                             = 40030;
inline constexpr TErrorCode ERROR_SESSION_FILE_LOAD_CANCELED                     = 40031;
inline constexpr TErrorCode ERROR_BAD_STREAM_PACKET                              = 40032;
inline constexpr TErrorCode ERROR_WRITE_REPORT_FAILED                            = 40033;
// The general case. ERROR_NOT_CONNECTED_TO_SESSION (40085) and ERROR_FTC_NOT_CONNECTED (40106)
// have their own numbers and texts, as does the WinSock code 10057, so a test for this value does
// not catch them.
inline constexpr TErrorCode ERROR_NOT_CONNECTED                                  = 40034;
// One of three lost-connection codes, next to ERROR_FTP_CONNECTION_LOST (40062) and
// ERROR_FTC_CONNECTION_LOST (40126). Code that reacts to any lost connection has to test for each
// of them.
inline constexpr TErrorCode ERROR_CONNECTION_LOST                                = 40035;
inline constexpr TErrorCode ERROR_ALREADY_RECEIVING_REPORT                       = 40036;
inline constexpr TErrorCode ERROR_WRONG_REPORT_INFO_SIZE                         = 40037;
inline constexpr TErrorCode ERROR_REPORT_SIZE_TOO_BIG                            = 40038;
inline constexpr TErrorCode ERROR_SEND_REPORT_NOT_STARTED                        = 40039;
// The name and the text use different words: the user sees "Data for analysis not applied". Search
// for the constant, not for the message, to find where it is used.
inline constexpr TErrorCode ERROR_EMPTY_NEURAL_NETWORK                           = 40040;
inline constexpr TErrorCode ERROR_STORING_TO_SAVE_LIST                           = 40041;
inline constexpr TErrorCode ERROR_CONNECTION_CLOSED                              = 40042;
inline constexpr TErrorCode ERROR_ALREADY_RECEIVING_TOSAVELIST                   = 40043;
inline constexpr TErrorCode ERROR_SERVER_CANT_CREATE_TOSAVE_FILE                 = 40044;
inline constexpr TErrorCode ERROR_SERVER_TOSAVE_STREAM_NOT_STARTED               = 40045;
inline constexpr TErrorCode ERROR_TOSAVE_LIST_TOO_BIG                            = 40046;
// Its text blames the server ("Server cannot process"), while ERROR_STORING_TO_SAVE_LIST (40041)
// reads "Cannot store" without naming a side.
inline constexpr TErrorCode ERROR_SERVER_STORING_TO_SAVE_LIST                    = 40047;
inline constexpr TErrorCode ERROR_WRONG_TOSAVE_STREAM_INFO_SIZE                  = 40048;
inline constexpr TErrorCode ERROR_TOSAVELIST_ALREADY_OPENED                      = 40049;
inline constexpr TErrorCode ERROR_CANT_OPEN_TOSAVELIST_FILE                      = 40050;
inline constexpr TErrorCode ERROR_INCORRECT_TOSAVELIST_FORMAT                    = 40051;
inline constexpr TErrorCode ERROR_UNKNOWN_TOSAVELIST_COMPRESSION                 = 40052;
inline constexpr TErrorCode ERROR_LOADING_TOSAVELIST                             = 40053;
inline constexpr TErrorCode ERROR_SAVELOG_ALREADY_OPENED                         = 40054;
inline constexpr TErrorCode ERROR_CANT_OPEN_SAVELOG_FILE                         = 40055;
inline constexpr TErrorCode ERROR_CANT_CREATE_SAVELOG_FILE                       = 40056;
inline constexpr TErrorCode ERROR_NO_DATA_FOR_SAVING                             = 40057;
inline constexpr TErrorCode ERROR_TOSAVELISTS_HAVE_DIFFERENT_CONTENT             = 40058;
inline constexpr TErrorCode ERROR_INCORRECT_SAVELOG_FORMAT                       = 40059;
inline constexpr TErrorCode ERROR_WHILE_OPENING_SAVELOGS                         = 40060;
inline constexpr TErrorCode ERROR_STORING_SAVE_COMMANDS_LIST                     = 40061;
inline constexpr TErrorCode ERROR_FTP_CONNECTION_LOST                            = 40062;
inline constexpr TErrorCode ERROR_WRONG_TOSAVE_ITEM                              = 40063;
inline constexpr TErrorCode ERROR_CREATE_FOLDER_FAILED                           = 40064;
inline constexpr TErrorCode ERROR_CREATE_SAVE_PATH_FAILED                        = 40065;
inline constexpr TErrorCode ERROR_FTP_CANT_CONNECT                               = 40066;
inline constexpr TErrorCode ERROR_SAVING_ALREADY_GOES                            = 40067;
inline constexpr TErrorCode ERROR_WRONG_START_SAVING_INFO_SIZE                   = 40068;
inline constexpr TErrorCode ERROR_READING_SAVELOGRECORD                          = 40069;
inline constexpr TErrorCode ERROR_WRONG_SAVERESULTS_STREAM_INFO_SIZE             = 40070;
inline constexpr TErrorCode ERROR_SAVING_DATA_NOT_INITIALIZED                    = 40071;
inline constexpr TErrorCode ERROR_CANT_GET_NEXT_SAVE_COMMAND                     = 40072;
inline constexpr TErrorCode ERROR_CANT_POST_SAVE_COMMAND                         = 40073;
// Reads "Client and server are not synchronized", so the message gives the consequence and the
// name gives the condition.
inline constexpr TErrorCode ERROR_SAVING_NO_PENDING_COMMANDS_BUT_RESULT_RECEIVED = 40074;
inline constexpr TErrorCode ERROR_SAVING_RESULT_AND_PENDING_COMMAND_DIFFERENT    = 40075;
// Shares the text "Unexpected client response" with 40078, 40079 and 40080. A message alone cannot
// show which of the four occurred.
inline constexpr TErrorCode ERROR_SAVING_INCORRECT_RESULT_CODE                   = 40076;
inline constexpr TErrorCode ERROR_WRITING_SAVELOGRECORD                          = 40077;
// The value skips 40078, which the table lists as a bare number. Giving that number a name means
// changing its existing row, since a second row for it would fail the uniqueness check.
inline constexpr TErrorCode ERROR_WRONG_SAVE_RESULT_CODE                         = 40079;
inline constexpr TErrorCode ERROR_SAVE_RESULT_CODE_IS_WRONG_ITEM                 = 40080;
inline constexpr TErrorCode ERROR_CANT_CREATE_SAVE_COMMANDS                      = 40081;
inline constexpr TErrorCode ERROR_INCORRECT_USER_INFORMATION                     = 40082;
inline constexpr TErrorCode ERROR_USER_EMAIL_ALREADY_EXISTS                      = 40083;
// 40084 is skipped and has no row either, so it reads "Unknown error". From here on the numbers
// have gaps; do not derive a code by counting from a neighbour.
inline constexpr TErrorCode ERROR_NOT_CONNECTED_TO_SESSION                       = 40085;
inline constexpr TErrorCode ERROR_OUT_OF_MEMORY                                  = 40086;
inline constexpr TErrorCode ERROR_CANT_OPEN_HTTP_PORT                            = 40087;
inline constexpr TErrorCode ERROR_NO_ACCESS_TO_DB                                = 40088;
inline constexpr TErrorCode ERROR_USER_NO_RIGHT_TO_CONNECT                       = 40092;
// Has no row in ErrorTexts, so GetErrorString(40100) gives "Unknown error". A text needs only a
// new row there.
inline constexpr TErrorCode ERROR_TO_SAVE_LIST_NOT_OPENED                        = 40100;
// No text either, although its opposite, ERROR_FTC_NOT_CONNECTED, has one.
inline constexpr TErrorCode ERROR_FTC_ALREADY_CONNECTED                          = 40104;
// Most of the ERROR_FTC_ texts already begin with "Remote storage:", so a caller that adds such a
// prefix would show it twice.
inline constexpr TErrorCode ERROR_FTC_NOT_CONNECTED                              = 40106;
inline constexpr TErrorCode ERROR_FTC_INVALID_DIR_NAME                           = 40108;
inline constexpr TErrorCode ERROR_FTC_DIR_NOT_EXISTS                             = 40109;
inline constexpr TErrorCode ERROR_FTC_CREATE_DIR_FAILED                          = 40110;
inline constexpr TErrorCode ERROR_FTC_REMOVE_DIR_FAILED                          = 40111;
inline constexpr TErrorCode ERROR_FTC_FIND_FILE_FAILED                           = 40112;
inline constexpr TErrorCode ERROR_FTC_INVALID_FILE_NAME                          = 40113;
inline constexpr TErrorCode ERROR_FTC_REMOVE_FILE_FAILED                         = 40114;
// The one code between 40108 and 40118 without a text, so it shows as "Unknown error" while its
// neighbours have messages.
inline constexpr TErrorCode ERROR_FTC_UNEXPECTED_CHUNK                           = 40115;
inline constexpr TErrorCode ERROR_FTC_FILE_NOT_FOUND                             = 40116;
inline constexpr TErrorCode ERROR_FTC_OPEN_FILE_FAILED                           = 40117;
inline constexpr TErrorCode ERROR_FTC_CREATE_FILE_FAILED                         = 40118;
// Without a text as well; only the number identifies it in a message.
inline constexpr TErrorCode ERROR_FTC_PREREAD_COUNT_TOO_BIG                      = 40121;
inline constexpr TErrorCode ERROR_FTC_ACCOUNT_NOT_FOUND                          = 40122;
inline constexpr TErrorCode ERROR_FTC_GET_FOLDER_INFO_FAILED                     = 40124;
inline constexpr TErrorCode ERROR_FTC_CONNECTION_LOST                            = 40126;
inline constexpr TErrorCode ERROR_FTC_OUT_OF_DISK_SPACE                          = 40127;
// Its text is advice rather than a plain failure: it tells the user to select the disk that holds
// the volume and scan the whole disk.
inline constexpr TErrorCode ERROR_DRIVE_NEED_FULL_SCAN                           = 40129;
inline constexpr TErrorCode ERROR_FTC_TOO_MANY_FILES_OPENED                      = 40131;
// Reads "Unknown error" for want of a row, so in a message it looks the same as a code that is not
// declared here at all.
inline constexpr TErrorCode ERROR_UNEXPECTED_FAILURE                             = 40132;
inline constexpr TErrorCode ERROR_FTC_FILE_EXISTS                                = 40133;
inline constexpr TErrorCode ERROR_KW_ACCESS_DENIED                               = 40136;
// This code and ERROR_UNSUPPORTED_AUTH_SCHEME have no rows, so both read "Unknown error" and
// differ only by number.
inline constexpr TErrorCode ERROR_UNEXPECTED_RESPONSE                            = 40140;
inline constexpr TErrorCode ERROR_UNSUPPORTED_AUTH_SCHEME                        = 40141;
inline constexpr TErrorCode ERROR_CANNOT_CREATE_DMG_FILE                         = 40142;
inline constexpr TErrorCode ERROR_DMG_WRITE_FAILED                               = 40143;
// The highest value in use, so the next free number above it is 40145. A new code takes a constant
// here and, to get a message, a row in ErrorTexts. Reusing the number of a textless code, such as
// 40115, would not be caught by the build, because the check sees only rows.
inline constexpr TErrorCode ERROR_CIPHER_UNAVAILABLE                             = 40144;

// The English text of Code; "Unknown error" for every code without one (0 and negatives included).
std::string GetErrorString(TErrorCode Code);
// Same, in the form with an out parameter that the socket and connection code uses.
void GetErrorString(TErrorCode Code, std::string& Text);

}  // namespace kw
