#include "http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "files.h"
#include "test.h"
#include "test_server.h"


TEST(QuoteTextTest, EscapesLikeGoStrconvQuote) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"https://mirror.example/p?x=1#f", R"("https://mirror.example/p?x=1#f")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Valid but not printable: C1 control, no-break space, soft hyphen,
      // line separator, private use, the last code point.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.quoted;
}

TEST(RefuseRedirectTest, NamesTheLocationAsReceived) {
  EXPECT_EQ(refuseRedirect("/elsewhere/pkg").message(), "Get \"/elsewhere/pkg\": redirection refusée");
  EXPECT_EQ(refuseRedirect("https://x.invalid/\"a\"\n").message(),
            "Get \"https://x.invalid/\\\"a\\\"\\n\": redirection refusée");
}

TEST(HttpResponseTest, HeaderGivesTheFirstValueWhateverTheCase) {
  HttpResponse response;
  response.headers = {{"content-range", "bytes 1-2/3"}, {"Content-Range", "bytes 0-2/3"},
                      {"Content-Encoding", ""}};
  EXPECT_EQ(response.header("Content-Range"), "bytes 1-2/3");
  EXPECT_EQ(response.header("CONTENT-ENCODING"), "");
  EXPECT_EQ(response.header("Location"), "");
}

TEST(DeadlineTest, ExpiresAndCancels) {
  Deadline running(std::chrono::seconds(60));
  EXPECT_FALSE(running.err());
  EXPECT_GT(running.remaining(), std::chrono::seconds(50));
  running.cancel();
  EXPECT_EQ(running.err().message(), "context canceled");

  Deadline expired(std::chrono::nanoseconds(0));
  EXPECT_EQ(expired.err().message(), "context deadline exceeded");
}

namespace {
class NeverCalled : public ResponseReader {
 public:
  Error onResponse(const HttpResponse&) override {
    ADD_FAILURE() << "an answer arrived";
    return Error();
  }
  Error onBody(const char*, size_t) override { return Error(); }
};
}  // namespace

TEST(DownloadClientTest, AnExpiredDeadlineSendsNothing) {
  Deadline expired(std::chrono::nanoseconds(0));
  DownloadClient client(std::chrono::seconds(60));
  NeverCalled reader;
  // Port 9 on loopback: nothing listens, but nothing is even tried.
  Error error = client.get(expired, "https://127.0.0.1:9/p", {}, reader);
  EXPECT_EQ(error.message(), "Get \"https://127.0.0.1:9/p\": context deadline exceeded");
}

TEST(DownloadClientTest, NetworkFailuresReadGetQuotedURLAndAReason) {
  Deadline deadline(std::chrono::seconds(60));
  DownloadClient client(std::chrono::seconds(60));
  NeverCalled reader;
  Error error = client.get(deadline, "https://127.0.0.1:9/p", {}, reader);
  EXPECT_EQ(error.message().rfind("Get \"https://127.0.0.1:9/p\": ", 0), 0u) << error.message();
  EXPECT_GT(error.message().size(), std::string("Get \"https://127.0.0.1:9/p\": ").size());
}

namespace {
// A socket listening on a loopback port of the system's choice, and that port.
FileDescriptor listenOnLoopback(int& port) {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback listener";
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A loopback port that accepts connections (the kernel completes them) but
// never answers, so every exchange with it waits until a limit ends it.
class SilentListener {
 public:
  SilentListener() {
    int port = 0;
    listener_ = listenOnLoopback(port);
    url_ = "https://127.0.0.1:" + std::to_string(port) + "/p";
  }
  const std::string& url() const { return url_; }

  // The next connection, or an invalid descriptor when none comes within a
  // minute (a client that never connected must not hold the test for ever).
  FileDescriptor acceptOne() {
    timeval wait{60, 0};
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  FileDescriptor listener_;
  std::string url_;
};
}  // namespace

TEST(DownloadClientTest, TheShorterOfTimeoutAndDeadlineEndsTheExchange) {
  SilentListener server;
  NeverCalled reader;
  const std::string prefix = "Get \"" + server.url() + "\": ";
  {
    Deadline deadline(std::chrono::seconds(60));
    DownloadClient client(std::chrono::milliseconds(300));
    Error error = client.get(deadline, server.url(), {}, reader);
    EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
    // libcurl words it "operation timed out" or, when the time runs out
    // during the handshake, "SSL connection timeout".
    EXPECT_TRUE(std::regex_search(error.message(), std::regex("timed out|timeout")))
        << error.message();
  }
  {
    Deadline deadline(std::chrono::milliseconds(300));
    DownloadClient client(std::chrono::seconds(60));
    Error error = client.get(deadline, server.url(), {}, reader);
    EXPECT_EQ(error.message(), prefix + "context deadline exceeded");
  }
}

namespace {
// The TCP port a socket is bound to locally, or -1 for what is no IPv4 socket.
int localPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// The descriptor of this process whose socket is bound locally to `port`, or -1.
int socketWithLocalPort(int port) {
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc/self/fd"), ::closedir);
  if (!directory) return -1;
  while (const dirent* entry = ::readdir(directory.get())) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && localPort(fd) == port) return fd;
  }
  return -1;
}

int tcpOption(int fd, int level, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, option, &value, &size) != 0) return -1;
  return value;
}
}  // namespace

