/*
 * Gives the server link its Blowfish ciphers from a private OpenSSL context. The first call to any
 * accessor builds one shared object that loads the providers and fetches both ciphers; later calls
 * return the same pointers.
 */
#include "net/KWCrypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace kw::net {

namespace {

struct TLinkCrypto {
  TLinkCrypto() {
    Context = OSSL_LIB_CTX_new();
    if (!Context) return;
    Default = OSSL_PROVIDER_load(Context, "default");
    Legacy = OSSL_PROVIDER_load(Context, "legacy");
    if (Legacy && Default) {
      Ecb = EVP_CIPHER_fetch(Context, "BF-ECB", nullptr);
      Cbc = EVP_CIPHER_fetch(Context, "BF-CBC", nullptr);
      // Both or neither, so a caller that finds one cipher can rely on the other.
      if (!Ecb || !Cbc) Ecb = Cbc = nullptr;
    }
  }
  OSSL_LIB_CTX* Context = nullptr;
  OSSL_PROVIDER* Default = nullptr;
  OSSL_PROVIDER* Legacy = nullptr;
  EVP_CIPHER* Ecb = nullptr;
  EVP_CIPHER* Cbc = nullptr;
};

const TLinkCrypto& Crypto() {
  static const TLinkCrypto* C = new TLinkCrypto;
  return *C;
}

}  // namespace

OSSL_LIB_CTX* LinkLibraryContext() { return Crypto().Context; }

const EVP_CIPHER* LinkBlowfishEcb() { return Crypto().Ecb; }

const EVP_CIPHER* LinkBlowfishCbc() { return Crypto().Cbc; }

}  // namespace kw::net
