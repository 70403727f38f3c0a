// NTFS times: the time-zone bias and the conversions to date-time values and DOS dates and times.
#include "engine/filesystems/KWNTfs.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

namespace kw {

namespace {
std::atomic<Int64> g_TimeZone{0};
std::once_flag g_TimeZoneOnce;
std::atomic<bool> g_TimeZoneSet{false};
}  // namespace

void InitTimeZone() {
  tzset();
  // timezone: seconds west of UTC of standard time, which is the bias without daylight saving.
  g_TimeZone = static_cast<Int64>(::timezone) / 60;
  g_TimeZoneSet = true;
}

void RegisterKWNTfs() { InitTimeZone(); }

Int64 TimeZone() {
  if (!g_TimeZoneSet) std::call_once(g_TimeZoneOnce, [] {
      if (!g_TimeZoneSet) InitTimeZone();
    });
  return g_TimeZone;
}

void SetTimeZone(Int64 Bias) {
  g_TimeZone = Bias;
  g_TimeZoneSet = true;
}

long double NTFSTimeToDateTime(Int64 Bias, Int64 NTFSTime) {
  return static_cast<long double>(NTFSTime) / 864000000000.0L - 109205.0L - static_cast<long double>(Bias) / 1440.0L;
}

Int64 DateTimeToNTFSTime(long double DateTime) {
  return static_cast<Int64>(std::llroundl((DateTime + 109205.0L) * 864000000000.0L));
}

namespace {

constexpr Int64 kTicksPerDay = 864000000000;  // 100-ns ticks
constexpr Int64 kTicksPerMs = 10000;

// Fields of a date and time in DOS form from whole milliseconds since 1899-12-30, 1980 to 2107.
void DOSDateTimeOfMs(Word& Date, Word& Time, Int64 ms) {
  const Int64 days = ms / 86400000;
  const Int64 msOfDay = ms % 86400000;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const Int64 z = days - 25569 + 719468;
  const Int64 era = z / 146097;
  const Int64 doe = z - era * 146097;
  const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  Int64 y = yoe + era * 400;
  const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const Int64 mp = (5 * doy + 2) / 153;
  const Int64 dd = doy - (153 * mp + 2) / 5 + 1;
  const Int64 mm = mp < 10 ? mp + 3 : mp - 9;
  if (mm <= 2) ++y;
  const Int64 secs = msOfDay / 1000;
  Date = Word(dd + 32 * mm + 512 * (y - 1980));
  Time = Word((secs % 60) / 2 + 32 * ((secs / 60) % 60) + 2048 * (secs / 3600));
}

}  // namespace

void NTFSTimeToDOSDateTime(Word& Date, Word& Time, Int64 NTFSTime) {
  const Int64 bias = TimeZone();
  // In whole ticks the local time is exact. Away from the range's ends and from a half millisecond, where
  // the rounding of the date-time value decides, its millisecond is the exact one rounded: a record's
  // times take this path, the long double one below gives the same answer everywhere.
  constexpr Int64 kEpochTicks = 109205 * kTicksPerDay;  // 1601-01-01 to 1899-12-30
  constexpr Int64 kFirstTicks = 29221 * kTicksPerDay, kEndTicks = 75971 * kTicksPerDay;
  if (bias > -1000000 && bias < 1000000 && NTFSTime > kEpochTicks && NTFSTime < kEpochTicks + 2 * kEndTicks) {
    const Int64 local = NTFSTime - kEpochTicks - bias * 600000000;
    if (local > kFirstTicks + kTicksPerMs && local < kEndTicks - kTicksPerMs && local % kTicksPerMs != kTicksPerMs / 2) {
      DOSDateTimeOfMs(Date, Time, (local + kTicksPerMs / 2) / kTicksPerMs);
      return;
    }
  }
  const long double d = NTFSTimeToDateTime(bias, NTFSTime);
  // Days since 1899-12-30 of 1980-01-01 and 2108-01-01.
  constexpr long double kFirst = 29221.0L, kEnd = 75971.0L;
  if (d < kFirst) {
    Date = 0x0021;
    Time = 0;
    return;
  }
  if (d >= kEnd) {
    Date = 0xEF9A;
    Time = 0;
    return;
  }
  // Whole milliseconds, as the date-time decoding rounds them.
  const Int64 ms = static_cast<Int64>(std::llroundl(d * 86400000.0L));
  if (ms / 86400000 >= 75971) {
    Date = 0xEF9A;
    Time = 0;
    return;
  }
  DOSDateTimeOfMs(Date, Time, ms);
}

}  // namespace kw
