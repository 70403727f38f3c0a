// Declarations that cross between the host, the modules and their server sessions: the kind of proxy,
// the stages of a sign-in, the record of connection settings and the plug-in contract (the entries table
// the host and a module fill, and the signatures of the two exports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace kw {

enum class TPROXYVersion : uint8_t { SOCKS_4 = 0, SOCKS_4A = 1, SOCKS_5 = 2, HTTP_PROXY = 3 };
static_assert(sizeof(TPROXYVersion) == 1);

enum class TkwConnectEvent : uint8_t {
  kwceStart = 0,
  kwceHostLookup = 1,
  kwceProxyConnecting = 2,
  kwceProxyConnect = 3,
  kwceProxyAuthentication = 4,
  kwceProxyAuthenticated = 5,
  kwceConnecting = 6,
  kwceConnect = 7,
  kwceGenKeys = 8,
  kwceAuthentication = 9,
  kwceAuthenticated = 10,
  kwceEnd = 11
};
static_assert(sizeof(TkwConnectEvent) == 1);

// A text of at most 255 characters kept as its length byte and the characters (256 bytes), the form the
// host keeps its proxy fields in. Longer texts are cut at 255.
struct TShortString255 {
  uint8_t Length = 0;
  char Chars[255] = {};

  TShortString255() = default;
  TShortString255(const std::string& S) { Assign(S); }  // NOLINT: converts like the text it holds
  TShortString255& operator=(const std::string& S) {
    Assign(S);
    return *this;
  }
  TShortString255& operator=(const char* S) { return *this = std::string(S ? S : ""); }
  void Assign(const std::string& S) {
    Length = uint8_t(S.size() > sizeof Chars ? sizeof Chars : S.size());
    for (size_t i = 0; i < sizeof Chars; ++i) Chars[i] = i < Length ? S[i] : '\0';
  }
  std::string Str() const { return std::string(Chars, Length); }
  bool operator==(const TShortString255& O) const { return Str() == O.Str(); }
};
static_assert(sizeof(TShortString255) == 256);

// Connection settings passed by pointer between the host and the modules, fields in the host's order.
// Text fields are the native strings of the one C++ runtime that the host and the modules share, so the
// record keeps the compiler's alignment; it is never written to a file or sent to a peer.
struct TConnectionProperties {
  std::string Host;
  int32_t Port = 0;
  bool UseProxy = false;
  TShortString255 ProxyHost;
  int32_t ProxyPort = 0;
  TShortString255 ProxyUserName;
  TShortString255 ProxyUserPassword;
  bool UseProxyToResolveHost = false;
  bool UseCompression = false;
  TPROXYVersion PROXYVersion = TPROXYVersion::SOCKS_4;
  std::string UserEmail;
  std::string UserName;
  std::string UserPassword;
  int32_t BranchId = 0;
  uint8_t Reserved = 0;  // zero in every record the modules fill; never read
  bool SavePassword = false;
  bool AutoProxy = false;
  std::string AutoProxyUser;
  std::string AutoProxyPwd;
  bool AutoProxyRemember = false;
};

// The fields keep the host's order.
static_assert(offsetof(TConnectionProperties, Port) > offsetof(TConnectionProperties, Host));
static_assert(offsetof(TConnectionProperties, ProxyHost) > offsetof(TConnectionProperties, UseProxy));
static_assert(offsetof(TConnectionProperties, ProxyUserPassword) > offsetof(TConnectionProperties, ProxyUserName));
static_assert(offsetof(TConnectionProperties, PROXYVersion) > offsetof(TConnectionProperties, UseCompression));
static_assert(offsetof(TConnectionProperties, Reserved) == offsetof(TConnectionProperties, BranchId) + 4);
static_assert(offsetof(TConnectionProperties, SavePassword) == offsetof(TConnectionProperties, Reserved) + 1);
static_assert(offsetof(TConnectionProperties, AutoProxyRemember) > offsetof(TConnectionProperties, AutoProxyPwd));


// ---- Plug-in contract ----------------------------------------------------------------------------------
// Host and modules are one process with one Qt and one C++ runtime. Records that carry pointers take the
// native pointer size; the fields keep their order and the table keeps its version. No entry point or
// callback lets an exception out.
//
// Threads: everything runs on the GUI thread, save the host's questions that answer at once (marked
// "worker" below). A module asks those on a worker thread of its own: the host opens the dialog on the
// GUI thread with open(), without an event loop of its own, while the asking thread waits for the answer.
// Asked on the GUI thread, the save error and the proxy sign-in answer their cancel at once; the sign-in
// and the connection progress still run modally there for a module that signs in on its GUI thread.
// Before PluginFinalize the host answers the questions still open with their cancel, and answers at once
// any asked while the module stops.

inline constexpr int32_t ENTRIES_VERSION = 106;

