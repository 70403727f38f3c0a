// The six layout models: which deltas one member of a RAID 0 or RAID 5 set shows, cycle by cycle.
#include "engine/partitions/KWRAIDReconstruction.h"

namespace kw {

// Follows the deltas along one member to tell its layout and drive count. A delta dA/dB at a
// member sector fits a volume advance of dA stripes over dB member stripes. IsYours judges a
// single delta, MakeCycle starts a cycle from it, and NextBlock then takes or refuses each
// following delta by ratio and sector, with Accept moving the expected sector and counting whole
// cycles. IsYours must have passed before a cycle is built, as the constructors do not repeat its
// checks. One delta may fit several layouts: 5/2 gives 4, 3, 5 and 3 drives.
TRAIDCycle::TRAIDCycle(Cardinal dA, Cardinal dB, Cardinal StripeSize, Cardinal FirstSector)
    : FdA(dA), FdB(dB), FStripeSize(StripeSize), FNextSector(FirstSector + StripeSize) {}

TRAIDCycle::~TRAIDCycle() { FreeRecordList(FDeltas); }

// A null After puts the cycle in front and changes Head; otherwise Head stays as it is. The cycle
// must not be linked anywhere yet, since its old neighbours would keep pointing at it.
void TRAIDCycle::PutToList(TRAIDCycle*& Head, TRAIDCycle* After) {
  if (!After) {
    FPrev = nullptr;
    FNext = Head;
    if (Head) Head->FPrev = this;
    Head = this;
    return;
  }
  FPrev = After;
  FNext = After->FNext;
  if (FNext) FNext->FPrev = this;
  After->FNext = this;
}

void TRAIDCycle::ExtractFromList(TRAIDCycle*& Head) {
  if (FPrev) FPrev->FNext = FNext;
  else if (Head == this) Head = FNext;
  if (FNext) FNext->FPrev = FPrev;
  FNext = FPrev = nullptr;
}

// Appending through FLastDelta keeps the order of arrival without a walk. The node only refers to
// Delta; the deltas themselves are deleted by the reconstruction's ClearTemporaryData.
void TRAIDCycle::PutDelta(TDelta* Delta) {
  auto* p = new TDeltaPnt{Delta, nullptr};
  if (FLastDelta) FLastDelta->Next = p;
  else FDeltas = p;
  FLastDelta = p;
}

// Hands the nodes to the caller. Both fields are reset so that the destructor does not free what
// now belongs elsewhere.
void TRAIDCycle::ReleaseDeltas(TDeltaPnt*& First, TDeltaPnt*& Last) {
  First = FDeltas;
  Last = FLastDelta;
  FDeltas = FLastDelta = nullptr;
}

void TRAIDCycle::Accept(Cardinal FirstSector) {
  // This is the end of the stripe just taken; a layout whose next delta lies behind a parity gap
  // adds that gap itself.
  FNextSector = FirstSector + FStripeSize;
  if (++FStepIndex >= FStepsPerCycle) {
    ++FCyclesCount;
    FStepIndex = 0;
  }
}

namespace {

// ---- RAID 0 -------------------------------------------------------------------------------------------

class TRAID0Cycle : public TRAIDCycle {
public:
  TRAID0Cycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAIDCycle(dA, dB, S, F) {
    FDrivesCount = dA;
    // All steps look alike here, so dA accepted deltas count as one cycle although the pattern
    // repeats after a single stripe.
    FStepsPerCycle = Integer(dA);
  }
  Cardinal GetCycleSize() const override { return FStripeSize; }
  TRAIDType RAIDType() const override { return rtRAID0; }
  bool NextBlock(Cardinal dA, Cardinal dB, Cardinal F) override {
    if (dA != FdA || dB != FdB || F != FNextSector) return false;
    Accept(F);
    return true;
  }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = (dB == 1 && dA >= 2 && dA <= MAX_DISK_IN_RAID) ? dA : 0;
    return N != 0;
  }
};

// ---- RAID 5 with rotating data (dynamic) -----------------------------------------------------------------

class TRAID5DynCycle : public TRAIDCycle {
public:
  using TRAIDCycle::TRAIDCycle;
  Cardinal GetCycleSize() const override { return FDrivesCount * FStripeSize; }
  // A cycle is one peak, the jump over the member's own parity, and then regular steps. With 4
  // drives there are 3 steps: peak, regular, regular, and the one at index 2 sets stPeak again.
  bool NextBlock(Cardinal dA, Cardinal dB, Cardinal F) override {
    bool ok;
    if (FStep == stPeak) {
      ok = dB == 2 && dA == FdA && F == FNextSector;
      FStep = stReg1;
    } else {
      // Index 1 follows the peak. A peak at sector P spans two stripes, so the next delta is due
      // at P + 2 * FStripeSize, while Accept moved FNextSector only to P + FStripeSize.
      const Cardinal e = FStepIndex == 1 ? FNextSector + FStripeSize : FNextSector;
      ok = dB == 1 && F == e && RegularA(dA);
      if (FStepIndex == FStepsPerCycle - 1) FStep = stPeak;
    }
    if (ok) Accept(F);
    return ok;
  }

protected:
  virtual bool RegularA(Cardinal dA) const = 0;
};

class TRAID5BKDYNCycle : public TRAID5DynCycle {
public:
  TRAID5BKDYNCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAID5DynCycle(dA, dB, S, F) {
    FDrivesCount = dA;
    FStepsPerCycle = Integer(FDrivesCount) - 1;
  }
  TRAIDType RAIDType() const override { return rtRAID5_bk_dynamic; }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = (dB == 2 && dA >= 3 && dA <= MAX_DISK_IN_RAID) ? dA : 0;
    return N != 0;
  }

protected:
  bool RegularA(Cardinal dA) const override { return dA == FdA; }
};

