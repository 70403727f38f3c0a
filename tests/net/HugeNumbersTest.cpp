/*
 * Checks arithmetic on numbers held as 32-bit words, least significant first, and the primes,
 * powers and RSA key pairs built on it. Small cases carry expected answers that can be worked out
 * by hand. Powers and keys are compared with OpenSSL, which gets its operands as little-endian
 * bytes through HugeWriteToBuffer, so those comparisons rest on that function too. One set of keys
 * also goes to a Python script as hex text, so that a mistake shared by encryption and decryption
 * cannot cancel itself out.
 */
#include "net/HugeNumbers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>

#include "common/Shell.h"

using namespace kw::net;

namespace {

// Goes from the last word to the first and pads each to eight digits, so inner zeros survive: {0,
// 1} gives 0x0000000100000000. Python reads the same text back in the key test.
std::string Hex(const THugeNumber& a) {
  std::ostringstream s;
  s << "0x";
  for (size_t i = a.size(); i-- > 0;) {
    char w[9];
    std::snprintf(w, sizeof w, "%08x", a[i]);
    s << w;
  }
  return s.str();
}

THugeNumber RandomNumber(std::mt19937& rng, size_t words) {
  THugeNumber a(words);
  for (auto& w : a) w = static_cast<uint32_t>(rng());
  // A zero top word would make the number shorter than asked for. The call to back() also means
  // words must be at least 1.
  if (a.back() == 0) a.back() = 1;
  return a;
}

}  // namespace

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The null third argument makes OpenSSL allocate the result, which the returned pointer then owns
// and frees.
BigNum FromLittleEndian(const uint8_t* bytes, int size) {
  return BigNum(BN_lebin2bn(bytes, size, nullptr), &BN_free);
}

BigNum FromHuge(const THugeNumber& a) {
  // The spare byte becomes a zero at the most significant end, which leaves the value alone and
  // keeps the buffer from being empty when the number has no words.
  std::vector<uint8_t> bytes(a.size() * 4 + 1);
  HugeWriteToBuffer(a, bytes.data(), static_cast<int32_t>(bytes.size()));
  return FromLittleEndian(bytes.data(), static_cast<int>(bytes.size()));
}

std::string Dec(const BIGNUM* a) {
  char* text = BN_bn2dec(a);
  std::string out = text ? text : "?";
  // The text comes from OpenSSL's allocator, so it must go back there, and only after it has been
  // copied.
  OPENSSL_free(text);
  return out;
}

}  // namespace

TEST(HugeNumbers, ArithmeticEdges) {
  THugeNumber a{0xFFFFFFFFu};
  HugeAdd(a, {1});
  EXPECT_EQ(a, (THugeNumber{0, 1}));

  a = {0, 1};
  HugeSub(a, {1});
  EXPECT_EQ(a, (THugeNumber{0xFFFFFFFFu, 0})) << "length kept";

  // Comparison goes by value, not by length: zero top words do not count and no words at all
  // equals zero. In the third case 2^32 + 1 beats 2^32 - 1 although its low word is smaller.
  EXPECT_EQ(HugeCmp({5, 0, 0}, {5}), 0);
  EXPECT_EQ(HugeCmp({}, {0}), 0);
  EXPECT_EQ(HugeCmp({1, 1}, {0xFFFFFFFFu}), 1);

  struct DivCase {
    THugeNumber a, b, div, mod;
  };
  for (const DivCase& c : std::vector<DivCase>{
           {{7}, {0}, {7}, {7}},                 // by zero: unchanged
           {{7}, {9}, {0}, {7}},                 // smaller dividend
           {{100}, {7}, {14}, {2}},
           {{0, 1}, {3}, {0x55555555u}, {1}},    // 2^32
           {{5, 7, 9}, {5, 7, 9}, {1}, {0}},
       }) {
    // Both operations overwrite their first operand, so each gets its own copy of the dividend.
    // The results are compared with HugeCmp because their number of words is not what is tested
    // here.
    THugeNumber q = c.a, r = c.a;
    HugeDiv(q, c.b);
    HugeMod(r, c.b);
    EXPECT_EQ(HugeCmp(q, c.div), 0) << Hex(c.a) << " div " << Hex(c.b) << " = " << Hex(q);
    EXPECT_EQ(HugeCmp(r, c.mod), 0) << Hex(c.a) << " mod " << Hex(c.b) << " = " << Hex(r);
  }

  THugeNumber empty, target{42};
  HugeAdd(target, empty);
  HugeDiv(target, empty);
  EXPECT_EQ(target, THugeNumber{42}) << "an empty operand leaves the target alone";
  HugeMul(target, empty);
  EXPECT_EQ(target, THugeNumber{0});

  // This is 2^63 + 2^31. Doubled it is 2^64 + 2^32, so both words overflow and a third one
  // appears; divided by 4 it is 2^62 + 2^30, back in two words.
  a = {0x80000000u, 0x80000000u};
  HugeMul(a, {2});
  EXPECT_EQ(a, (THugeNumber{0, 1, 1})) << "carries across words";
  HugeDiv(a, {4});
  EXPECT_EQ(a, (THugeNumber{0x40000000u, 0x40000000u}));
}

