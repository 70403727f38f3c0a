// Unsigned numbers of any length and the small RSA key exchange of the server handshake: every connection
// makes a fresh key pair from two 65-bit primes and decrypts the 16-byte session key the server sends.
// The key size is what the server speaks; the exchange only keeps the session key off the wire in clear.
#pragma once

#include <cstdint>
#include <vector>

namespace kw::net {

// Least significant word first. Zero is one word 0; an empty array is "no value", and an operation with an
// empty operand leaves its target unchanged.
using THugeNumber = std::vector<uint32_t>;

struct TSignedHugeNumber {
  uint8_t Sign = 1;  // 1 = not negative, 0 = negative
  THugeNumber Value;
};
using PSignedHugeNumber = TSignedHugeNumber*;

struct TRSAKeys {
  int32_t NumberOfBits = 0;
  THugeNumber Prime1;
  THugeNumber Prime2;
  THugeNumber Modulus;
  THugeNumber PublicExponent;
  THugeNumber PrivateExponent;
};
using PRSAKeys = TRSAKeys*;

struct TSimplePrime {
  uint32_t Prime = 0;
  uint32_t Countdown = 0;
  bool Tracking = false;
};
using TSimplePrimes = std::vector<TSimplePrime>;

// The 200 odd primes from 3 to 1229; prime generation sieves with the first 100 (3 to 547).
extern const uint32_t FirstPrimes[200];

// A fixed 16-byte block and a zero byte: the self-test of a new key pair.
using TKeyCheck = uint8_t[17];
extern const TKeyCheck Check;

// a := a op b. HugeSub, HugeShr1 and HugeShl1 keep their operand's length; the others trim.
void HugeAdd(THugeNumber& a, const THugeNumber& b);
void HugeAdd_Asm(THugeNumber& a, const THugeNumber& b);
void HugeSub(THugeNumber& a, const THugeNumber& b);  // a >= b
void HugeMul(THugeNumber& a, const THugeNumber& b);
void HugeMul_Asm(THugeNumber& a, const THugeNumber& b);
int HugeCmp(const THugeNumber& a, const THugeNumber& b);
void HugeDiv(THugeNumber& a, const THugeNumber& b);  // b = 0 leaves a unchanged
void HugeMod(THugeNumber& a, const THugeNumber& b);  // a < b or b = 0 leaves a unchanged
int HugeShr1(THugeNumber& a);
int HugeShl1(int Bit, THugeNumber& a);
void CopyArray(THugeNumber& a, const THugeNumber& b);

// Base^Exp mod Modulus, Exp >= 1; Exp = 1 gives Base unreduced.
void HugeModPow(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& Modulus, THugeNumber& Result);
// a*b*2^-r mod n, with nDash = (2^r * (2^-r mod n) - 1) / n.
void MontgomeryProduct(const THugeNumber& a, const THugeNumber& b, const THugeNumber& n, THugeNumber& Result,
                       uint32_t r, const THugeNumber& nDash);
// Base^Exp mod n for odd n and Exp < n.
void HugeModPowMontgomery(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& n,
                          THugeNumber& Result);

bool HugeIsPrime(const THugeNumber& n);  // one probabilistic round
bool ProcessSieve(const THugeNumber& n, TSimplePrimes& Primes);
void GeneratePrimeNumber(uint32_t Bits, THugeNumber& p);
void GCD(const THugeNumber& a, const THugeNumber& b, THugeNumber& g);

void SignedMul(TSignedHugeNumber& a, const TSignedHugeNumber& b);
void SignedDiv(TSignedHugeNumber& a, const TSignedHugeNumber& b);
void SignedAdd(TSignedHugeNumber& a, const TSignedHugeNumber& b);
void MultiplicativeInverse(const THugeNumber& a, const THugeNumber& m, THugeNumber& x);

void InternalRSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys);
bool RSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys);
// Block holds at least 17 bytes: the first 16 are encrypted into 17, or 17 decrypted into 16.
void RSAEncrypt65(uint8_t* Block, const uint8_t* PublicKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus);
void RSADecrypt65(uint8_t* Block, const uint8_t* PrivatKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus);
// Little-endian, zero-padded or cut to Size bytes; Size < 1 writes nothing.
void HugeWriteToBuffer(const THugeNumber& a, uint8_t* Buffer, int32_t Size);

}  // namespace kw::net