class TRAID5FWDYNCycle : public TRAID5DynCycle {
public:
  TRAID5FWDYNCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAID5DynCycle(dA, dB, S, F) {
    // Solves dA = 3N - 4: a peak of 8/2 gives 4 drives, whose regular steps must then have dA = 2.
    FDrivesCount = (dA + 4) / 3;
    FStepsPerCycle = Integer(FDrivesCount) - 1;
  }
  TRAIDType RAIDType() const override { return rtRAID5_fw_dynamic; }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = 0;
    if (dB != 2 || (dA + 4) % 3 != 0 || (dA + 4) / 3 > MAX_DISK_IN_RAID) return false;
    N = (dA + 4) / 3;
    return true;
  }

protected:
  bool RegularA(Cardinal dA) const override { return dA + 2 == FDrivesCount; }
};

// ---- RAID 5 with fixed data order: the member's disk number shows in its pattern ------------------------

class TRAID_WithDiskIndex_Cycle : public TRAIDCycle {
public:
  using TRAIDCycle::TRAIDCycle;
  bool NextBlock(Cardinal dA, Cardinal dB, Cardinal F) override;
  virtual bool CalcDiskIndex(Integer A) = 0;

  // Set for a member at either end of the drive order: its steps show no point, so its disk number
  // stays undetermined.
  bool FSomeSide = false;
  // For other members a cycle is one peak, FReg1Cnt regular steps, one point and FReg2Cnt regular
  // steps, together FStepsPerCycle.
  Integer FRegIndex = 0, FMaxReg = 0, FReg1Cnt = 0, FReg2Cnt = 0;
  Cardinal FRegA = 0, FPointA = 0, FPeakDeltaSectors = 0;

protected:
  void Init(Cardinal N, bool SomeSide, Integer Steps, Integer MaxReg, Cardinal RegA, Cardinal PointA, Cardinal Peak) {
    FDrivesCount = N;
    FSomeSide = SomeSide;
    FStepsPerCycle = Steps;
    FMaxReg = MaxReg;
    FRegA = RegA;
    FPointA = PointA;
    FPeakDeltaSectors = Peak;
  }
};

