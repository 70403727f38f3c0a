#include "net/HugeNumbers.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kw::net {

const uint32_t FirstPrimes[200] = {
    3,    5,    7,    11,   13,   17,   19,   23,   29,   31,   37,   41,   43,   47,   53,   59,   61,   67,
    71,   73,   79,   83,   89,   97,   101,  103,  107,  109,  113,  127,  131,  137,  139,  149,  151,  157,
    163,  167,  173,  179,  181,  191,  193,  197,  199,  211,  223,  227,  229,  233,  239,  241,  251,  257,
    263,  269,  271,  277,  281,  283,  293,  307,  311,  313,  317,  331,  337,  347,  349,  353,  359,  367,
    373,  379,  383,  389,  397,  401,  409,  419,  421,  431,  433,  439,  443,  449,  457,  461,  463,  467,
    479,  487,  491,  499,  503,  509,  521,  523,  541,  547,  557,  563,  569,  571,  577,  587,  593,  599,
    601,  607,  613,  617,  619,  631,  641,  643,  647,  653,  659,  661,  673,  677,  683,  691,  701,  709,
    719,  727,  733,  739,  743,  751,  757,  761,  769,  773,  787,  797,  809,  811,  821,  823,  827,  829,
    839,  853,  857,  859,  863,  877,  881,  883,  887,  907,  911,  919,  929,  937,  941,  947,  953,  967,
    971,  977,  983,  991,  997,  1009, 1013, 1019, 1021, 1031, 1033, 1039, 1049, 1051, 1061, 1063, 1069, 1087,
    1091, 1093, 1097, 1103, 1109, 1117, 1123, 1129, 1151, 1153, 1163, 1171, 1181, 1187, 1193, 1201, 1213, 1217,
    1223, 1229};

const TKeyCheck Check = {0x4B, 0x65, 0x73, 0x74, 0x72, 0x65, 0x6C, 0x77,
                         0x79, 0x6E, 0x20, 0x6B, 0x65, 0x79, 0x73, 0x21, 0x00};

namespace {

constexpr uint32_t kSievePrimes = 100;

void Trim(THugeNumber& a) {
  while (a.size() > 1 && a.back() == 0) a.pop_back();
}

bool IsZero(const THugeNumber& a) {
  return std::all_of(a.begin(), a.end(), [](uint32_t w) { return w == 0; });
}

uint32_t BitLength(const THugeNumber& a) {
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != 0) return static_cast<uint32_t>(i * 32 + 32 - __builtin_clz(a[i]));
  return 0;
}

bool TestBit(const THugeNumber& a, uint32_t bit) {
  const size_t word = bit / 32;
  return word < a.size() && ((a[word] >> (bit % 32)) & 1u) != 0;
}

THugeNumber PowerOfTwo(uint32_t bit) {
  THugeNumber r(bit / 32 + 1, 0);
  r.back() = 1u << (bit % 32);
  return r;
}

void ShiftLeftBits(THugeNumber& a, uint32_t bits) {
  const uint32_t words = bits / 32, rest = bits % 32;
  a.insert(a.begin(), words, 0);
  if (rest == 0) return;
  a.push_back(0);
  for (size_t i = a.size(); i-- > words + 1;) a[i] = (a[i] << rest) | (a[i - 1] >> (32 - rest));
  a[words] <<= rest;
}

// Keeps the low `bits` bits.
void KeepLowBits(THugeNumber& a, uint32_t bits) {
  const size_t words = bits / 32, rest = bits % 32;
  if (a.size() > words + (rest ? 1 : 0)) a.resize(words + (rest ? 1 : 0));
  if (rest && a.size() == words + 1) a[words] &= (1u << rest) - 1;
  if (a.empty()) a.push_back(0);
}

// Drops the low `bits` bits; fewer words than bits / 32 leave 0.
void ShiftRightBits(THugeNumber& a, uint32_t bits) {
  const size_t words = bits / 32, rest = bits % 32;
  if (a.size() < words) {
    a.assign(1, 0);
    return;
  }
  a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(words));
  if (a.empty()) a.push_back(0);
  if (rest == 0) return;
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = (a[i] >> rest) | (i + 1 < a.size() ? a[i + 1] << (32 - rest) : 0);
}

