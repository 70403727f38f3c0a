#include "recovery-ui/KWDisplayTexts.h"

#include <QElapsedTimer>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kw {

namespace {

TTickCount& TickSource() {
  static TTickCount Source;
  return Source;
}

}  // namespace

uint32_t GetTickCount() {
  if (TickSource()) return TickSource()();
  static QElapsedTimer Clock;
  if (!Clock.isValid()) Clock.start();
  return uint32_t(Clock.elapsed());
}

void SetTickCountSource(TTickCount Source) { TickSource() = std::move(Source); }

QString BoolToYesNo(bool Flag) { return Flag ? QStringLiteral("Yes") : QStringLiteral("No"); }

QString BoolToYesDash(bool Flag) { return Flag ? QStringLiteral("Yes") : QStringLiteral("-"); }

QString EstimatedTimeLeftText(uint32_t StartTick, double Progress) {
  const uint32_t Elapsed = GetTickCount() - StartTick;  // wraps as the tick count does
  // Written so that a fraction without a total (not a number) is not estimated either.
  if (Elapsed <= ELAPSED_TICKS_THREASHOLD || !(Progress > 0 && Progress <= 1))
    return QStringLiteral("Estimated Time Left: calculating...");
  const double Left = std::ceil((1 - Progress) * double(Elapsed) / (Progress * 1000));
  // A tiny fraction must not overflow the count of seconds.
  const int64_t Seconds = Left < 1e15 ? int64_t(Left) : int64_t(1e15);
  const int64_t H = Seconds / 3600, M = (Seconds % 3600) / 60, S = Seconds % 60;
  return QString::asprintf("Estimated Time Left: %lld%lld:%lld%lld:%lld%lld", (long long)(H / 10),
                           (long long)(H % 10), (long long)(M / 10), (long long)(M % 10), (long long)(S / 10),
                           (long long)(S % 10));
}

QString FormatKilobytes(double Size) {
  // One unit style on every page: that of the drive sizes ("Kb", "Mb", "Gb").
  const QLocale L;
  const double Kb = Size / 1000;
  if (Size >= 1000) return L.toString(qlonglong(std::llround(Kb))) + QStringLiteral(" Kb");
  // Up to two decimals, trailing zeros dropped.
  QString T = L.toString(std::round(Kb * 100) / 100, 'f', 2);
  const QChar Point = L.decimalPoint().at(0);
  while (T.endsWith('0')) T.chop(1);
  if (T.endsWith(Point)) T.chop(1);
  return T + QStringLiteral(" Kb");
}

}  // namespace kw

namespace kw::drisket {

bool UnsafeToShow(char16_t C) {
  return C < 0x20 || (C >= 0x7F && C <= 0x9F) || (C >= 0x202A && C <= 0x202E) || (C >= 0x2066 && C <= 0x2069) ||
         C == 0x200E || C == 0x200F || C == 0x2028 || C == 0x2029 || C == 0xFEFF;
}

QString SafeDisplayName(const std::u16string& Name, int MaxUnits) {
  QString R;
  const size_t N = Name.size();
  R.reserve(int(std::min<size_t>(N, size_t(MaxUnits) + 1)));
  for (size_t i = 0; i < N; ++i) {
    if (R.size() >= MaxUnits) {
      R += QChar(0x2026);
      break;
    }
    const char16_t C = Name[i];
    if (C >= 0xD800 && C <= 0xDBFF && i + 1 < N && Name[i + 1] >= 0xDC00 && Name[i + 1] <= 0xDFFF) {
      R += QChar(C);
      R += QChar(Name[++i]);
    } else if ((C >= 0xD800 && C <= 0xDFFF) || UnsafeToShow(C)) {
      R += QChar(0xFFFD);
    } else {
      R += QChar(C);
    }
  }
  return R;
}

QString SafeDiskText(const std::string& Text, int MaxChars) {
  const QString In = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
  QString Out;
  int Count = 0, Run = 0;
  for (QChar C : In) {
    if (Count >= MaxChars) {
      Out += QChar(0x2026);
      break;
    }
    const ushort U = C.unicode();
    if (U < 0x20 || (U >= 0x7F && U < 0xA0) || U == 0x2028 || U == 0x2029 || (U >= 0x202A && U <= 0x202E) ||
        (U >= 0x2066 && U <= 0x2069))
      Out += QStringLiteral("\\x%1").arg(U, 2, 16, QLatin1Char('0'));
    else
      Out += C;
    ++Count;
    // A long run without spaces gets break opportunities, so that a wrapped label never grows wider than
    // its place.
    Run = C.isSpace() ? 0 : Run + 1;
    if (Run >= 24) {
      Out += QChar(0x200B);
      Run = 0;
    }
  }
  return Out;
}

QString FormatRank(double Rank, int MaxDecimals, bool FixedDecimals) {
  QString T = QLocale().toString(Rank, 'f', MaxDecimals);
  if (!FixedDecimals) {
    const QChar Point = QLocale().decimalPoint().at(0);
    if (T.contains(Point)) {
      while (T.endsWith(QLatin1Char('0'))) T.chop(1);
      if (T.endsWith(Point)) T.chop(1);
    }
  }
  return T + QLatin1Char('%');
}

}  // namespace kw::drisket
