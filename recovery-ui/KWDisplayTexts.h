// The texts the pages make of flags, counts, times and of names read from a disk: one form on every page,
// and outside input never shown raw.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

namespace kw {

// Milliseconds before a time-left estimate is shown.
inline constexpr uint32_t ELAPSED_TICKS_THREASHOLD = 4000;

// The clock of the time-left texts, in milliseconds; the tests set their own.
using TTickCount = std::function<uint32_t()>;
uint32_t GetTickCount();
void SetTickCountSource(TTickCount Source);

QString BoolToYesNo(bool Flag);
QString BoolToYesDash(bool Flag);
// "Estimated Time Left: hh:mm:ss" for a job started at StartTick that has done Progress (0..1).
QString EstimatedTimeLeftText(uint32_t StartTick, double Progress);
// Thousands of bytes, with the locale's separators.
QString FormatKilobytes(double Size);

}  // namespace kw

namespace kw::drisket {

// A control, direction or line-separating character: shown raw it would draw nothing, a box, or turn or break
// the text around it.
bool UnsafeToShow(char16_t C);

// Names found on a disk are outside input: control and direction-override characters and unpaired
// surrogates become U+FFFD, and a name longer than MaxUnits is cut with an ellipsis.
QString SafeDisplayName(const std::u16string& Name, int MaxUnits = 512);

// A text found on a disk (volume labels, partition names) made safe to show: invalid UTF-8 replaced,
// control characters written as \xNN, at most MaxChars characters (then an ellipsis).
QString SafeDiskText(const std::string& Text, int MaxChars = 128);

// Rank texts: "##0.###%" and "##0.00%" (Decimals fixed) as the pages show them.
QString FormatRank(double Rank, int MaxDecimals, bool FixedDecimals);

}  // namespace kw::drisket
