// A real HTTPS server for the unit tests that download: the system tests'
// scriptable server (tests/https_server.py), run as a child process. Linked
// into the unit-test program only.
#ifndef KALVO_TEST_SERVER_H_
#define KALVO_TEST_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "test.h"

// Serves one package on 127.0.0.1, on a port of the system's choice, with a
// certificate of a CA made for it, until destroyed: 200 and the whole body
// for a plain GET, 206 and the rest for "Range: bytes=N-".
class TestHttpsServer {
 public:
  // With `cutAfter` >= 0, each answer declares its whole length but its
  // connection is cut once that many bytes of its body went out. Throws
  // std::runtime_error when the server does not start.
  TestHttpsServer(const std::string& package, const std::string& path, int64_t cutAfter = -1);
  // Closes the server's standard input, which ends it, and waits for it.
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // "https://127.0.0.1:<port><path>".
  const std::string& url() const { return url_; }
  // The CA that signed the server's certificate, for SSL_CERT_FILE.
  const std::string& caFile() const { return caFile_; }
  // The Range header of every request answered so far, in order; "" for a
  // request without one.
  std::vector<std::string> ranges();

 private:
  // The next line the server printed, waiting at most `timeoutMs` for it;
  // "" when none came.
  std::string nextLine(int timeoutMs);

  TempDir directory_;
  pid_t pid_ = -1;
  FileDescriptor input_;   // the server's standard input
  FileDescriptor output_;  // its standard output
  std::string buffered_;
  std::string url_;
  std::string caFile_;
};

#endif  // KALVO_TEST_SERVER_H_