bool TRAID_WithDiskIndex_Cycle::NextBlock(Cardinal dA, Cardinal dB, Cardinal F) {
  const Cardinal e = FStepIndex == 1 ? FNextSector + FPeakDeltaSectors : FNextSector;
  bool ok = false;
  if (FSomeSide) {
    if (FStep == stPeak) {
      ok = dB == FdB && dA == FdA && F == FNextSector;
      FStep = stReg1;
    } else {
      ok = dB == 1 && dA == FRegA && F == e;
      if (FStepIndex == FStepsPerCycle - 1) FStep = stPeak;
    }
  } else {
    switch (FStep) {
      case stPeak:
        ok = dB == FdB && dA == FdA && F == FNextSector;
        FRegIndex = 0;
        FStep = FReg1Cnt > 0 ? stReg1 : stPoint;
        break;
      case stReg1:
        // Until the first point arrives the counts are unknown, so regular steps are counted, up
        // to FMaxReg, and the point turns the count into a disk number. Later cycles must repeat
        // the same counts.
        if (FDiskIndex < 0) {
          if (dB != 1 || F != e) return false;
          if (dA == FRegA) {
            ok = FRegIndex + 1 <= FMaxReg;
            ++FRegIndex;
          } else if (dA == FPointA) {
            ok = CalcDiskIndex(FRegIndex);
            FRegIndex = 0;
            FStep = FReg2Cnt > 0 ? stReg2 : stPeak;
          }
        } else {
          ok = dB == 1 && dA == FRegA && F == e;
          ++FRegIndex;
          if (FRegIndex > FReg1Cnt) ok = false;
          else if (FRegIndex == FReg1Cnt) FStep = stPoint;
        }
        break;
      case stPoint:
        ok = dB == 1 && dA == FPointA && F == e;
        FRegIndex = 0;
        FStep = FReg2Cnt > 0 ? stReg2 : stPeak;
        break;
      case stReg2:
        // The point always lies between the peak and this run, so no parity gap has to be added.
        ok = dB == 1 && dA == FRegA && F == FNextSector && FRegIndex < FReg2Cnt;
        ++FRegIndex;
        if (FRegIndex >= FReg2Cnt) FStep = stPeak;
        break;
    }
  }
  if (ok) Accept(F);
  return ok;
}

class TRAID5BKCycle : public TRAID_WithDiskIndex_Cycle {
public:
  TRAID5BKCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAID_WithDiskIndex_Cycle(dA, dB, S, F) {
    // The peak is 2n - 3 for an inner member and 2n - 2 at an end, so 7/2 and 8/2 both give 5
    // drives.
    const Cardinal n = dA % 2 ? (dA + 3) / 2 : (dA + 2) / 2;
    Init(n, dA % 2 == 0, Integer(n) - 1, Integer(n) - 3, n - 1, n, S);
  }
  Cardinal GetCycleSize() const override { return FDrivesCount * FStripeSize; }
  TRAIDType RAIDType() const override { return rtRAID5_bk; }
  bool CalcDiskIndex(Integer A) override {
    // With 5 drives and A = 1 this is disk 2, and 5 - 1 - 3 = 1 regular step remains after the
    // point.
    FDiskIndex = A + 1;
    FReg1Cnt = A;
    FReg2Cnt = Integer(FDrivesCount) - A - 3;
    return true;
  }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = 0;
    if (dB != 2) return false;
    const Cardinal n = dA % 2 ? (dA + 3) / 2 : (dA + 2) / 2;
    if (n < 3 || n > MAX_DISK_IN_RAID) return false;
    N = n;
    return true;
  }
};

class TRAID5FWCycle : public TRAID_WithDiskIndex_Cycle {
public:
  TRAID5FWCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAID_WithDiskIndex_Cycle(dA, dB, S, F) {
    // Parity moves the other way, so an inner peak is 2n - 1 (9/2 gives 5 drives) and the point is
    // n - 2.
    const Cardinal n = dA % 2 ? (dA + 1) / 2 : (dA + 2) / 2;
    Init(n, dA % 2 == 0, Integer(n) - 1, Integer(n) - 3, n - 1, n - 2, S);
  }
  Cardinal GetCycleSize() const override { return FDrivesCount * FStripeSize; }
  TRAIDType RAIDType() const override { return rtRAID5_fw; }
  bool CalcDiskIndex(Integer A) override {
    FDiskIndex = Integer(FDrivesCount) - A - 2;
    FReg1Cnt = A;
    FReg2Cnt = Integer(FDrivesCount) - A - 3;
    return true;
  }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = 0;
    if (dB != 2) return false;
    const Cardinal n = dA % 2 ? (dA + 1) / 2 : (dA + 2) / 2;
    if (n < 3 || n > MAX_DISK_IN_RAID) return false;
    N = n;
    return true;
  }
};

