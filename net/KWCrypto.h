// OpenSSL as the server link uses it: a library context of the link's own, so that what the rest of the
// process does with OpenSSL's default context (loading or unloading providers) never reaches the sign-in.
#pragma once

struct ossl_lib_ctx_st;
struct evp_cipher_st;

namespace kw::net {

// The default provider (the random numbers of the key exchange) and the legacy one (Blowfish), loaded once
// and kept for the life of the process: connections may still run while static objects are destroyed.
// Null only when OpenSSL cannot allocate it.
ossl_lib_ctx_st* LinkLibraryContext();
// Blowfish in ECB form; null when the legacy provider (shipped with libssl3) could not be loaded.
const evp_cipher_st* LinkBlowfishEcb();
// Blowfish in CBC form, from the same provider; null where ECB is.
const evp_cipher_st* LinkBlowfishCbc();

}  // namespace kw::net
