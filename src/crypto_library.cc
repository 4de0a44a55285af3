// The part of libcrypto's interface that the SHA-256 digest uses, defined
// here and passed on to libcrypto, which is opened on the first call
// (lazy_library.h): runs that digest nothing do not load it. Without
// libcrypto each function fails as libcrypto itself reports a failure.
#include <openssl/evp.h>

#include "lazy_library.h"

// Declares `real`, the libcrypto function `name`, or nullptr without libcrypto.
#define KALVO_CRYPTO_FUNCTION(name)                  \
  static decltype(&::name) cache_##name = nullptr; \
  auto* real = lazyFunction(cache_##name, kLibcrypto, #name)

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new() {
  KALVO_CRYPTO_FUNCTION(EVP_MD_CTX_new);
  return real != nullptr ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  KALVO_CRYPTO_FUNCTION(EVP_MD_CTX_free);
  if (real != nullptr) real(context);
}

const EVP_MD* EVP_sha256() {
  KALVO_CRYPTO_FUNCTION(EVP_sha256);
  return real != nullptr ? real() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  KALVO_CRYPTO_FUNCTION(EVP_DigestInit_ex);
  return real != nullptr ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size) {
  KALVO_CRYPTO_FUNCTION(EVP_DigestUpdate);
  return real != nullptr ? real(context, data, size) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  KALVO_CRYPTO_FUNCTION(EVP_DigestFinal_ex);
  return real != nullptr ? real(context, digest, size) : 0;
}

}  // extern "C"