uint32_t SmallRemainder(const THugeNumber& a, uint32_t p) {
  uint64_t r = 0;
  for (size_t i = a.size(); i-- > 0;) r = ((r << 32) | a[i]) % p;
  return static_cast<uint32_t>(r);
}

// Candidates, bases and key pairs are new for every connection: draw from the kernel's generator rather
// than a clock-seeded one.
uint32_t RandomWord() {
  thread_local uint32_t pool[64];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(pool);
    while (got < sizeof(pool)) {
      const ssize_t n = getrandom(bytes + got, sizeof(pool) - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        throw std::runtime_error("No random bytes from the kernel");
      }
    }
    left = 64;
  }
  return pool[--left];
}

THugeNumber FromBytes(const uint8_t* bytes, uint32_t length) {
  THugeNumber a((length + 3) / 4, 0);
  for (uint32_t i = 0; i < length; ++i) a[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return a;
}

// Remainder and, when wanted, quotient of binary long division; b is not zero.
void LongDivide(const THugeNumber& a, const THugeNumber& b, THugeNumber* quotient, THugeNumber& remainder) {
  remainder.assign(1, 0);
  if (quotient) quotient->assign(a.size(), 0);
  for (uint32_t bit = BitLength(a); bit-- > 0;) {
    HugeShl1(TestBit(a, bit) ? 1 : 0, remainder);
    if (remainder.back() != 0) remainder.push_back(0);  // room for the next shift
    if (HugeCmp(remainder, b) >= 0) {
      HugeSub(remainder, b);
      if (quotient) (*quotient)[bit / 32] |= 1u << (bit % 32);
    }
  }
  Trim(remainder);
  if (quotient) Trim(*quotient);
}

}  // namespace

void HugeAdd(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) return;
  if (a.size() < b.size()) a.resize(b.size(), 0);
  uint8_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t bw = i < b.size() ? b[i] : 0;
    const uint32_t sum = a[i] + bw + carry;
    carry = (sum < a[i] || (carry && sum == a[i])) ? 1 : 0;
    a[i] = sum;
    if (i >= b.size() && !carry) break;
  }
  if (carry) a.push_back(1);
  Trim(a);
}

void HugeAdd_Asm(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) return;
  if (a.size() < b.size()) a.resize(b.size(), 0);
  uint64_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc += static_cast<uint64_t>(a[i]) + (i < b.size() ? b[i] : 0);
    a[i] = static_cast<uint32_t>(acc);
    acc >>= 32;
  }
  if (acc) a.push_back(1);
  Trim(a);
}

void HugeSub(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) return;
  if (a.size() < b.size()) a.resize(b.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t d = static_cast<int64_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    borrow = d < 0 ? 1 : 0;
    a[i] = static_cast<uint32_t>(d + (borrow << 32));
  }
}

void HugeMul(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) {
    a.assign(1, 0);
    return;
  }
  THugeNumber acc(a.size() + b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b.size(); ++j) {
      uint64_t carry = static_cast<uint64_t>(a[i]) * b[j];
      for (size_t k = i + j; carry != 0; ++k) {
        carry += acc[k];
        acc[k] = static_cast<uint32_t>(carry);
        carry >>= 32;
      }
    }
  Trim(acc);
  a.swap(acc);
}

void HugeMul_Asm(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) {
    a.assign(1, 0);
    return;
  }
  THugeNumber sum(a.size() + b.size(), 0);
  for (size_t j = 0; j < b.size(); ++j) {
    uint64_t carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + sum[i + j] + carry;
      sum[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    sum[j + a.size()] = static_cast<uint32_t>(carry);
  }
  Trim(sum);
  a.swap(sum);
}

int HugeCmp(const THugeNumber& a, const THugeNumber& b) {
  size_t la = a.size(), lb = b.size();
  while (la > 0 && a[la - 1] == 0) --la;
  while (lb > 0 && b[lb - 1] == 0) --lb;
  if (la != lb) return la < lb ? -1 : 1;
  for (size_t i = la; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void HugeDiv(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty() || IsZero(b)) return;
  if (HugeCmp(a, b) < 0) {
    a.assign(1, 0);
    return;
  }
  THugeNumber quotient, remainder;
  LongDivide(a, b, &quotient, remainder);
  a.swap(quotient);
}

void HugeMod(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty() || IsZero(b) || HugeCmp(a, b) < 0) return;
  THugeNumber remainder;
  LongDivide(a, b, nullptr, remainder);
  a.swap(remainder);
}

