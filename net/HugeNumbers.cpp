#include "net/HugeNumbers.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "net/KWCrypto.h"

namespace kw::net {

namespace {

struct TBNFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct TCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using TBN = std::unique_ptr<BIGNUM, TBNFree>;
using TCtx = std::unique_ptr<BN_CTX, TCtxFree>;

// Allocation failures of OpenSSL end the operation like any other lack of memory.
BIGNUM* Checked(BIGNUM* n) {
  if (!n) throw std::bad_alloc();
  return n;
}
void Check(int ok) {
  if (ok != 1) throw std::runtime_error("OpenSSL big-number operation failed");
}

TBN NewBN() { return TBN(Checked(BN_new())); }

// Random numbers (primes, primality bases) come from the link's own library context.
TCtx NewCtx() {
  TCtx c(BN_CTX_secure_new_ex(LinkLibraryContext()));
  if (!c) throw std::bad_alloc();
  return c;
}

TBN FromBytes(const uint8_t* Bytes, size_t Length) {
  return TBN(Checked(BN_lebin2bn(Bytes, int(Length), nullptr)));
}

TBN ToBN(const THugeNumber& a) {
  std::vector<uint8_t> bytes(a.size() * 4);
  HugeWriteToBuffer(a, bytes.data(), int32_t(bytes.size()));
  TBN n = FromBytes(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return n;
}

// At least MinWords words, trimmed to the last non-zero one beyond that.
THugeNumber FromBN(const BIGNUM* n, size_t MinWords = 1) {
  const size_t words = std::max<size_t>(MinWords, (size_t(BN_num_bytes(n)) + 3) / 4);
  std::vector<uint8_t> bytes(words * 4);
  Check(BN_bn2lebinpad(n, bytes.data(), int(bytes.size())) > 0 ? 1 : 0);
  THugeNumber a(words, 0);
  for (size_t i = 0; i < bytes.size(); ++i) a[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return a;
}

bool IsZero(const THugeNumber& a) {
  return std::all_of(a.begin(), a.end(), [](uint32_t w) { return w == 0; });
}

// The key's own round trip: a fixed 16-byte block.
constexpr uint8_t KeyCheck[16] = {0x4B, 0x65, 0x73, 0x74, 0x72, 0x65, 0x6C, 0x77,
                                  0x79, 0x6E, 0x20, 0x6B, 0x65, 0x79, 0x73, 0x21};

// Block := Block^Exp mod Modulus, InLen bytes in, the low OutLen bytes out (little-endian). A modulus of
// zero (only a broken or hostile peer sends one) gives zeros.
void ModPowBlock(uint8_t* Block, size_t InLen, size_t OutLen, const uint8_t* Exp, uint32_t ExpLen,
                 const uint8_t* Modulus, uint32_t ModulusLen) {
  TCtx ctx = NewCtx();
  const TBN m = FromBytes(Block, InLen), e = FromBytes(Exp, ExpLen), n = FromBytes(Modulus, ModulusLen);
  TBN r = NewBN();
  if (!BN_is_zero(n.get())) {
    // The private exponent's bits stay out of the timing; OpenSSL's constant-time path needs an odd modulus.
    if (BN_is_odd(n.get())) BN_set_flags(e.get(), BN_FLG_CONSTTIME);
    Check(BN_mod_exp(r.get(), m.get(), e.get(), n.get(), ctx.get()));
  }
  std::vector<uint8_t> out(std::max<size_t>(OutLen, size_t(BN_num_bytes(r.get()))));
  Check(BN_bn2lebinpad(r.get(), out.data(), int(out.size())) > 0 ? 1 : 0);
  std::memcpy(Block, out.data(), OutLen);
  OPENSSL_cleanse(out.data(), out.size());
}

}  // namespace

void HugeAdd(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) return;
  TBN x = ToBN(a);
  Check(BN_add(x.get(), x.get(), ToBN(b).get()));
  a = FromBN(x.get());
}

void HugeSub(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) return;
  TBN x = ToBN(a);
  Check(BN_sub(x.get(), x.get(), ToBN(b).get()));
  if (BN_is_negative(x.get())) throw std::invalid_argument("HugeSub: a < b");
  a = FromBN(x.get(), a.size());
}

void HugeMul(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty()) {
    a.assign(1, 0);
    return;
  }
  TCtx ctx = NewCtx();
  TBN x = ToBN(a);
  Check(BN_mul(x.get(), x.get(), ToBN(b).get(), ctx.get()));
  a = FromBN(x.get());
}

int HugeCmp(const THugeNumber& a, const THugeNumber& b) { return BN_ucmp(ToBN(a).get(), ToBN(b).get()); }

void HugeDiv(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty() || IsZero(b)) return;
  TCtx ctx = NewCtx();
  TBN q = NewBN();
  Check(BN_div(q.get(), nullptr, ToBN(a).get(), ToBN(b).get(), ctx.get()));
  a = FromBN(q.get());
}

void HugeMod(THugeNumber& a, const THugeNumber& b) {
  if (a.empty() || b.empty() || IsZero(b)) return;
  TCtx ctx = NewCtx();
  TBN r = NewBN();
  Check(BN_mod(r.get(), ToBN(a).get(), ToBN(b).get(), ctx.get()));
  a = FromBN(r.get());
}

void HugeModPow(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& Modulus, THugeNumber& Result) {
  if (Base.empty() || Exp.empty() || Modulus.empty() || IsZero(Modulus)) return;
  TCtx ctx = NewCtx();
  TBN r = NewBN();
  Check(BN_mod_exp(r.get(), ToBN(Base).get(), ToBN(Exp).get(), ToBN(Modulus).get(), ctx.get()));
  Result = FromBN(r.get());
}

