/*
 * Computes SHA-256 through OpenSSL from data fed in pieces, and measures an open file by reading
 * it to its end through the same class. A failure to start is kept in error_, which turns the
 * later calls into no-ops.
 */
#include "digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lazy_library.h"

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1) return;
  // Asked only after a failure: a load error explains it, and no error means the library is there
  // but would not start a digest.
  error_ = loadLibrary(kLibcrypto);
  if (!error_) {
    error_ = Error::text("SHA-256 unavailable in " + std::string(loadedSoname(kLibcrypto)));
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, size_t size) {
  if (size > 0 && !error_) EVP_DigestUpdate(context_, data, size);
}

std::string Sha256::hex() {
  if (error_) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, digest, &size);
  return toHex(digest, size);
}

std::string toHex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

// Counts from the descriptor's current position and leaves it open, at the end of the file on
// success.
Result<FileMeasure> measureDescriptor(int fd, std::string_view path) {
  constexpr size_t kBufferSize = 1 << 20;
  std::vector<char> buffer(kBufferSize);
  Sha256 digest;
  Result<FileMeasure> result;
  if (digest.error()) {
    result.error = digest.error();
    return result;
  }
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = Error::system("read", path, errno);
      break;
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    result.value.bytes += n;
  }
  result.value.sha256 = digest.hex();
  return result;
}
