// Date-time conversions between calendar fields, FILETIME values and local time.
#include "engine/foundation/KWUtils.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace kw {

// ===================================================================================================
// Date-time conversions
// ===================================================================================================

namespace {

// Date-times count days from 1899-12-30, FILETIME values from 1601-01-01 and the civil-date
// helpers from 1970-01-01. The two day constants move between these bases, and their sum, 134774,
// leads from 1601 to 1970.
constexpr Int64 MSecsPerDay = 86400000;
constexpr Int64 DaysDateTimeToUnix = 25569;       // 1899-12-30 .. 1970-01-01
constexpr Int64 DaysFileTimeToDateTime = 109205;  // 1601-01-01 .. 1899-12-30

// Days since 1970-01-01 of a proleptic Gregorian date.
Int64 DaysFromCivil(Int64 Y, Int64 M, Int64 D) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  Y -= M <= 2;
  Int64 Era = (Y >= 0 ? Y : Y - 399) / 400;
  Int64 Yoe = Y - Era * 400;
  // For 1970-01-01 the shifted year is 1969, so Era is 4, Yoe 369 and Doy 306; Doe is then 135080,
  // and 4 * 146097 + 135080 - 719468 gives day 0.
  Int64 Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  Int64 Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + Doe - 719468;
}

// Inverse of DaysFromCivil, working through the same March-based 400-year eras. Day 0 gives Era 4,
// Doe 135080, Yoe 369 and Mp 10, which is January 1, and the last step moves the year from 1969 to
// 1970.
void CivilFromDays(Int64 Z, Int64& Y, Int64& M, Int64& D) {
  Z += 719468;
  Int64 Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  Int64 Doe = Z - Era * 146097;
  Int64 Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = Yoe + Era * 400;
  Int64 Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  Int64 Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp + (Mp < 10 ? 3 : -9);
  Y += M <= 2;
}

bool IsLeap(Int64 Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

// M must already lie in 1 to 12, since it indexes the table unchecked.
Integer DaysInMonth(Int64 Y, Int64 M) {
  static constexpr Integer Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : Days[M - 1];
}

// Linear milliseconds since 1899-12-30 and back (a date-time before that day counts its time backwards).
bool DateTimeToMs(TDateTime T, Int64& Ms) {
  // NaN and infinity must go before the integer conversions below. Both end values are accepted
  // here, whereas DecodeDateTimeFields refuses them.
  if (!std::isfinite(T) || T < -693594.0 || T > 2958466.0) return false;
  double Days = std::trunc(T);
  Int64 TimeMs = std::llround(std::fabs(T - Days) * double(MSecsPerDay));
  // A time that rounds up to 24:00 stays on its day as 23:59:59.999 instead of carrying into the
  // next one.
  if (TimeMs >= MSecsPerDay) TimeMs = MSecsPerDay - 1;
  // The time of day always runs forward from the day's midnight, also for days before 1899-12-30.
  Ms = Int64(Days) * MSecsPerDay + TimeMs;
  return true;
}

// The day is found by flooring and the time of day is then subtracted for negative days, which
// mirrors DateTimeToMs: -1.25 is 06:00 on 1899-12-29, becomes -64800000 ms, and comes back as day
// -1 with 21600000 ms, again -1.25.
TDateTime MsToDateTime(Int64 Ms) {
  Int64 Days = Ms >= 0 ? Ms / MSecsPerDay : -((-Ms + MSecsPerDay - 1) / MSecsPerDay);
  Int64 TimeMs = Ms - Days * MSecsPerDay;
  double Frac = double(TimeMs) / double(MSecsPerDay);
  return Days >= 0 ? double(Days) + Frac : double(Days) - Frac;
}

// Date-time of a millisecond count since 1601-01-01, fields clamped.
TDateTime FileTimeMsToDateTime(uint64_t Ms) {
  uint64_t Days = Ms / uint64_t(MSecsPerDay);
  uint64_t TimeMs = Ms % uint64_t(MSecsPerDay);
  Int64 Y, M, D;
  CivilFromDays(Int64(Days) - DaysFileTimeToDateTime - DaysDateTimeToUnix, Y, M, D);
  // The year is capped before narrowing to Integer; the encoder then limits it to 9999 while month
  // and day stay as they are where valid.
  return EncodeDateTimeClamped(Integer(std::min<Int64>(Y, 100000)), Integer(M), Integer(D),
                               Integer(TimeMs / 3600000), Integer(TimeMs / 60000 % 60), Integer(TimeMs / 1000 % 60),
                               Integer(TimeMs % 1000));
}

// Offset of local time from UTC, in seconds, at a UTC instant.
Int64 LocalOffsetAtUtc(Int64 UnixSecs) {
  time_t T = time_t(UnixSecs);
  struct tm Tm {};
  if (!localtime_r(&T, &Tm)) return 0;
  return Tm.tm_gmtoff;
}

// Offset of local time from UTC, in seconds, for a local wall-clock time given as seconds as if it were UTC.
Int64 LocalOffsetAtLocal(Int64 LocalSecs) {
  // Flooring keeps Rest within 0 to 86399 for times before 1970 too.
  Int64 Days = LocalSecs >= 0 ? LocalSecs / 86400 : -((-LocalSecs + 86399) / 86400);
  Int64 Rest = LocalSecs - Days * 86400;
  Int64 Y, M, D;
  CivilFromDays(Days, Y, M, D);
  struct tm Tm {};
  Tm.tm_year = int(Y - 1900);
  Tm.tm_mon = int(M - 1);
  Tm.tm_mday = int(D);
  Tm.tm_hour = int(Rest / 3600);
  Tm.tm_min = int(Rest / 60 % 60);
  Tm.tm_sec = int(Rest % 60);
  // A negative value makes mktime decide whether daylight saving time applies.
  Tm.tm_isdst = -1;
  // On failure mktime leaves the zeroed offset in place.
  (void)mktime(&Tm);
  return Tm.tm_gmtoff;
}

// B must be positive. Plain division would round towards zero; here -1 ms falls in second -1, not
// second 0.
Int64 FloorDiv(Int64 A, Int64 B) { return A >= 0 ? A / B : -((-A + B - 1) / B); }

}  // namespace