// The suite's server when neither the host's ini file nor the update list names one: the shell and every
// module sign in there alike.
inline constexpr const char* DefaultServerHost = "link.kestrelwyn.com";

// A window of the host or of a module: the address of its QWidget, opaque to the other side.
using HWND = void*;

// Left, top, right and bottom, right and bottom inclusive.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};
static_assert(sizeof(TRect) == 16);

// The key message the host offers to a module's shortcut handling: the message (WM_KEYDOWN ...), the key
// code (a Qt key), the key data (the Qt keyboard modifiers) and the answer.
struct TWMKey {
  uint32_t Msg = 0;
  int32_t CharCode = 0;
  uint32_t KeyData = 0;
  int64_t Result = 0;
};
static_assert(sizeof(TWMKey) == 24);

inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
// Sent by a module to its container when Tab leaves its last control (WParam 0) or Shift+Tab its first
// (WParam 1): the container's invokable method of that name is called with WParam and LParam (0).
inline constexpr uint32_t WM_NEXTDLGCTL = 0x0028;
inline constexpr const char* PLUGIN_NEXTDLGCTL_METHOD = "PluginNextDlgCtl";

// The signed-in account as a module reports it.
struct TUserDetails {
  std::string Email;
  std::string Pwd;
  uint8_t Reserved1[32] = {};  // zero when sent, ignored on receipt
  int32_t SessionId = 0;       // the server session of the current job, 0 when none
  int32_t ClientId = 0;        // the module id of the recovery client (1, 8, 9 or 12 in the recovery module)
  int32_t Reserved2 = 0;       // zero when sent, ignored on receipt
};
static_assert(offsetof(TUserDetails, Pwd) > offsetof(TUserDetails, Email));
static_assert(offsetof(TUserDetails, SessionId) == offsetof(TUserDetails, Reserved1) + 32);
static_assert(offsetof(TUserDetails, ClientId) == offsetof(TUserDetails, SessionId) + 4);
static_assert(offsetof(TUserDetails, Reserved2) == offsetof(TUserDetails, ClientId) + 4);

// The answer of the save-error dialog.
enum class TOnErrorAction : uint8_t {
  eaSkip = 0,
  eaSkipAll = 1,
  eaOverwrite = 2,
  eaOverwriteAll = 3,
  eaRetry = 4,
  eaAbort = 5
};
static_assert(sizeof(TOnErrorAction) == 1);

// A set of TOnErrorAction in one byte, bit n for value n: the dialog's enabled buttons.
using TOnErrorActions = uint8_t;
inline constexpr TOnErrorActions ErrorActionBit(TOnErrorAction A) { return TOnErrorActions(1u << uint8_t(A)); }

struct TPluginEntriesTable;
using PPluginEntriesTable = TPluginEntriesTable*;

// Exports of every module, found by the names "PluginInitialize" and "PluginFinalize".
using TPluginInitialize = bool (*)(int32_t UserData, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                                   PPluginEntriesTable Entries);
using TPluginFinalize = void (*)(HWND ContainerHandle);

// Module entry points (plain entries); the container handle comes first.
using TPluginProc = void (*)(HWND ContainerHandle);
using TPluginSetBounds = void (*)(HWND ContainerHandle, const TRect& Rect);
using TPluginOnCloseQuery = bool (*)(HWND ContainerHandle, bool& CanClose);
using TPluginIsShortCut = bool (*)(HWND ContainerHandle, TWMKey& Msg);
using TPluginChangeParentWindow = void (*)(HWND ContainerHandle, HWND NewParentHandle);
using TPluginChangeMainWindow = void (*)(HWND ContainerHandle, HWND NewMainWindowHandle);
using TPluginConnectProc = void (*)(HWND ContainerHandle, const TConnectionProperties* Properties);

// Plain host callbacks.
using TOnPluginActivateCallback = void (*)(HWND ContainerHandle, bool Active);
using TOnPluginHint = void (*)(HWND ContainerHandle, const std::string& Hint);

// A bound entry: a function and the object it is called with. Unassigned when Code is none.
template <class TFunction>
struct TBoundEntry {
  TFunction Code = nullptr;
  void* Data = nullptr;
  explicit operator bool() const { return Code != nullptr; }
};

using TPluginObjectProc = TBoundEntry<void (*)(void* Data)>;
using TPluginConnectionProc = TBoundEntry<void (*)(void* Data, TkwConnectEvent Event)>;
using TPluginBoolProc = TBoundEntry<void (*)(void* Data, bool Value)>;
using TPluginUserDetailsProc =
    TBoundEntry<void (*)(void* Data, const TUserDetails* UserDetails, const std::string& ExText)>;
