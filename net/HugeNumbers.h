// Unsigned numbers of any length and the small RSA key exchange of the server handshake: every connection
// makes a fresh key pair from two 65-bit primes and decrypts the 16-byte session key the server sends.
// The key size is what the server speaks; the exchange only keeps the session key off the wire in clear.
// The arithmetic is OpenSSL's (BIGNUM); these numbers are only the form keys and blocks travel in.
#pragma once

#include <cstdint>
#include <vector>

namespace kw::net {

// Least significant word first. Zero is one word 0; an empty array is "no value", and an operation with an
// empty operand leaves its target unchanged.
using THugeNumber = std::vector<uint32_t>;

struct TRSAKeys {
  int32_t NumberOfBits = 0;
  THugeNumber Prime1;
  THugeNumber Prime2;
  THugeNumber Modulus;
  THugeNumber PublicExponent;
  THugeNumber PrivateExponent;
};
using PRSAKeys = TRSAKeys*;

// a := a op b. HugeSub keeps its operand's length; the others trim.
void HugeAdd(THugeNumber& a, const THugeNumber& b);
void HugeSub(THugeNumber& a, const THugeNumber& b);  // a >= b
void HugeMul(THugeNumber& a, const THugeNumber& b);  // an empty operand gives 0
int HugeCmp(const THugeNumber& a, const THugeNumber& b);
void HugeDiv(THugeNumber& a, const THugeNumber& b);  // b = 0 leaves a unchanged
void HugeMod(THugeNumber& a, const THugeNumber& b);  // b = 0 leaves a unchanged

// Base^Exp mod Modulus; Exp = 0 gives 1. A zero modulus leaves Result unchanged.
void HugeModPow(const THugeNumber& Base, const THugeNumber& Exp, const THugeNumber& Modulus, THugeNumber& Result);

bool HugeIsPrime(const THugeNumber& n);  // odd primes only: 2 answers false
// A prime of exactly Bits bits (3 at least), odd, from OpenSSL's generator.
void GeneratePrimeNumber(uint32_t Bits, THugeNumber& p);
void GCD(const THugeNumber& a, const THugeNumber& b, THugeNumber& g);
// x with a*x = 1 mod m; x is left unchanged when there is none.
void MultiplicativeInverse(const THugeNumber& a, const THugeNumber& m, THugeNumber& x);

// A fresh key pair that has passed its own round trip; false only when OpenSSL fails.
bool RSAGenerateKeys(int32_t NumberOfBits, TRSAKeys& Keys);
// Block holds at least 17 bytes: the first 16 are encrypted into 17, or 17 decrypted into 16.
void RSAEncrypt65(uint8_t* Block, const uint8_t* PublicKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus);
void RSADecrypt65(uint8_t* Block, const uint8_t* PrivatKey, uint32_t KeyLen, uint32_t ModulusLen,
                  const uint8_t* Modulus);
// Little-endian, zero-padded or cut to Size bytes; Size < 1 writes nothing.
void HugeWriteToBuffer(const THugeNumber& a, uint8_t* Buffer, int32_t Size);

}  // namespace kw::net