// The limits that end a connection whose peer vanished are set on the very
// socket that libcurl connects, through the libcurl forwarders of
// curl_library.cc (a function pointer for CURLOPT_SOCKOPTFUNCTION), and read
// back from it while the listener holds the connection unanswered.
TEST(DownloadClientTest, TheConnectedSocketCarriesTheLimitsForAVanishedPeer) {
  SilentListener server;
  NeverCalled reader;
  Error error;
  // Joined when the test ends, however it ends; by then `accepted` is closed.
  std::jthread client([&] {
    Deadline deadline(std::chrono::seconds(120));
    error = DownloadClient(std::chrono::seconds(120)).get(deadline, server.url(), {}, reader);
  });
  {
    FileDescriptor accepted = server.acceptOne();
    ASSERT_TRUE(accepted.valid()) << "no connection: " << systemDescription(errno);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
    // The client waits for the TLS answer, so its socket is open until
    // `accepted` is closed below.
    int clientSocket = socketWithLocalPort(ntohs(peer.sin_port));
    ASSERT_GE(clientSocket, 0) << "the client's socket is not among this process's descriptors";
    EXPECT_EQ(tcpOption(clientSocket, IPPROTO_TCP, TCP_USER_TIMEOUT), 300000);
    EXPECT_EQ(tcpOption(clientSocket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(tcpOption(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(tcpOption(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  }  // the connection closes, which ends the handshake and the exchange
  client.join();
  EXPECT_EQ(error.message().rfind("Get \"" + server.url() + "\": ", 0), 0u) << error.message();
}

namespace {
// From here on (in a child process), setting TCP_USER_TIMEOUT fails with
// `errnum`, as on a kernel, an emulation or a sandbox that refuses the
// option; every other call goes through. Returns why it cannot, or "".
std::string refuseUserTimeout(int errnum) {
#if !defined(__x86_64__)
  (void)errnum;
  return "the refusal is made with an x86-64 seccomp filter";
#else
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),  // level
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // option
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCP_USER_TIMEOUT, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return "no seccomp filter: " + systemDescription(errno);
  }
  return "";
#endif
}

// Takes the answer and counts its body.
class BodyCounter : public ResponseReader {
 public:
  Error onResponse(const HttpResponse&) override { return Error(); }
  Error onBody(const char*, size_t size) override {
    bytes += size;
    return Error();
  }
  size_t bytes = 0;
};

// One GET of `server`'s package in a child process, through `proxy` when it
// is not empty, with TCP_USER_TIMEOUT refused with `refusal` when it is not
// 0: "<error>|<body bytes received>", or "SKIP <reason>".
std::string getInChild(const TestHttpsServer& server, const std::string& proxy, int refusal) {
  return inChild([&] {
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    if (!proxy.empty()) ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    if (refusal != 0) {
      if (std::string why = refuseUserTimeout(refusal); !why.empty()) return "SKIP " + why;
    }
    Deadline deadline(std::chrono::seconds(60));
    BodyCounter reader;
    Error error = DownloadClient(std::chrono::seconds(30)).get(deadline, server.url(), {}, reader);
    return error.message() + "|" + std::to_string(reader.bytes);
  });
}

const std::string kPackage(300000, 'k');
}  // namespace

// A refusal that means the option cannot be had here (a kernel or an
// emulation without it, a sandbox that filters the call) gets the
// connection without it, bounded by keep-alive alone. Any other refusal
// ends the exchange with the system's error before a request is sent, not
// after the whole transfer.
TEST(DownloadClientTest, OnlyARefusalThatMeansNotHereGoesOnWithoutTheUserTimeout) {
  struct Case {
    int errnum;
    bool connects;
  };
  const Case cases[] = {{ENOPROTOOPT, true}, {EOPNOTSUPP, true}, {EPERM, true},
                        {EINVAL, true},      {ENOMEM, false},    {EACCES, false}};
  TestHttpsServer server(kPackage, "/p");
  for (const Case& c : cases) {
    SCOPED_TRACE(systemDescription(c.errnum));
    const std::string result = getInChild(server, "", c.errnum);
    if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
    if (c.connects) {
      EXPECT_EQ(result, "|" + std::to_string(kPackage.size()));
      EXPECT_EQ(server.ranges(), std::vector<std::string>({""}));
    } else {
      EXPECT_EQ(result, "Get \"" + server.url() + "\": setsockopt TCP_USER_TIMEOUT: " +
                            systemDescription(c.errnum) + "|0");
      EXPECT_EQ(server.ranges(), std::vector<std::string>());
    }
  }
}

// A SOCKS5 proxy on a Unix socket: the socket libcurl connects is no TCP
// socket, and the TCP option is not even tried on it, so that no refusal
// of it (EOPNOTSUPP here, or any error of a sandbox) can end the download.
// The proxy's own connection to the server is the proxy's to bound.
TEST(DownloadClientTest, ASocksProxyOnAUnixSocketCarriesTheDownloadWithoutTheTcpOption) {
  TestHttpsServer server(kPackage, "/p");
  TestSocksProxy proxy;
  for (int refusal : {0, ENOMEM}) {
    SCOPED_TRACE(refusal == 0 ? "the kernel's own answer" : systemDescription(refusal));
    const std::string result = getInChild(server, proxy.url(), refusal);
    if (result.rfind("SKIP ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "|" + std::to_string(kPackage.size()));
    EXPECT_EQ(proxy.connects(), std::vector<std::string>({"127.0.0.1 " + server.port()}));
  }
}

namespace {
// A plain HTTP server on a loopback port, answering every request with 200
// and a body, until destroyed; it counts the connections it accepted.
class PlainHttpServer {
 public:
  PlainHttpServer() {
    int port = 0;
    listener_ = listenOnLoopback(port);
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/p";
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  const std::string& url() const { return url_; }
  int accepted() const { return accepted_; }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd wait = {listener_.get(), POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      ++accepted_;
      // A client that connects and says nothing must not hold up the join.
      const timeval patience = {5, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char request[4096];
      [[maybe_unused]] ssize_t got = ::read(client.get(), request, sizeof request);  // not looked at
      writeAll(client.get(), "client", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  }

  FileDescriptor listener_;
  std::string url_;
  std::atomic<int> accepted_ = 0;
  std::jthread thread_;  // last: stopped and joined before the listener closes
};
}  // namespace

// The client itself speaks https only, whatever URL it is given: fetch
// checks the URL before, but nothing else stands between an http URL and a
// package read in clear.
TEST(DownloadClientTest, AnHttpURLIsRefusedWithoutConnectingToAPlainHttpServer) {
  PlainHttpServer server;
  Deadline deadline(std::chrono::seconds(60));
  NeverCalled reader;
  Error error = DownloadClient(std::chrono::seconds(10)).get(deadline, server.url(), {}, reader);
  const std::string prefix = "Get \"" + server.url() + "\": ";
  EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
  EXPECT_TRUE(std::regex_search(error.message(), std::regex("protocol \"http\" not supported")))
      << error.message();
  EXPECT_EQ(server.accepted(), 0);
}

namespace {
// Keeps the answer and counts its body.
class RecordingReader : public ResponseReader {
 public:
  Error onResponse(const HttpResponse& answer) override {
    response = answer;
    return Error();
  }
  Error onBody(const char*, size_t size) override {
    bodyBytes += static_cast<int64_t>(size);
    return Error();
  }
  HttpResponse response;
  int64_t bodyBytes = 0;
};
}  // namespace

TEST(DownloadClientTest, TheAnswerTellsItsRequestURLAndProtocol) {
  TestHttpsServer server(std::string(5000, 'p'), "/objects/p");
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  Deadline deadline(std::chrono::seconds(30));
  DownloadClient client(std::chrono::seconds(30));
  ::unsetenv("SSL_CERT_FILE");
  RecordingReader reader;
  ASSERT_FALSE(client.get(deadline, server.url(), {}, reader));
  EXPECT_EQ(reader.response.status, 200);
  EXPECT_EQ(reader.response.requestURL, server.url());
  // The test server speaks HTTP/1.1 only; the release tool's check shows HTTP/2 from nginx.
  EXPECT_EQ(reader.response.protocol, "HTTP/1.1");
  EXPECT_EQ(reader.bodyBytes, 5000);
}