int HugeShr1(THugeNumber& a) {
  if (a.empty()) return 0;
  const int out = static_cast<int>(a[0] & 1u);
  for (size_t i = 0; i < a.size(); ++i) a[i] = (a[i] >> 1) | (i + 1 < a.size() ? a[i + 1] << 31 : 0);
  return out;
}

int HugeShl1(int Bit, THugeNumber& a) {
  uint32_t carry = Bit ? 1 : 0;
  for (uint32_t& w : a) {
    const uint32_t next = w >> 31;
    w = (w << 1) | carry;
    carry = next;
  }
  return static_cast<int>(carry);
}

void CopyArray(THugeNumber& a, const THugeNumber& b) { a = b; }

void HugeModPow(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& Modulus, THugeNumber& Result) {
  if (Base.empty() || Exp.empty() || Modulus.empty()) return;
  // x^0 is 1: without this the halving below would recurse for ever.
  if (IsZero(Exp)) {
    Result.assign(1, 1);
    HugeMod(Result, Modulus);
    return;
  }
  if (HugeCmp(Exp, THugeNumber{1}) == 0) {
    Result = Base;
    return;
  }
  THugeNumber half = Exp;
  const int bit = HugeShr1(half);
  THugeNumber t;
  HugeModPow(Base, half, Modulus, t);
  const THugeNumber square = t;
  HugeMul_Asm(t, square);
  if (bit) HugeMul_Asm(t, Base);
  HugeMod(t, Modulus);
  Result.swap(t);
}

void MontgomeryProduct(const THugeNumber& a, const THugeNumber& b, const THugeNumber& n, THugeNumber& Result,
                       uint32_t r, const THugeNumber& nDash) {
  THugeNumber t = a;
  HugeMul_Asm(t, b);
  THugeNumber u = t;
  HugeMul_Asm(u, nDash);
  KeepLowBits(u, r);
  HugeMul_Asm(u, n);
  HugeAdd_Asm(t, u);
  ShiftRightBits(t, r);
  if (HugeCmp(t, n) >= 0) HugeSub(t, n);
  Trim(t);
  Result.swap(t);
}

void HugeModPowMontgomery(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& n,
                          THugeNumber& Result) {
  if (Base.empty() || Exp.empty() || n.empty()) return;
  const uint32_t r = BitLength(n);
  const THugeNumber R = PowerOfTwo(r);

  THugeNumber rModN = R, rInverse;
  HugeMod(rModN, n);
  MultiplicativeInverse(rModN, n, rInverse);
  THugeNumber nDash = rInverse;
  ShiftLeftBits(nDash, r);
  HugeAdd_Asm(nDash, THugeNumber{1});
  HugeDiv(nDash, n);

  THugeNumber baseForm = Base;
  ShiftLeftBits(baseForm, r);
  HugeMod(baseForm, n);
  THugeNumber acc = R;
  HugeSub(acc, n);
  Trim(acc);

  for (uint32_t bit = r; bit-- > 0;) {
    MontgomeryProduct(acc, acc, n, acc, r, nDash);
    if (TestBit(Exp, bit)) MontgomeryProduct(acc, baseForm, n, acc, r, nDash);
  }
  MontgomeryProduct(acc, THugeNumber{1}, n, Result, r, nDash);
}

bool HugeIsPrime(const THugeNumber& n) {
  if (n.empty() || (n[0] & 1u) == 0 || HugeCmp(n, THugeNumber{3}) < 0) return false;
  // The base range 3 <= a < 3 is empty.
  if (HugeCmp(n, THugeNumber{3}) == 0) return true;
  THugeNumber number = n;
  Trim(number);

  THugeNumber nMinus1 = number;
  HugeSub(nMinus1, THugeNumber{1});
  Trim(nMinus1);
  THugeNumber m = nMinus1;
  uint32_t s = 0;
  while ((m[0] & 1u) == 0) {
    HugeShr1(m);
    ++s;
  }
  Trim(m);

  THugeNumber a(number.size(), 0);
  do {
    bool smaller = false;
    for (size_t i = number.size(); i-- > 0;) {
      if (smaller) {
        a[i] = RandomWord();
      } else {
        a[i] = number[i] == 0 ? 0 : RandomWord() % number[i];
        smaller = a[i] < number[i];
      }
    }
  } while (HugeCmp(a, THugeNumber{3}) < 0);

  THugeNumber y;
  HugeModPowMontgomery(a, nMinus1, number, y);
  if (HugeCmp(y, THugeNumber{1}) != 0) return false;

  HugeModPowMontgomery(a, m, number, y);
  if (HugeCmp(y, THugeNumber{1}) == 0) return true;
  for (uint32_t i = 0; i < s; ++i) {
    if (HugeCmp(y, nMinus1) == 0) return true;
    const THugeNumber square = y;
    HugeMul_Asm(y, square);
    HugeMod(y, number);
  }
  return false;
}

