// DOS dates and times of NTFS times: exact answers at the ends of the DOS range, at half milliseconds
// (where the rounding decides) and for far zone biases, and agreement with the date-time value's own
// decoding (the C library's calendar) over a sweep of record-like times.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <random>

#include "engine/filesystems/KWNTfs.h"

using namespace kw;

namespace {

constexpr Int64 kDosTicksPerDay = 864000000000LL;

// The DOS fields of the date-time value: below 1980 the first DOS day, from 2108 on the last, otherwise
// the value rounded to whole milliseconds and read by the C library's calendar.
void DosTimesOracle(Int64 Bias, Int64 NTFSTime, Word& Date, Word& Time) {
  const long double d = NTFSTimeToDateTime(Bias, NTFSTime);
  const Int64 ms = d < 29221.0L || d >= 75971.0L ? -1 : Int64(std::llroundl(d * 86400000.0L));
  if (ms < 0 || ms / 86400000 >= 75971) {
    Date = d < 29221.0L ? 0x0021 : 0xEF9A;
    Time = 0;
    return;
  }
  const time_t unix = time_t((ms / 86400000 - 25569) * 86400 + ms % 86400000 / 1000);
  struct tm t {};
  gmtime_r(&unix, &t);
  Date = Word(t.tm_mday + 32 * (t.tm_mon + 1) + 512 * (t.tm_year + 1900 - 1980));
  Time = Word(t.tm_sec / 2 + 32 * t.tm_min + 2048 * t.tm_hour);
}

}  // namespace

TEST(NtfsDosTimes, EdgesOfTheRangeAndOfTheRounding) {
  const struct {
    Int64 Bias, Time;
    Word Date, Clock;
  } cases[] = {
      {0, 0LL, 0x0021, 0x0000},
      {0, 119600063999999999LL, 0x0021, 0x0000},  // just before 1980
      {0, 119600064000000000LL, 0x0021, 0x0000},  // 1980-01-01 00:00
      {0, 119600064000005000LL, 0x0021, 0x0000},
      {0, 119600064000015000LL, 0x0021, 0x0000},
      {-60, 119600028000000000LL, 0x0021, 0x0000},  // 1980 begins an hour earlier in UTC
      {-60, 119600027999999999LL, 0x0021, 0x0000},
      {-1440, 119600064000000000LL, 0x0022, 0x0000},
      {0, 159992063999999999LL, 0xEF9A, 0x0000},  // the last tick of 2107 rounds into 2108
      {0, 159992063999995000LL, 0xFF9E, 0xBF7D},  // half a millisecond before 2108
      {0, 159992063999994999LL, 0xFF9E, 0xBF7D},
      {0, 159992063999985000LL, 0xFF9E, 0xBF7D},
      {0, 159992064000000000LL, 0xEF9A, 0x0000},
      {300, 159992243999999999LL, 0xEF9A, 0x0000},
      {300, 159992243999995000LL, 0xEF9A, 0x0000},
      {0, 132000000000005000LL, 0x4E91, 0x9500},  // half milliseconds and their neighbours
      {0, 132000000000015000LL, 0x4E91, 0x9500},
      {0, 132000000000004999LL, 0x4E91, 0x9500},
      {0, 132000000000005001LL, 0x4E91, 0x9500},
      {0, 131999999999995000LL, 0x4E91, 0x9500},
      {0, 125911583999995000LL, 0x279F, 0xBF7D},  // the last half millisecond of a day
      {0, 125911583999999999LL, 0x2821, 0x0000},  // rounds into the next month
      {0, 125903807999999999LL, 0x2797, 0x0000},
      {-120, 130000000864005000LL, 0x418F, 0x0903},
      {330, 125911584000000000LL, 0x279F, 0x93C0},
      {-780, 133000000000000000LL, 0x54D2, 0x8B54},
      {0, 137919572000000000LL, 0x7433, 0x19AA},
      {0, -1LL, 0x0021, 0x0000},
      {0, INT64_MIN, 0x0021, 0x0000},
      {0, INT64_MAX, 0xEF9A, 0x0000},
      {1000000, 132000000000000000LL, 0x4AB7, 0x4000},  // biases beyond any zone
      {-1000000, 132000000000000000LL, 0x526C, 0x2A80},
      {105120000, 132000000000000000LL, 0x0021, 0x0000},
  };
  for (const auto& c : cases) {
    SetTimeZone(c.Bias);
    Word date = 1, clock = 1;
    NTFSTimeToDOSDateTime(date, clock, c.Time);
    EXPECT_EQ(date, c.Date) << c.Bias << " " << c.Time;
    EXPECT_EQ(clock, c.Clock) << c.Bias << " " << c.Time;
  }
  SetTimeZone(0);
}

TEST(NtfsDosTimes, AgreeWithTheDateTimeValue) {
  std::mt19937_64 rnd(21);
  const Int64 biases[] = {0, -60, 300, -345, 720, -840};
  const Int64 from = 109205 * kDosTicksPerDay + 29000 * kDosTicksPerDay;  // late 1979
  const Int64 span = 47200 * kDosTicksPerDay;                             // into 2109
  for (Int64 bias : biases) {
    SetTimeZone(bias);
    for (int i = 0; i < 40000; ++i) {
      Int64 t = from + Int64(rnd() % UInt64(span));
      if (i % 4 == 0) t -= t % 10000 - 5000;         // a half millisecond
      if (i % 4 == 1) t -= t % 20000000;             // an even second
      if (i % 4 == 2) t -= t % kDosTicksPerDay - 1;  // just after midnight
      Word date, clock, wantDate, wantClock;
      NTFSTimeToDOSDateTime(date, clock, t);
      DosTimesOracle(bias, t, wantDate, wantClock);
      ASSERT_EQ(date, wantDate) << bias << " " << t;
      ASSERT_EQ(clock, wantClock) << bias << " " << t;
    }
  }
  SetTimeZone(0);
}
