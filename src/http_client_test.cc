#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>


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
// A loopback port that accepts connections (the kernel completes them) but
// never answers, so every exchange with it waits until a limit ends it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/p";
  }
  ~SilentListener() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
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