class TRAID5HPCycle : public TRAID_WithDiskIndex_Cycle {
public:
  TRAID5HPCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) : TRAID_WithDiskIndex_Cycle(dA, dB, S, F) {
    FParityLength = dB - 1;
    const Cardinal d = FParityLength;
    // Parity stays on a member for d stripes. A peak of 8/3 means d = 2 and n = 9 / 3 + 1 = 4,
    // with 3 * 2 = 6 steps in a cycle.
    const Cardinal n = dA % dB ? (dA + 1) / dB + 1 : dA / dB + 1;
    Init(n, dA % dB == 0, Integer((n - 1) * d), Integer((n - 2) * d) - 1, n - 1, n, d * S);
  }
  Cardinal GetCycleSize() const override { return FDrivesCount * FParityLength * FStripeSize; }
  TRAIDType RAIDType() const override { return rtRAID5_HP; }
  Cardinal ParityLength() const override { return FParityLength; }
  bool CalcDiskIndex(Integer A) override {
    const Integer d = Integer(FParityLength);
    FDiskIndex = (A + 1) / d;
    FReg1Cnt = A;
    FReg2Cnt = d * (Integer(FDrivesCount) - 1) - A - 2;
    // The point can only come at the end of a parity run: with d = 2, A = 3 is disk 2, but A = 2
    // is refused.
    return (A + 1) % d == 0;
  }
  static bool IsYours(Cardinal dA, Cardinal dB, Cardinal& N) {
    N = 0;
    // A dB of 2 would be a parity run of one stripe, the pattern TRAID5BKCycle already covers.
    if (dB < 3) return false;
    const Cardinal q = dA + dB;
    Cardinal n;
    if (q % dB == 0) n = q / dB;
    else if ((q + 1) % dB == 0) n = (q + 1) / dB;
    else return false;
    if (n < 3 || n > MAX_DISK_IN_RAID) return false;
    N = n;
    return true;
  }

  Cardinal FParityLength = 1;
};

// A constructor has no address, so this gives the class records a plain function to point at.
template <class T>
TRAIDCycle* MakeCycle(Cardinal dA, Cardinal dB, Cardinal S, Cardinal F) {
  return new T(dA, dB, S, F);
}

const TRAIDCycleClassInfo kRAID0 = {rtRAID0, &TRAID0Cycle::IsYours, &MakeCycle<TRAID0Cycle>};
const TRAIDCycleClassInfo kRAID5BK = {rtRAID5_bk, &TRAID5BKCycle::IsYours, &MakeCycle<TRAID5BKCycle>};
const TRAIDCycleClassInfo kRAID5FW = {rtRAID5_fw, &TRAID5FWCycle::IsYours, &MakeCycle<TRAID5FWCycle>};
const TRAIDCycleClassInfo kRAID5BKDYN = {rtRAID5_bk_dynamic, &TRAID5BKDYNCycle::IsYours,
                                         &MakeCycle<TRAID5BKDYNCycle>};
const TRAIDCycleClassInfo kRAID5FWDYN = {rtRAID5_fw_dynamic, &TRAID5FWDYNCycle::IsYours,
                                         &MakeCycle<TRAID5FWDYNCycle>};
const TRAIDCycleClassInfo kRAID5HP = {rtRAID5_HP, &TRAID5HPCycle::IsYours, &MakeCycle<TRAID5HPCycle>};

}  // namespace

const std::vector<TRAIDCycleClass>& RAIDCycleClasses() {
  static const std::vector<TRAIDCycleClass> classes = {&kRAID0,      &kRAID5BK,    &kRAID5FW,
                                                       &kRAID5BKDYN, &kRAID5FWDYN, &kRAID5HP};
  return classes;
}

// Returns null for a type that no record carries.
TRAIDCycleClass RAIDCycleClassOf(TRAIDType Type) {
  for (TRAIDCycleClass c : RAIDCycleClasses())
    if (c->Type == Type) return c;
  return nullptr;
}

}  // namespace kw
