// Real servers for the unit tests that download: the system tests'
// scriptable HTTPS server (tests/https_server.py) and SOCKS5 proxy
// (tests/socks5_proxy.py), each run as a child process. Linked into the
// unit-test program only.
#ifndef KALVO_TEST_SERVER_H_
#define KALVO_TEST_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "test.h"

// A test fixture program that serves until its standard input closes, and
// the lines it prints on its standard output.
class ServingChild {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ServingChild(const std::vector<std::string>& argv);
  // Closes the child's standard input, which ends it, and waits for it.
  ~ServingChild();
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  // The next line the child printed, waiting at most `timeoutMs` for it;
  // "" when none came.
  std::string nextLine(int timeoutMs);

 private:
  pid_t pid_ = -1;
  FileDescriptor input_;   // the child's standard input
  FileDescriptor output_;  // its standard output
  std::string buffered_;
};

// How a TestHttpsServer answers, beyond serving the package.
struct ServedAnswers {
  // >= 0: each answer declares its whole length, but its connection is cut
  // once that many bytes of its body went out.
  int64_t cutAfter = -1;
  // >= 0: each answer declares no length and ends cleanly (a TLS close)
  // once that many bytes of its body went out: a body short, yet whole.
  int64_t endAfter = -1;
  // A request with a Range gets 200 and the whole body, as from a server
  // that ignores ranges.
  bool ignoreRange = false;
};

// Serves one package on 127.0.0.1, on a port of the system's choice, with a
// certificate of a CA made for it, until destroyed: 200 and the whole body
// for a plain GET, 206 and the rest for "Range: bytes=N-", unless `answers`
// says otherwise.
class TestHttpsServer {
 public:
  // Throws std::runtime_error when the server does not start.
  TestHttpsServer(const std::string& package, const std::string& path, ServedAnswers answers = {});

  // "https://127.0.0.1:<port><path>".
  const std::string& url() const { return url_; }
  // The port, in decimal.
  const std::string& port() const { return port_; }
  // The CA that signed the server's certificate, for SSL_CERT_FILE.
  const std::string& caFile() const { return caFile_; }
  // The Range header of every request answered so far, in order; "" for a
  // request without one.
  std::vector<std::string> ranges();

 private:
  TempDir directory_;
  std::unique_ptr<ServingChild> child_;  // stopped before the directory goes
  std::string port_;
  std::string url_;
  std::string caFile_;
};

// A SOCKS5 proxy without authentication on a Unix socket of its own, until
// destroyed; it connects to whatever host and port a client asks for.
class TestSocksProxy {
 public:
  // Throws std::runtime_error when the proxy does not start.
  TestSocksProxy();

  // "socks5h://localhost/<socket path>", for HTTPS_PROXY.
  const std::string& url() const { return url_; }
  // "<host> <port>" of every CONNECT made so far, in order.
  std::vector<std::string> connects();

 private:
  TempDir directory_;
  std::unique_ptr<ServingChild> child_;
  std::string url_;
};

#endif  // KALVO_TEST_SERVER_H_