using TPluginLoginDlgProc = TBoundEntry<bool (*)(void* Data, TConnectionProperties* Properties)>;
// Answers a modal result: 1 OK, 2 cancel, 4 retry.
using TPluginShowModalProc = TBoundEntry<int32_t (*)(void* Data)>;
using TPluginTextProc = TBoundEntry<void (*)(void* Data, const std::string& Msg)>;
using TPluginErrorProc = TBoundEntry<bool (*)(void* Data, int32_t ErrorCode, const std::string& ErrorMsg)>;
using TPluginSaveErrorDlg = TBoundEntry<TOnErrorAction (*)(
    void* Data, const std::string& Caption, const std::string& Msg, const std::string& Path, std::u16string& FileName,
    bool FileNameReadOnly, bool ShowSizes, int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons)>;
using TPluginProxyLoginDlg =
    TBoundEntry<void (*)(void* Data, const std::string& ProxyHost, const std::string& ProxyRealm,
                         std::string& ProxyUser, std::string& ProxyPwd, bool& Remember, bool& Cancel)>;
using TPluginReservedProc = TBoundEntry<void (*)(void* Data)>;

// The table the host owns and both sides fill. It stays at one address from before PluginInitialize until
// after PluginFinalize. ApplicationTitle points at the host's UTF-8 text, which lives as long as the table;
// the module copies what it keeps. PluginControlsAtom points at the name of the Qt property that marks the
// module's forms (text owned by the module, valid while it is loaded).
struct TPluginEntriesTable {
  int32_t EntriesVersion = 0;
  const char* ApplicationTitle = nullptr;
  const char* PluginControlsAtom = nullptr;
  // Module entry points.
  TPluginProc PluginApplicationIdle = nullptr;
  TPluginSetBounds PluginSetBounds = nullptr;
  TPluginOnCloseQuery PluginOnCloseQuery = nullptr;
  TPluginIsShortCut PluginIsShortCut = nullptr;
  TPluginChangeParentWindow PluginChangeParentWindow = nullptr;
  TPluginChangeMainWindow PluginChangeMainWindow = nullptr;
  TPluginProc PluginDeactivateWnd = nullptr;
  TPluginProc PluginActivateWnd = nullptr;
  TPluginConnectProc PluginConnected = nullptr;
  TPluginProc PluginConnectNow = nullptr;
  TPluginProc Reserved1 = nullptr;  // never called
  // Host callbacks.
  TOnPluginActivateCallback OnPluginActivate = nullptr;
  TOnPluginHint OnPluginHint = nullptr;
  TPluginObjectProc OnPluginRunningStart;
  TPluginObjectProc OnPluginRunningEnd;
  TPluginConnectionProc OnPluginConnection;
  TPluginObjectProc OnPluginDisconnected;
  TPluginBoolProc OnPluginCanConnect;
  TPluginUserDetailsProc OnPluginUpdateUserDetails;
  TPluginLoginDlgProc OnPluginRaiseLoginDlg;  // worker; false when cancelled
  // Worker; closed by OnPluginCloseConnectionProgress (GUI thread), which the answer then gives.
  TPluginShowModalProc OnPluginShowConnectionProgress;
  TPluginTextProc OnPluginShowConnectionMsg;
  TPluginBoolProc OnPluginCloseConnectionProgress;
  TPluginErrorProc OnPluginConnectionError;
  TPluginLoginDlgProc OnPluginSuccessfullyConnected;
  TPluginLoginDlgProc OnPluginGetLastConnectionProperties;
  TPluginBoolProc OnPluginEncryptedConnectionState;
  TPluginSaveErrorDlg OnPluginSaveError;        // worker; eaAbort when cancelled
  TPluginProxyLoginDlg OnPluginProxyLoginDlg;    // worker; Cancel when cancelled
  TPluginReservedProc Reserved2;  // never called
  TPluginReservedProc Reserved3;  // never called
};

// The layout on this platform (64-bit pointers): every plain entry one pointer, every bound entry two.
static_assert(sizeof(void*) == 8, "the contract's layout is pinned for 64-bit pointers");
static_assert(std::is_trivially_copyable_v<TPluginEntriesTable>);
static_assert(offsetof(TPluginEntriesTable, ApplicationTitle) == 8);
static_assert(offsetof(TPluginEntriesTable, PluginControlsAtom) == 16);
static_assert(offsetof(TPluginEntriesTable, PluginApplicationIdle) == 24);
static_assert(offsetof(TPluginEntriesTable, PluginConnectNow) == 96);
static_assert(offsetof(TPluginEntriesTable, Reserved1) == 104);
static_assert(offsetof(TPluginEntriesTable, OnPluginActivate) == 112);
static_assert(offsetof(TPluginEntriesTable, OnPluginHint) == 120);
static_assert(offsetof(TPluginEntriesTable, OnPluginRunningStart) == 128);
static_assert(offsetof(TPluginEntriesTable, OnPluginProxyLoginDlg) == 368);
static_assert(offsetof(TPluginEntriesTable, Reserved3) == 400);
static_assert(sizeof(TPluginEntriesTable) == 416);

}  // namespace kw