TEST(HugeNumbers, InverseAndGcd) {
  THugeNumber x;
  // 3 * 5 = 15 = 2 * 7 + 1, and below 10 * 12 = 120 = 7 * 17 + 1.
  MultiplicativeInverse({3}, {7}, x);
  EXPECT_EQ(x, THugeNumber{5});
  MultiplicativeInverse({10}, {17}, x);
  EXPECT_EQ(x, THugeNumber{12});
  // Inverses whose Bezout coefficient is negative, and one across a word boundary.
  MultiplicativeInverse({7}, {40}, x);
  // 7 * 23 = 161 = 4 * 40 + 1; in the next case 5 * 0xCCCCCCCD = 4 * 2^32 + 1.
  EXPECT_EQ(x, THugeNumber{23});
  MultiplicativeInverse({5}, {0, 1}, x);
  EXPECT_EQ(x, THugeNumber{0xCCCCCCCDu});
  // 6 and 9 share the factor 3, so no inverse exists; the 99 put in beforehand shows that the
  // output was not touched.
  x = {99};
  MultiplicativeInverse({6}, {9}, x);
  EXPECT_EQ(x, THugeNumber{99}) << "no inverse: left unchanged";

  THugeNumber g;
  GCD({48}, {180}, g);
  EXPECT_EQ(g, THugeNumber{12});
}

TEST(HugeNumbers, WriteToBuffer) {
  uint8_t buf[17];
  // The 0xAA filling proves that the nine bytes after the number are really written as zeros and
  // not merely left over.
  std::memset(buf, 0xAA, sizeof buf);
  HugeWriteToBuffer({0x04030201u, 0x08070605u}, buf, 17);
  const uint8_t want[17] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, 17), 0);

  std::memset(buf, 0xAA, sizeof buf);
  // A field shorter than the number takes its low bytes only.
  HugeWriteToBuffer({0x04030201u, 0x08070605u}, buf, 4);
  EXPECT_EQ(std::memcmp(buf, want, 4), 0);
  EXPECT_EQ(buf[4], 0xAA) << "nothing past the field";
  HugeWriteToBuffer({1}, buf, 0);
  EXPECT_EQ(buf[0], 1);
}

TEST(HugeNumbers, PrimalityRoundsAndTheSieve) {
  // 2 is expected to give false like the other even numbers, so a true answer stands for odd
  // primes only.
  for (uint32_t n : {1u, 2u, 4u, 10u, 1000u}) EXPECT_FALSE(HugeIsPrime({n})) << n;
  for (uint32_t n : {3u, 5u, 7u, 547u})
    for (int round = 0; round < 50; ++round) ASSERT_TRUE(HugeIsPrime({n})) << n << " round " << round;
  // A Carmichael number fools the Fermat step for bases coprime to it, not the strong step.
  int caught = 0;
  // 561 = 3 * 11 * 17. A single call may still be fooled by its base, so up to five wrong answers
  // in twenty are tolerated, whereas a prime must pass every time.
  for (int round = 0; round < 20; ++round) caught += HugeIsPrime({561}) ? 0 : 1;
  EXPECT_GE(caught, 15);

  // 2^61 - 1 is prime; 2^61 + 1 is divisible by 3.
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(HugeIsPrime({0xFFFFFFFFu, 0x1FFFFFFFu}));

  // Odd candidates 9, 11, ..., 35: composite exactly where 3, 5 or 7 divides.
  for (uint32_t c = 9; c <= 35; c += 2) {
    // These three divisors are enough because an odd composite without them is at least 11 * 11 =
    // 121. Starting at 9 keeps out 3, 5 and 7, which the rule would call composite.
    const bool want = c % 3 == 0 || c % 5 == 0 || c % 7 == 0;
    EXPECT_EQ(HugeIsPrime({c}), !want) << c;
  }

  for (int i = 0; i < 5; ++i) {
    THugeNumber p;
    GeneratePrimeNumber(65, p);
    ASSERT_EQ(p.size(), 3u);
    // Bit 64 is the lowest bit of the third word, so a value of exactly 1 there means exactly 65
    // bits.
    EXPECT_EQ(p[2], 1u);
    EXPECT_EQ(p[0] & 1u, 1u);
  }
}

