#include "http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// The port of a socket's address, IPv4 or IPv6; -1 for any other kind.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// A socket listening on a loopback port of the system's choice, 127.0.0.1
// or, for AF_INET6, ::1, and that port. Invalid, with errno set, where the
// system has no such address.
FileDescriptor listenOnLoopback(int& port, int family = AF_INET) {
  FileDescriptor listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_addr = in6addr_loopback;
    size = sizeof ipv6;
  } else {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int errnum = errno;
    listener.reset();
    errno = errnum;
    return listener;
  }
  port = portOf(address);
  return listener;
}

// A loopback port that accepts connections (the kernel completes them) but
// never answers, so every exchange with it waits until a limit ends it.
class SilentListener {
 public:
  explicit SilentListener(int family = AF_INET) {
    int port = 0;
    listener_ = listenOnLoopback(port, family);
    if (!listener_.valid()) {
      unavailable_ = "no loopback listener: " + systemDescription(errno);
      if (family == AF_INET) ADD_FAILURE() << unavailable_;
    }
    const std::string host = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    url_ = "https://" + host + ":" + std::to_string(port) + "/p";
  }
  const std::string& url() const { return url_; }
  // Why there is no listener ("" when there is one).
  const std::string& unavailable() const { return unavailable_; }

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
  std::string unavailable_;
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
// The port a socket is bound to locally, or -1 for what is no IP socket.
int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return portOf(address);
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

std::string tcpOption(int fd, int level, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, option, &value, &size) != 0) return systemDescription(errno);
  return std::to_string(value);
}

// The limits that end a connection whose peer vanished, read back from the
// very socket that libcurl connects to `server`, while the listener holds
// the connection unanswered: "TCP_USER_TIMEOUT SO_KEEPALIVE TCP_KEEPIDLE
// TCP_KEEPINTVL", or why they cannot be read. Set through the libcurl
// forwarders of curl_library.cc (a function pointer for
// CURLOPT_SOCKOPTFUNCTION).
std::string limitsOfTheConnectedSocket(SilentListener& server) {
  NeverCalled reader;
  Error error;
  std::string limits;
  {
    // Joined at the end of this block, however it ends; by then `accepted`
    // is closed, which ends the handshake and the exchange.
    std::jthread client([&] {
      Deadline deadline(std::chrono::seconds(120));
      error = DownloadClient(std::chrono::seconds(120)).get(deadline, server.url(), {}, reader);
    });
    FileDescriptor accepted = server.acceptOne();
    if (!accepted.valid()) return "no connection: " + systemDescription(errno);
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
      return "no peer: " + systemDescription(errno);
    }
    // The client waits for the TLS answer, so its socket is open until
    // `accepted` is closed.
    int clientSocket = socketWithLocalPort(portOf(peer));
    if (clientSocket < 0) return "the client's socket is not among this process's descriptors";
    limits = tcpOption(clientSocket, IPPROTO_TCP, TCP_USER_TIMEOUT) + " " +
             tcpOption(clientSocket, SOL_SOCKET, SO_KEEPALIVE) + " " +
             tcpOption(clientSocket, IPPROTO_TCP, TCP_KEEPIDLE) + " " +
             tcpOption(clientSocket, IPPROTO_TCP, TCP_KEEPINTVL);
    accepted.reset();
  }
  if (error.message().rfind("Get \"" + server.url() + "\": ", 0) != 0) {
    return limits + ", then " + error.message();
  }
  return limits;
}
}  // namespace

// Over IPv4 and IPv6 alike: a host whose name resolves to an IPv6 address
// first is reached over IPv6, and its connection needs the same limits.
TEST(DownloadClientTest, TheConnectedSocketCarriesTheLimitsForAVanishedPeer) {
  for (int family : {AF_INET, AF_INET6}) {
    SilentListener server(family);
    SCOPED_TRACE(server.url());
    if (family == AF_INET6 && !server.unavailable().empty()) {
      GTEST_SKIP() << "IPv6: " << server.unavailable();
    }
    EXPECT_EQ(limitsOfTheConnectedSocket(server), "300000 1 30 30");
  }
}

// A kernel or an emulation that cannot say what a socket is (SO_DOMAIN and
// SO_PROTOCOL came with Linux 2.6.32) may still connect it over TCP: the
// option is tried on it all the same.
TEST(DownloadClientTest, ASocketWhoseKindCannotBeAskedStillGetsTheUserTimeout) {
  for (int question : {SO_DOMAIN, SO_PROTOCOL}) {
    SCOPED_TRACE(question == SO_DOMAIN ? "SO_DOMAIN" : "SO_PROTOCOL");
    const std::string limits = inChild([&] {
      const RefusedCall unknown = {__NR_getsockopt, ENOPROTOOPT, SOL_SOCKET, question};
      if (std::string why = refuseCalls({unknown}); !why.empty()) return "SKIP " + why;
      SilentListener server;
      return limitsOfTheConnectedSocket(server);
    });
    if (limits.rfind("SKIP ", 0) == 0) GTEST_SKIP() << limits;
    EXPECT_EQ(limits, "300000 1 30 30");
  }
}

namespace {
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
      // As on a kernel, an emulation or a sandbox that refuses the option.
      const RefusedCall option = {__NR_setsockopt, refusal, IPPROTO_TCP, TCP_USER_TIMEOUT};
      if (std::string why = refuseCalls({option}); !why.empty()) return "SKIP " + why;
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
    if (!listener_.valid()) ADD_FAILURE() << "no loopback listener: " << systemDescription(errno);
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
