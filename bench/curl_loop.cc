// curl-loop URL FILE: the least a program can do to download and verify —
// one libcurl transfer with a 1 MiB buffer whose write callback writes each
// piece to FILE and feeds it to OpenSSL's SHA-256 — for the benchmark to
// show how close the installer comes to it. Prints the digest.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct Sink {
  int fd;
  EVP_MD_CTX* digest;
};

size_t writeAndHash(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const size_t total = size * count;
  for (size_t done = 0; done < total;) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(sink->digest, data, total);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: curl-loop URL FILE\n");
    return 2;
  }
  Sink sink{::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), EVP_MD_CTX_new()};
  if (sink.fd < 0 || EVP_DigestInit_ex(sink.digest, EVP_sha256(), nullptr) != 1) return 1;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeAndHash);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sink.digest, digest, &length);
  EVP_MD_CTX_free(sink.digest);
  if (code != CURLE_OK || ::close(sink.fd) != 0) {
    std::fprintf(stderr, "curl-loop: %s\n", curl_easy_strerror(code));
    return 1;
  }
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
  return 0;
}