bool HugeIsPrime(const THugeNumber& n) {
  if (n.empty() || (n[0] & 1u) == 0) return false;
  TCtx ctx = NewCtx();
  const TBN x = ToBN(n);
  if (BN_is_one(x.get())) return false;
  const int r = BN_check_prime(x.get(), ctx.get(), nullptr);
  Check(r >= 0 ? 1 : 0);
  return r == 1;
}

void GeneratePrimeNumber(uint32_t Bits, THugeNumber& p) {
  Bits = std::max<uint32_t>(Bits, 3);
  TCtx ctx = NewCtx();
  TBN x = NewBN();
  Check(BN_generate_prime_ex2(x.get(), int(Bits), 0, nullptr, nullptr, nullptr, ctx.get()));
  p = FromBN(x.get());
}

void GCD(const THugeNumber& a, const THugeNumber& b, THugeNumber& g) {
  if (a.empty() || b.empty()) return;
  TCtx ctx = NewCtx();
  TBN r = NewBN();
  Check(BN_gcd(r.get(), ToBN(a).get(), ToBN(b).get(), ctx.get()));
  g = FromBN(r.get());
}

void MultiplicativeInverse(const THugeNumber& a, const THugeNumber& m, THugeNumber& x) {
  if (a.empty() || m.empty() || IsZero(m)) return;
  TCtx ctx = NewCtx();
  TBN r = NewBN();
  // No inverse (a and m share a factor) is an answer, not a failure.
  if (!BN_mod_inverse(r.get(), ToBN(a).get(), ToBN(m).get(), ctx.get())) return;
  x = FromBN(r.get());
}

bool RSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys) {
  try {
    TCtx ctx = NewCtx();
    for (;;) {
      TBN p = NewBN(), q = NewBN(), n = NewBN(), phi = NewBN(), p1 = NewBN(), q1 = NewBN(), e = NewBN(),
          d = NewBN(), g = NewBN(), term = NewBN();
      Check(BN_generate_prime_ex2(p.get(), NumberOfBits, 0, nullptr, nullptr, nullptr, ctx.get()));
      Check(BN_generate_prime_ex2(q.get(), NumberOfBits, 0, nullptr, nullptr, nullptr, ctx.get()));
      if (BN_cmp(p.get(), q.get()) == 0) continue;
      Check(BN_mul(n.get(), p.get(), q.get(), ctx.get()));
      Check(BN_sub(p1.get(), p.get(), BN_value_one()));
      Check(BN_sub(q1.get(), q.get(), BN_value_one()));
      Check(BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()));

      // The public exponent the server has always been given: a quarter of phi, plus that quarter halved
      // at every odd step of the halvings of phi/2, made odd, then the next one prime to phi.
      Check(BN_rshift(e.get(), phi.get(), 2));
      Check(BN_copy(term.get(), e.get()) ? 1 : 0);
      const int halvings = BN_num_bits(phi.get()) - 1;
      for (int c = 0; c < halvings; ++c) {
        if (c & 1) Check(BN_add(e.get(), e.get(), term.get()));
        Check(BN_rshift1(term.get(), term.get()));
      }
      Check(BN_set_bit(e.get(), 0));
      for (;;) {
        Check(BN_gcd(g.get(), e.get(), phi.get(), ctx.get()));
        if (BN_is_one(g.get())) break;
        Check(BN_add_word(e.get(), 2));
      }
      if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) continue;

      Keys.NumberOfBits = NumberOfBits;
      Keys.Prime1 = FromBN(p.get());
      Keys.Prime2 = FromBN(q.get());
      Keys.Modulus = FromBN(n.get());
      Keys.PublicExponent = FromBN(e.get());
      Keys.PrivateExponent = FromBN(d.get());

      std::vector<uint8_t> eb(Keys.PublicExponent.size() * 4), db(Keys.PrivateExponent.size() * 4),
          nb(Keys.Modulus.size() * 4);
      HugeWriteToBuffer(Keys.PublicExponent, eb.data(), int32_t(eb.size()));
      HugeWriteToBuffer(Keys.PrivateExponent, db.data(), int32_t(db.size()));
      HugeWriteToBuffer(Keys.Modulus, nb.data(), int32_t(nb.size()));
      uint8_t block[17] = {};
      std::memcpy(block, KeyCheck, 16);
      RSAEncrypt65(block, eb.data(), uint32_t(eb.size()), uint32_t(nb.size()), nb.data());
      RSADecrypt65(block, db.data(), uint32_t(db.size()), uint32_t(nb.size()), nb.data());
      OPENSSL_cleanse(db.data(), db.size());
      if (std::memcmp(block, KeyCheck, 16) == 0) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

void RSAEncrypt65(uint8_t* Block, const uint8_t* PublicKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus) {
  ModPowBlock(Block, 16, 17, PublicKey, KeyLen, Modulus, ModulusLen);
}

void RSADecrypt65(uint8_t* Block, const uint8_t* PrivatKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus) {
  ModPowBlock(Block, 17, 16, PrivatKey, KeyLen, Modulus, ModulusLen);
}

void HugeWriteToBuffer(const THugeNumber& a, uint8_t* Buffer, int32_t Size) {
  if (Size < 1) return;
  std::memset(Buffer, 0, size_t(Size));
  for (int32_t i = 0; i < Size && size_t(i / 4) < a.size(); ++i)
    Buffer[i] = uint8_t(a[size_t(i / 4)] >> (8 * (i % 4)));
}

}  // namespace kw::net