// OpenSSL's own power as the reference, over numbers of one to five words.
TEST(HugeNumbers, PowerAgreesWithOpenSSL) {
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_NE(ctx, nullptr);
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    const size_t words = 1 + i % 5;
    THugeNumber n = RandomNumber(rng, words);
    n[0] |= 1u;
    if (HugeCmp(n, {3}) <= 0) continue;
    THugeNumber base = RandomNumber(rng, words), exp = RandomNumber(rng, words);
    // Base and exponent are brought below the modulus; an exponent that becomes zero is replaced
    // by 1, as zero has its own case at the end.
    HugeMod(base, n);
    HugeMod(exp, n);
    if (HugeCmp(exp, {0}) == 0) exp = {1};
    THugeNumber plain;
    HugeModPow(base, exp, n, plain);
    BigNum want(BN_new(), &BN_free);
    ASSERT_TRUE(want && BN_mod_exp(want.get(), FromHuge(base).get(), FromHuge(exp).get(), FromHuge(n).get(), ctx));
    ASSERT_EQ(BN_cmp(FromHuge(plain).get(), want.get()), 0) << Hex(base) << "^" << Hex(exp) << " mod " << Hex(n);
  }
  BN_CTX_free(ctx);
  // A zero exponent gives 1 instead of recursing for ever.
  THugeNumber one;
  HugeModPow({5}, {0}, {7}, one);
  EXPECT_EQ(one, THugeNumber{1});
}

TEST(HugeNumbers, KeyPairsRoundTripAndPythonAgrees) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "hugenumbers";
  std::filesystem::create_directories(dir);
  std::ofstream facts(dir / "keys.txt");
  for (int k = 0; k < 6; ++k) {
    TRSAKeys keys;
    ASSERT_TRUE(RSAGenerateKeys(65, keys));
    ASSERT_EQ(keys.NumberOfBits, 65);
    uint8_t e[20], d[20], n[20];
    HugeWriteToBuffer(keys.PublicExponent, e, 17);
    // A product of two 65-bit primes has at most 130 bits, so 17 bytes hold the modulus and the
    // exponents reduced by it.
    HugeWriteToBuffer(keys.PrivateExponent, d, 17);
    HugeWriteToBuffer(keys.Modulus, n, 17);

    std::mt19937 rng(k);
    for (int b = 0; b < 4; ++b) {
      uint8_t block[17], plain[16];
      // The first two blocks are the extremes, all zeros and all ones; the others are random.
      for (auto& byte : plain) byte = b == 0 ? 0 : b == 1 ? 0xFF : static_cast<uint8_t>(rng());
      std::memcpy(block, plain, 16);
      // The plaintext fills 16 bytes and is below 2^128, while two 65-bit primes multiply to more
      // than that, so each block is smaller than the modulus. The ciphertext may need the 17th
      // byte.
      block[16] = 0;
      RSAEncrypt65(block, e, 17, 17, n);
      std::ostringstream cipher;
      // The ciphertext must be taken down here, since decryption overwrites the same block. Bytes
      // go out from the top, one digit per half.
      for (int i = 16; i >= 0; --i) cipher << std::hex << (block[i] >> 4) << (block[i] & 15);
      RSADecrypt65(block, d, 17, 17, n);
      ASSERT_EQ(std::memcmp(block, plain, 16), 0) << "key " << k << " block " << b;
      std::ostringstream m;
      for (int i = 15; i >= 0; --i) m << std::hex << (plain[i] >> 4) << (plain[i] & 15);
      // The order of the fields must match the unpacking in the script: p, q, n, e, d, m, c.
      facts << Hex(keys.Prime1) << ' ' << Hex(keys.Prime2) << ' ' << Hex(keys.Modulus) << ' '
            << Hex(keys.PublicExponent) << ' ' << Hex(keys.PrivateExponent) << " 0x" << m.str() << " 0x"
            << cipher.str() << '\n';
    }
  }
  // Closing flushes the lines to disk before Python opens the file.
  facts.close();

  // Python's integers as the independent check: primes (Miller-Rabin with the bases that decide every
  // number below 2^81), the modulus, the exponents' inverse relation, and each ciphertext.
  std::ofstream(dir / "check.py") << R"(import sys
def prime(n):
    if n < 2: return False
    d, s = n - 1, 0
    while d % 2 == 0: d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41):
        x = pow(a, d, n)
        if x in (1, n - 1): continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1: break
        else: return False
    return True
