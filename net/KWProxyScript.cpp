// Proxy auto-configuration scripts: the download (libcurl, never through a proxy) and the run (Duktape,
// with the resolver helpers of KWProxy.h and the usual script utility functions).
#include <curl/curl.h>
#include <duktape.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/KWProxy.h"

namespace kw {

namespace {

// libcurl calls this for each piece of the download; returning a count other than the piece's size
// makes the transfer fail, and LoadConfigScript then returns false. With 1,048,000 bytes
// collected, a piece of 1,000 would exceed the limit of 1,048,576.
size_t CollectScript(char* Data, size_t Size, size_t Count, void* User) {
  auto* script = static_cast<std::string*>(User);
  const size_t n = Size * Count;
  if (script->size() + n > MAX_CONFIG_SCRIPT_SIZE) return 0;  // refused whole rather than cut
  script->append(Data, n);
  return n;
}

// The engine's heap is capped so that a hostile script fails with an error instead of eating memory.
constexpr size_t kScriptHeapLimit = 64u << 20;

// Used sums the sizes the engine asked for, without the headers. It must outlive the heap, whose
// callbacks reach it through Udata.
struct THeapBudget {
  size_t Used = 0;
};

// Each block carries its size in front so that the budget stays exact.
void* BudgetAlloc(void* Udata, duk_size_t Size) {
  auto* b = static_cast<THeapBudget*>(Udata);
  // Testing Size alone first keeps the sum from wrapping: both terms are then at most 64 MiB. A
  // null result tells the engine that memory ran out.
  if (Size > kScriptHeapLimit || b->Used + Size > kScriptHeapLimit) return nullptr;
  // The header takes a whole max_align_t although it holds one size_t, so that the pointer handed
  // out keeps the alignment malloc gives.
  auto* p = static_cast<size_t*>(std::malloc(Size + sizeof(max_align_t)));
  if (!p) return nullptr;
  *p = Size;
  b->Used += Size;
  return reinterpret_cast<char*>(p) + sizeof(max_align_t);
}

void BudgetFree(void* Udata, void* Ptr) {
  if (!Ptr) return;
  auto* b = static_cast<THeapBudget*>(Udata);
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(Ptr) - sizeof(max_align_t));
  b->Used -= *p;
  std::free(p);
}

// Follows the engine's realloc rules: a null pointer allocates, size 0 frees and gives null. On
// failure the old block, its header and Used stay as they were, since the engine goes on using
// that block.
void* BudgetRealloc(void* Udata, void* Ptr, duk_size_t Size) {
  if (!Ptr) return BudgetAlloc(Udata, Size);
  if (Size == 0) {
    BudgetFree(Udata, Ptr);
    return nullptr;
  }
  auto* b = static_cast<THeapBudget*>(Udata);
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(Ptr) - sizeof(max_align_t));
  const size_t old = *p;
  // Used already contains the old size, so the difference cannot go below zero. With Used 100, an
  // old size of 40 and a new one of 60, the total tested and later stored is 120.
  if (Size > kScriptHeapLimit || b->Used - old + Size > kScriptHeapLimit) return nullptr;
  auto* q = static_cast<size_t*>(std::realloc(p, Size + sizeof(max_align_t)));
  if (!q) return nullptr;
  *q = Size;
  b->Used = b->Used - old + Size;
  return reinterpret_cast<char*>(q) + sizeof(max_align_t);
}

// Native functions read arguments by stack index, push one value and return 1, which hands that
// value to the script. duk_safe_to_string turns any argument into text, also a missing one, which
// arrives as undefined.
duk_ret_t JsIsResolvable(duk_context* Ctx) {
  duk_push_boolean(Ctx, IsResolvable(duk_safe_to_string(Ctx, 0)));
  return 1;
}

duk_ret_t JsDnsResolve(duk_context* Ctx) {
  char buf[254];
  DWORD size = sizeof buf;
  // size goes in as the room in buf. Failure becomes null, which isInNet in kUtilities tests for,
  // answering false instead of matching a network.
  if (ResolveHostName(duk_safe_to_string(Ctx, 0), buf, size) == 0) duk_push_string(Ctx, buf);
  else duk_push_null(Ctx);
  return 1;
}

duk_ret_t JsMyIpAddress(duk_context* Ctx) {
  char buf[254];
  DWORD size = sizeof buf;
  duk_push_string(Ctx, GetIPAddress(buf, size) == 0 ? buf : "127.0.0.1");
  return 1;
}

duk_ret_t JsIsInNetAddress(duk_context* Ctx) {
  const std::string ip = duk_safe_to_string(Ctx, 0);
  const std::string dest = duk_safe_to_string(Ctx, 1);
  const std::string mask = duk_safe_to_string(Ctx, 2);
  duk_push_boolean(Ctx, IsInNet(ip.c_str(), dest.c_str(), mask.c_str()));
  return 1;
}

