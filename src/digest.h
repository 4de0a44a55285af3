// Streaming SHA-256 through OpenSSL's EVP interface, which uses the CPU's
// SHA extensions where it has them.
#ifndef KALVO_DIGEST_H_
#define KALVO_DIGEST_H_

#include <string>
#include <string_view>

#include "error.h"

struct evp_md_ctx_st;

class Sha256 {
 public:
  // Check error() before feeding it anything.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything fed so far, as 64 lower-case hexadecimal digits.
  // Ends the computation: call once.
  std::string hex();
  // Why no digest can be computed: libcrypto is missing or refused to start
  // one. update() and hex() then do nothing.
  const Error& error() const { return error_; }

 private:
  evp_md_ctx_st* context_;
  Error error_;
};

// Lower-case hexadecimal, two digits a byte, high half first.
std::string toHex(const unsigned char* bytes, size_t size);

// A file's size and SHA-256, streamed in one pass with a fixed buffer.
struct FileMeasure {
  long long bytes = 0;
  std::string sha256;
};
// Returns "read <path>: ..." with the partial measure on a read error, or
// the digest's error before reading anything.
Result<FileMeasure> measureDescriptor(int fd, std::string_view path);

#endif  // KALVO_DIGEST_H_