bad = 0
for line in open(sys.argv[1]):
    p, q, n, e, d, m, c = (int(x, 16) for x in line.split())
    phi = (p - 1) * (q - 1)
    checks = [prime(p), prime(q), p.bit_length() == 65, q.bit_length() == 65, n == p * q,
              e * d % phi == 1, pow(m, e, n) == c]
    if not all(checks): print('bad', line.strip(), checks); bad += 1
print('ok' if bad == 0 else 'failed')
)";
  const auto r = kwtest::ShellRun("python3 " + (dir / "check.py").string() + " " + (dir / "keys.txt").string());
  EXPECT_EQ(r.Status, 0) << r.Output;
  // The script ends with status 0 even when a check fails, so the printed text decides; the status
  // catches a script that could not run through.
  EXPECT_EQ(r.Output, "ok\n");
}


// OpenSSL's big numbers as a second, independent reference over many fresh keys.
TEST(HugeNumbers, FreshKeyPairsAgreeWithOpenSSL) {
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_NE(ctx, nullptr);
  // The fixed seed repeats the plaintexts only; the keys are generated without it, which is why
  // each message names the primes.
  std::mt19937 rng(28);
  for (int k = 0; k < 200; ++k) {
    TRSAKeys keys;
    ASSERT_TRUE(RSAGenerateKeys(65, keys));
    const BigNum p = FromHuge(keys.Prime1), q = FromHuge(keys.Prime2), n = FromHuge(keys.Modulus);
    const BigNum e = FromHuge(keys.PublicExponent), d = FromHuge(keys.PrivateExponent);
    // The copies p1 and q1 are lowered by one in place, while p and q stay whole for the product.
    // t is scratch space, holding in turn p * q, e * d mod phi and the expected ciphertext.
    BigNum t(BN_new(), &BN_free), phi(BN_new(), &BN_free), p1(BN_dup(p.get()), &BN_free),
        q1(BN_dup(q.get()), &BN_free);
    ASSERT_TRUE(t && phi && p1 && q1);
    const std::string what = "key " + std::to_string(k) + " p=" + Dec(p.get()) + " q=" + Dec(q.get());

    EXPECT_EQ(BN_num_bits(p.get()), 65) << what;
    EXPECT_EQ(BN_num_bits(q.get()), 65) << what;
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1) << what;
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1) << what;
    ASSERT_TRUE(BN_mul(t.get(), p.get(), q.get(), ctx));
    EXPECT_EQ(BN_cmp(t.get(), n.get()), 0) << what << " n=" << Dec(n.get());

    ASSERT_TRUE(BN_sub_word(p1.get(), 1) && BN_sub_word(q1.get(), 1));
    ASSERT_TRUE(BN_mul(phi.get(), p1.get(), q1.get(), ctx));
    ASSERT_TRUE(BN_mod_mul(t.get(), e.get(), d.get(), phi.get(), ctx));
    EXPECT_TRUE(BN_is_one(t.get())) << what << " e*d mod phi=" << Dec(t.get());
    BigNum inverse(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx), &BN_free);
    ASSERT_TRUE(inverse) << what << ": e has no inverse mod phi";
    // Stricter than the product check above: d + phi would pass that one, but only the inverse
    // reduced below phi passes here.
    EXPECT_EQ(BN_cmp(inverse.get(), d.get()), 0) << what << " d=" << Dec(d.get());

    uint8_t eb[17], db[17], nb[17];
    HugeWriteToBuffer(keys.PublicExponent, eb, 17);
    HugeWriteToBuffer(keys.PrivateExponent, db, 17);
    HugeWriteToBuffer(keys.Modulus, nb, 17);
    for (int b = 0; b < 3; ++b) {
      uint8_t block[17], plain[16];
      for (auto& byte : plain) byte = static_cast<uint8_t>(rng());
      std::memcpy(block, plain, 16);
      block[16] = 0;
      const BigNum m = FromLittleEndian(plain, 16);
      ASSERT_TRUE(BN_mod_exp(t.get(), m.get(), e.get(), n.get(), ctx));
      RSAEncrypt65(block, eb, 17, 17, nb);
      // All 17 bytes are read, as the ciphertext can exceed 16. It is compared before decryption
      // puts the plaintext back into the block.
      const BigNum c = FromLittleEndian(block, 17);
      EXPECT_EQ(BN_cmp(c.get(), t.get()), 0) << what << " m=" << Dec(m.get());
      RSADecrypt65(block, db, 17, 17, nb);
      EXPECT_EQ(std::memcmp(block, plain, 16), 0) << what << " m=" << Dec(m.get());
    }
  }
  BN_CTX_free(ctx);
}