TDateTime EncodeDateTimeClamped(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute,
                                Integer Second, Integer MilliSecond) {
  Year = std::clamp(Year, 1, 9999);
  Month = std::clamp(Month, 1, 12);
  // Year and month are clamped first because the day limit depends on them: 2023-02-31 becomes
  // 2023-02-28.
  Day = std::clamp(Day, 1, DaysInMonth(Year, Month));
  Hour = std::clamp(Hour, 0, 23);
  Minute = std::clamp(Minute, 0, 59);
  Second = std::clamp(Second, 0, 59);
  MilliSecond = std::clamp(MilliSecond, 0, 999);
  Int64 Days = DaysFromCivil(Year, Month, Day) + DaysDateTimeToUnix;
  double Time = double(((Int64(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond) / double(MSecsPerDay);
  return Days >= 0 ? double(Days) + Time : double(Days) - Time;
}

bool DecodeDateTimeFields(TDateTime T, Integer& Year, Integer& Month, Integer& Day, Integer& Hour, Integer& Minute,
                          Integer& Second, Integer& MilliSecond) {
  // On false the output fields are left untouched.
  if (!std::isfinite(T) || T <= -693594.0 || T >= 2958466.0) return false;
  double DaysD = std::trunc(T);
  Int64 TimeMs = std::llround(std::fabs(T - DaysD) * double(MSecsPerDay));
  if (TimeMs >= MSecsPerDay) TimeMs = MSecsPerDay - 1;
  Int64 Y, M, D;
  CivilFromDays(Int64(DaysD) - DaysDateTimeToUnix, Y, M, D);
  Year = Integer(Y);
  Month = Integer(M);
  Day = Integer(D);
  Hour = Integer(TimeMs / 3600000);
  Minute = Integer(TimeMs / 60000 % 60);
  Second = Integer(TimeMs / 1000 % 60);
  MilliSecond = Integer(TimeMs % 1000);
  return true;
}

TDateTime FileTimeToDateTimeChecked(const FILETIME& FT) {
  return FileTimeMsToDateTime(FileTimeToUInt64(FT) / 10000);
}

TDateTime GetLocalTimeFromUTCTime(const FILETIME& FT) {
  uint64_t Ms = FileTimeToUInt64(FT) / 10000;
  Int64 UnixSecs = Int64(Ms / 1000) - SecsFileTimeToUnix;
  Int64 OffMs = LocalOffsetAtUtc(UnixSecs) * 1000;
  // A negative offset near 1601 would wrap the unsigned count, so the result stops at 0.
  if (OffMs < 0 && uint64_t(-OffMs) > Ms)
    Ms = 0;
  else if (OffMs > 0 && Ms > UINT64_MAX - uint64_t(OffMs))
    Ms = UINT64_MAX;
  else
    Ms = uint64_t(Int64(Ms) + OffMs);
  return FileTimeMsToDateTime(Ms);
}

TDateTime GetLocalTimeFromUTCTimeZeroAware(const FILETIME& FT) {
  // A zero FILETIME gives the zero date-time rather than a date around 1601.
  if (FileTimeToUInt64(FT) == 0) return 0;
  return GetLocalTimeFromUTCTime(FT);
}

TDateTime LocalTimeFromUTCTime(TDateTime T) {
  if (T == 0) return 0;
  Int64 Ms;
  // A value outside the supported range is handed back unconverted.
  if (!DateTimeToMs(T, Ms)) return T;
  Int64 UnixSecs = FloorDiv(Ms, 1000) - DaysDateTimeToUnix * 86400;
  return MsToDateTime(Ms + LocalOffsetAtUtc(UnixSecs) * 1000);
}

TDateTime UTCTimeFromLocalTime(TDateTime T) {
  if (T == 0) return 0;
  Int64 Ms;
  if (!DateTimeToMs(T, Ms)) return T;
  Int64 LocalSecs = FloorDiv(Ms, 1000) - DaysDateTimeToUnix * 86400;
  return MsToDateTime(Ms - LocalOffsetAtLocal(LocalSecs) * 1000);
}

void DateTimeToUTCFileTime(FILETIME& FT, TDateTime T) {
  Int64 Ms;
  if (!DateTimeToMs(T, Ms)) {
    FT = FILETIME{0, 0};
    return;
  }
  Int64 LocalSecs = FloorDiv(Ms, 1000) - DaysDateTimeToUnix * 86400;
  Int64 Utc = Ms - LocalOffsetAtLocal(LocalSecs) * 1000 + DaysFileTimeToDateTime * MSecsPerDay;
  // A FILETIME cannot express instants before 1601, so these become zero; otherwise milliseconds
  // turn into 100 ns ticks.
  FT = UInt64ToFileTime(Utc <= 0 ? 0 : uint64_t(Utc) * 10000);
}

}  // namespace kw