// The utility functions every auto-configuration script may call, on top of the native helpers.
constexpr const char* kUtilities = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host == hostdom || (host.indexOf('.') < 0 && hostdom.indexOf(host + '.') == 0);
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isInNet(host, pattern, mask) {
  host = String(host);
  var ip = /^\d+\.\d+\.\d+\.\d+$/.test(host) ? host : dnsResolve(host);
  return ip ? __kwIsInNet(ip, String(pattern), String(mask)) : false;
}
function convert_addr(ip) {
  var p = String(ip).split('.');
  return ((p[0] & 0xff) << 24) | ((p[1] & 0xff) << 16) | ((p[2] & 0xff) << 8) | (p[3] & 0xff);
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __kwDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __kwMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __kwInRange(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function weekdayRange() {
  var a = Array.prototype.slice.call(arguments), gmt = a[a.length - 1] == 'GMT';
  if (gmt) a.pop();
  var now = new Date(), d = gmt ? now.getUTCDay() : now.getDay();
  var lo = __kwDays.indexOf(String(a[0])), hi = a.length > 1 ? __kwDays.indexOf(String(a[1])) : lo;
  return lo >= 0 && hi >= 0 && __kwInRange(d, lo, hi);
}
function dateRange() {
  var a = Array.prototype.slice.call(arguments), gmt = a[a.length - 1] == 'GMT';
  if (gmt) a.pop();
  var now = new Date();
  var day = gmt ? now.getUTCDate() : now.getDate(), mon = gmt ? now.getUTCMonth() : now.getMonth();
  var year = gmt ? now.getUTCFullYear() : now.getFullYear();
  function value(x) {
    if (typeof x == 'number') return x > 31 ? { y: x } : { d: x };
    var m = __kwMonths.indexOf(String(x)); return m >= 0 ? { m: m } : null;
  }
  function key(v, which) { return which == 'y' ? year : which == 'm' ? mon : day; }
  var vals = a.map(value);
  if (vals.length == 1 && vals[0]) { var k = Object.keys(vals[0])[0]; return key(0, k) == vals[0][k]; }
  if (vals.length == 2 && vals[0] && vals[1]) {
    var k0 = Object.keys(vals[0])[0]; return __kwInRange(key(0, k0), vals[0][k0], vals[1][k0]);
  }
  return false;
}
function timeRange() {
  var a = Array.prototype.slice.call(arguments), gmt = a[a.length - 1] == 'GMT';
  if (gmt) a.pop();
  var now = new Date(), h = gmt ? now.getUTCHours() : now.getHours();
  if (a.length == 1) return h == a[0];
  if (a.length == 2) return __kwInRange(h, a[0], a[1]);
  return false;
}
function alert() {}
)JS";

}  // namespace

// The text is collected in a local string and moved to Script after a complete transfer, so a
// failed download leaves Script as it was.
bool LoadConfigScript(const std::string& ConfigURL, std::string& Script) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  std::string text;
  curl_easy_setopt(curl, CURLOPT_URL, ConfigURL.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the script is fetched directly, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A file address is accepted as the starting URL but not from a redirect, so a web server cannot
  // point the download at a local file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Without this an HTTP error page, status 400 or above, would arrive as a successful download
  // and be run as a script.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectScript);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return false;
  Script = std::move(text);
  return true;
}

// Builds a fresh engine, loads the helpers, runs the script's top level and then calls the
// FindProxyForURL it defined. Once the heap exists, all paths end at its destruction, which also
// discards leftover stack values.
bool RunConfigScript(const std::string& Script, const std::string& URL, const std::string& Host,
                     std::string& Proxy) {
  if (Script.size() > MAX_CONFIG_SCRIPT_SIZE) return false;
  THeapBudget budget;
  duk_context* ctx = duk_create_heap(BudgetAlloc, BudgetRealloc, BudgetFree, &budget, nullptr);
  if (!ctx) return false;
  const struct {
    const char* Name;
    duk_c_function Fn;
    duk_idx_t Args;
  } natives[] = {{"isResolvable", JsIsResolvable, 1},
                 {"dnsResolve", JsDnsResolve, 1},
                 {"myIpAddress", JsMyIpAddress, 0},
                 {"__kwIsInNet", JsIsInNetAddress, 3}};
  for (const auto& n : natives) {
    duk_push_c_function(ctx, n.Fn, n.Args);
    duk_put_global_string(ctx, n.Name);
  }
  bool ok = false;
  // Loaded before the script, whose top-level code may already call these functions and whose own
  // definitions of the same names replace them.
  if (duk_peval_string(ctx, kUtilities) == 0) {
    duk_pop(ctx);
    duk_push_string(ctx, "proxy.pac");
    // The compile call takes the file name from the stack top. Flags 0 compile the text as global
    // code, so the functions it declares land on the global object, where the lookup below finds
    // them.
    if (duk_pcompile_lstring_filename(ctx, 0, Script.data(), Script.size()) == 0 && duk_pcall(ctx, 0) == 0) {
      duk_pop(ctx);
      if (duk_get_global_string(ctx, "FindProxyForURL") && duk_is_function(ctx, -1)) {
        duk_push_lstring(ctx, URL.data(), URL.size());
        duk_push_lstring(ctx, Host.data(), Host.size());
        if (duk_pcall(ctx, 2) == 0 && duk_is_string(ctx, -1)) {
          duk_size_t len = 0;
          const char* s = duk_get_lstring(ctx, -1, &len);
          if (len > 0) {
            // The text belongs to the engine's heap and must be copied before that is destroyed.
            Proxy.assign(s, len);
            ok = true;
          }
        }
      }
    }
  }
  duk_destroy_heap(ctx);
  return ok;
}

}  // namespace kw