bool ProcessSieve(const THugeNumber& n, TSimplePrimes& Primes) {
  bool composite = false;
  for (TSimplePrime& entry : Primes) {
    if (entry.Tracking) {
      if (--entry.Countdown == 0) {
        composite = true;
        entry.Countdown = entry.Prime;
      }
    } else if (!composite) {
      if (n.empty() || SmallRemainder(n, entry.Prime) == 0) {
        composite = true;
        entry.Countdown = entry.Prime;
        entry.Tracking = true;
      }
    }
  }
  return composite;
}

void GeneratePrimeNumber(uint32_t Bits, THugeNumber& p) {
  if (Bits < 3) Bits = 3;  // a top bit, a bottom bit and one random bit at least
  for (;;) {
    TSimplePrimes sieve(kSievePrimes);
    for (uint32_t i = 0; i < kSievePrimes; ++i) sieve[i].Prime = FirstPrimes[i];

    THugeNumber candidate((Bits + 31) / 32, 0);
    HugeShl1(1, candidate);
    for (uint32_t i = 0; i + 2 < Bits; ++i) HugeShl1(static_cast<int>(RandomWord() & 1u), candidate);
    HugeShl1(1, candidate);

    // Stepping by 2 could carry past the top bit; such a run starts again so the prime keeps its length.
    while (BitLength(candidate) == Bits) {
      HugeAdd(candidate, THugeNumber{2});
      if (BitLength(candidate) != Bits || ProcessSieve(candidate, sieve)) continue;
      int round = 0;
      while (round < 6 && HugeIsPrime(candidate)) ++round;
      if (round == 6) {
        p.swap(candidate);
        return;
      }
    }
  }
}

void GCD(const THugeNumber& a, const THugeNumber& b, THugeNumber& g) {
  if (a.empty() || b.empty()) return;
  THugeNumber x = a, y = b;
  while (!IsZero(y)) {
    THugeNumber t = x;
    HugeMod(t, y);
    x.swap(y);
    y.swap(t);
  }
  Trim(x);
  g.swap(x);
}

void SignedMul(TSignedHugeNumber& a, const TSignedHugeNumber& b) {
  HugeMul_Asm(a.Value, b.Value);
  a.Sign = a.Sign == b.Sign ? 1 : 0;
}

void SignedDiv(TSignedHugeNumber& a, const TSignedHugeNumber& b) {
  HugeDiv(a.Value, b.Value);
  a.Sign = a.Sign == b.Sign ? 1 : 0;
}

void SignedAdd(TSignedHugeNumber& a, const TSignedHugeNumber& b) {
  if (a.Sign == b.Sign) {
    HugeAdd_Asm(a.Value, b.Value);
  } else if (HugeCmp(a.Value, b.Value) >= 0) {
    HugeSub(a.Value, b.Value);
    Trim(a.Value);
  } else {
    THugeNumber larger = b.Value;
    HugeSub(larger, a.Value);
    Trim(larger);
    a.Value.swap(larger);
    a.Sign = b.Sign;
  }
}

void MultiplicativeInverse(const THugeNumber& a, const THugeNumber& m, THugeNumber& x) {
  if (a.empty() || m.empty()) return;
  struct Triple {
    TSignedHugeNumber v[3];
  };
  Triple u{{{1, {1}}, {1, {0}}, {1, m}}};
  Triple v{{{1, {0}}, {1, {1}}, {1, a}}};
  while (!IsZero(v.v[2].Value)) {
    TSignedHugeNumber q = u.v[2];
    SignedDiv(q, v.v[2]);
    q.Sign ^= 1;  // t := u + (-q) * v
    Triple t = u;
    for (int i = 0; i < 3; ++i) {
      TSignedHugeNumber product = v.v[i];
      SignedMul(product, q);
      SignedAdd(t.v[i], product);
    }
    u = std::move(v);
    v = std::move(t);
  }
  if (u.v[1].Sign == 1 || IsZero(u.v[1].Value)) {
    x = u.v[1].Value;
  } else {
    x = m;
    HugeSub(x, u.v[1].Value);
  }
  Trim(x);
}

void InternalRSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys) {
  Keys.NumberOfBits = NumberOfBits;
  GeneratePrimeNumber(static_cast<uint32_t>(NumberOfBits), Keys.Prime1);
  GeneratePrimeNumber(static_cast<uint32_t>(NumberOfBits), Keys.Prime2);

  Keys.Modulus = Keys.Prime1;
  HugeMul(Keys.Modulus, Keys.Prime2);
  THugeNumber phi = Keys.Modulus, pPlusQ = Keys.Prime1;
  HugeAdd(pPlusQ, Keys.Prime2);
  HugeSub(phi, pPlusQ);
  HugeAdd(phi, THugeNumber{1});

  THugeNumber h = phi, quarter = phi;
  HugeShr1(h);
  Trim(h);
  HugeShr1(quarter);
  HugeShr1(quarter);
  Trim(quarter);
  THugeNumber e = quarter;
  const uint32_t halvings = BitLength(h);
  THugeNumber term = quarter;
  for (uint32_t c = 0; c < halvings; ++c) {
    if (c & 1u) HugeAdd(e, term);
    HugeShr1(term);
  }
  e[0] |= 1u;

  THugeNumber g;
  for (;;) {
    GCD(e, phi, g);
    if (HugeCmp(g, THugeNumber{1}) == 0) break;
    HugeAdd(e, THugeNumber{2});
  }
  Keys.PublicExponent = e;
  MultiplicativeInverse(e, phi, Keys.PrivateExponent);
}

bool RSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys) {
  for (;;) {
    InternalRSAGenerateKeys(NumberOfBits, Keys);
    uint8_t block[17];
    std::memcpy(block, Check, sizeof(block));
    std::vector<uint8_t> e(Keys.PublicExponent.size() * 4), d(Keys.PrivateExponent.size() * 4),
        n(Keys.Modulus.size() * 4);
    HugeWriteToBuffer(Keys.PublicExponent, e.data(), static_cast<int32_t>(e.size()));
    HugeWriteToBuffer(Keys.PrivateExponent, d.data(), static_cast<int32_t>(d.size()));
    HugeWriteToBuffer(Keys.Modulus, n.data(), static_cast<int32_t>(n.size()));
    RSAEncrypt65(block, e.data(), static_cast<uint32_t>(e.size()), static_cast<uint32_t>(n.size()), n.data());
    RSADecrypt65(block, d.data(), static_cast<uint32_t>(d.size()), static_cast<uint32_t>(n.size()), n.data());
    if (std::memcmp(block, Check, 16) == 0) return true;
  }
}

void RSAEncrypt65(uint8_t* Block, const uint8_t* PublicKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus) {
  const THugeNumber message = FromBytes(Block, 16);
  THugeNumber c;
  HugeModPow(message, FromBytes(PublicKey, KeyLen), FromBytes(Modulus, ModulusLen), c);
  HugeWriteToBuffer(c, Block, 17);
}

void RSADecrypt65(uint8_t* Block, const uint8_t* PrivatKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus) {
  const THugeNumber cipher = FromBytes(Block, 17);
  THugeNumber m;
  HugeModPow(cipher, FromBytes(PrivatKey, KeyLen), FromBytes(Modulus, ModulusLen), m);
  HugeWriteToBuffer(m, Block, 16);
}

void HugeWriteToBuffer(const THugeNumber& a, uint8_t* Buffer, int32_t Size) {
  if (Size < 1) return;
  std::memset(Buffer, 0, static_cast<size_t>(Size));
  for (int32_t i = 0; i < Size && static_cast<size_t>(i / 4) < a.size(); ++i)
    Buffer[i] = static_cast<uint8_t>(a[static_cast<size_t>(i / 4)] >> (8 * (i % 4)));
}

}  // namespace kw::net
