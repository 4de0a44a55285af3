#include "http_client.h"

// CURLOPT_PROTOCOLS is deprecated from 7.85 on, but it is what older
// versions understand (CurlOptions::restrictToHttps).
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <locale.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>

// Options and information of newer libcurl versions, by their stable numbers,
// for builds against the headers of an older one. At run time, an older
// libcurl answers them with an error that the code handles.
#if LIBCURL_VERSION_NUM < 0x075500
constexpr CURLoption CURLOPT_PROTOCOLS_STR = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
#endif
#if LIBCURL_VERSION_NUM < 0x075400
constexpr CURLINFO CURLINFO_CAINFO = static_cast<CURLINFO>(CURLINFO_STRING + 61);
#endif

namespace {

// ---- Deadline and environment ----------------------------------------------

// The first of the variables that is set and not empty, or "".
std::string firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// ---- Quoting ----------------------------------------------------------------

// Decodes one UTF-8 character at the start of `text`; returns its code point
// and length, or -1 and 1 for an invalid, overlong or surrogate encoding.
std::pair<long, size_t> decodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(0);
  if (first < 0x80) return {first, 1};
  size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 0;
  if (length == 0 || first > 0xf4 || text.size() < length) return {-1, 1};
  long rune = first & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (byte(i) & 0x3f);
  }
  static const long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kSmallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
    return {-1, 1};
  }
  return {rune, length};
}

// Format (Cf) and private-use (Co) characters, which the C library counts
// as graphic and Go does not.
bool isFormatOrPrivateUse(long rune) {
  static const long kRanges[][2] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
      {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
      {0xe000, 0xf8ff},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const auto& range : kRanges) {
    if (rune >= range[0] && rune <= range[1]) return true;
  }
  return false;
}

// Printable as Go counts it: letters, marks, numbers, punctuation, symbols
// and the ASCII space; no other space, control or format character.
bool isPrintable(long rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7f;
  if (rune <= 0xa0 || isFormatOrPrivateUse(rune)) return false;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return false;  // escaped then, which is still exact
  return iswgraph_l(static_cast<wint_t>(rune), utf8) != 0;
}

void appendHex(std::string& out, unsigned long value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

void appendEscaped(std::string& out, long rune) {
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (rune < 0x20 || rune == 0x7f) {
    out += "\\x";
    appendHex(out, static_cast<unsigned long>(rune), 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, static_cast<unsigned long>(rune), 4);
  } else {
    out += "\\U";
    appendHex(out, static_cast<unsigned long>(rune), 8);
  }
}

// ---- Transfer ---------------------------------------------------------------

// The name of a CURLINFO_HTTP_VERSION value; "" for 0 (none yet) or one
// newer than this code.
std::string protocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case 30: return "HTTP/3";  // CURL_HTTP_VERSION_3, from 7.66 on
  }
  return "";
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one GET, shared with libcurl's callbacks.
struct Transfer {
  Transfer(CURL* handle, ResponseReader& responseReader) : curl(handle), reader(responseReader) {}
  CURL* curl;
  ResponseReader& reader;
  HttpResponse response;
  bool headersComplete = false;  // the final answer's header block has ended
  bool handedOver = false;       // the reader has been given the response
  Error stop;                    // what made a callback stop the transfer
  Error socketError;             // why a new socket could not be given its limits

  // Gives the reader the answer, unless the redirect policy refuses it.
  Error handOver() {
    handedOver = true;
    curl_off_t length = -1;
    char* url = nullptr;
    // The reader judges the answer by these: never by values libcurl did not give.
    CURLcode code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (code == CURLE_OK) {
      code = curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    }
    if (code == CURLE_OK) code = curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    if (code != CURLE_OK) {
      return Error::text(std::string("curl_easy_getinfo: ") + curl_easy_strerror(code));
    }
    response.declaredLength = length;
    response.requestURL = url != nullptr ? url : "";
    // Only for display: a libcurl that cannot tell (before 7.50) leaves it
    // empty and the exchange goes on.
    long version = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
      response.protocol = protocolName(version);
    }
    if (isRedirectStatus(response.status)) {
      std::string location = response.header("Location");
      if (!location.empty()) return refuseRedirect(location);
    }
    return reader.onResponse(response);
  }

  void addHeaderLine(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer begins (after an informational one): forget the last.
      response.headers.clear();
      headersComplete = false;
      return;
    }
    if (trimBlanks(line).empty()) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status / 100 != 1) headersComplete = true;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
      response.headers.back().second += " ";
      response.headers.back().second += trimBlanks(line);  // an obsolete folded line
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trimBlanks(line.substr(colon + 1))));
  }
};

size_t receiveHeader(char* data, size_t size, size_t count, void* context) {
  static_cast<Transfer*>(context)->addHeaderLine(std::string_view(data, size * count));
  return size * count;
}

size_t receiveBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t total = size * count;
  // Returning less than `total` makes libcurl end the transfer with an error.
  if (!transfer->handedOver) {
    if (Error error = transfer->handOver()) {
      transfer->stop = error;
      return 0;
    }
  }
  for (size_t done = 0; done < total;) {
    size_t piece = std::min(total - done, kBodyReadSize);
    if (Error error = transfer->reader.onBody(data + done, piece)) {
      transfer->stop = error;
      return 0;
    }
    done += piece;
  }
  return total;
}

// libcurl's reason, in lower case like the platform's other error texts.
std::string describe(CURLcode code, const char* errorBuffer) {
  std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sets options on one handle and keeps the first that libcurl refuses: an
// older libcurl answers an option it does not know with an error, and an
// exchange must not go ahead with one of its checks silently missing.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* curl) : curl_(curl) {}

  template <typename Value>
  void set(CURLoption option, const char* name, Value value) {
    if (!error_) check(curl_easy_setopt(curl_, option, value), name);
  }

  // libcurl before 7.85 has no CURLOPT_PROTOCOLS_STR; there the older bit
  // mask, which newer versions still honour, says the same.
  void restrictToHttps() {
    if (error_) return;
    CURLcode code = curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    if (code == CURLE_UNKNOWN_OPTION) {
      code = curl_easy_setopt(curl_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    }
    check(code, "CURLOPT_PROTOCOLS_STR");
  }

  // The roots named by SSL_CERT_FILE and SSL_CERT_DIR. libcurl goes on
  // reading its built-in bundle file when only a directory is named, and
  // fails every exchange where that file is missing although the directory
  // holds the roots: the directory is then used alone.
  void trustRoots(const std::string& file, const std::string& directories) {
    if (!file.empty()) {
      set(CURLOPT_CAINFO, "CURLOPT_CAINFO", file.c_str());
      set(CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", file.c_str());
    }
    if (directories.empty()) return;
    set(CURLOPT_CAPATH, "CURLOPT_CAPATH", directories.c_str());
    set(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", directories.c_str());
    if (file.empty() && !builtInBundleReadable()) {
      set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<char*>(nullptr));
      set(CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", static_cast<char*>(nullptr));
    }
  }

  const Error& error() const { return error_; }

 private:
  void check(CURLcode code, const char* name) {
    if (code != CURLE_OK) error_ = Error::text(std::string(name) + ": " + curl_easy_strerror(code));
  }

  // False too when libcurl is older than 7.84 and cannot name the file.
  bool builtInBundleReadable() {
    char* path = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_CAINFO, &path) != CURLE_OK) return false;
    return path != nullptr && ::access(path, R_OK) == 0;
  }

  CURL* curl_;
  Error error_;
};

#define KALVO_SETOPT(options, option, value) (options).set(option, #option, value)

// How long sent data may stay unacknowledged before the kernel drops the
// connection. Keep-alive sends no probe while data waits for its
// acknowledgement, and libcurl sends data in the middle of an HTTP/2 body
// (WINDOW_UPDATE frames): a peer that vanishes just after one would be left
// to the retransmission timeout (tcp_retries2 = 15), measured at 938-944 s
// against about 307 s otherwise. With this option set, Linux also ends a
// silent connection at the first keep-alive check past it instead of after
// tcp_keepalive_probes probes, so 300 s = 30 + 9 x 30 s keeps the keep-alive
// bound as it was; a larger value would lengthen that case too.
constexpr unsigned int kUnacknowledgedLimitMs = 300000;

// False for a socket known to be no TCP socket. libcurl also hands over the
// Unix socket of a SOCKS proxy ("socks5h://localhost/<path>", 7.84 on),
// where a TCP option fails with EOPNOTSUPP. A socket whose kind cannot be
// asked (SO_DOMAIN and SO_PROTOCOL came with Linux 2.6.32; an emulation may
// lack them) may be TCP: the option is tried, and a refusal that means "not
// here" is let through below.
bool mayBeTcp(curl_socket_t fd) {
  int domain = 0, protocol = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return true;
  size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) return true;
  return (domain == AF_INET || domain == AF_INET6) && protocol == IPPROTO_TCP;
}

// Refusals of the option that mean it cannot be had here, as opposed to a
// failure of the system: a kernel or an emulation without it (ENOPROTOOPT),
// a socket that does not take it (EOPNOTSUPP), a sandbox that filters the
// call out (EPERM, EINVAL: setsockopt returns neither for this option and
// a valid value on a TCP socket).
bool unavailableHere(int errnum) {
  return errnum == ENOPROTOOPT || errnum == EOPNOTSUPP || errnum == EPERM || errnum == EINVAL;
}

// libcurl's CURLOPT_SOCKOPTFUNCTION, called for each new socket before it
// connects. Where the option cannot be had, the connection goes ahead
// without it: keep-alive alone still ends a silent connection, only the
// HTTP/2 case above takes longer there, and refusing would make every
// download fail on such a machine. Any other failure is the system's error
// and ends the exchange at once (CURL_SOCKOPT_ERROR), before a byte is
// sent, as a refused option does: an exchange must not run without a limit
// it was meant to have.
int limitUnacknowledgedData(void* context, curl_socket_t fd, curlsocktype) {
  if (!mayBeTcp(fd)) return CURL_SOCKOPT_OK;
  const unsigned int limit = kUnacknowledgedLimitMs;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) == 0 ||
      unavailableHere(errno)) {
    return CURL_SOCKOPT_OK;
  }
  static_cast<Transfer*>(context)->socketError =
      Error::system("setsockopt", "TCP_USER_TIMEOUT", errno);
  return CURL_SOCKOPT_ERROR;
}

// A peer that vanishes without a FIN or a reset (a laptop asleep, a lost
// Wi-Fi, a NAT that forgot the connection) would otherwise hold the run until
// the total timeout. The limits of a platform's default dialer: keep-alive
// probes after 30 s idle and every 30 s, and 40 s for the connection (30 s to
// dial plus 10 s of TLS handshake; libcurl times both together), plus the
// limit on unacknowledged data above. No low-speed limit and no wait for the
// headers: a live server that is merely slow is bounded by the total timeout
// alone. All of these exist since libcurl 7.25.
void endSilentConnections(CurlOptions& options, Transfer& transfer) {
  KALVO_SETOPT(options, CURLOPT_TCP_KEEPALIVE, 1L);
  KALVO_SETOPT(options, CURLOPT_TCP_KEEPIDLE, 30L);
  KALVO_SETOPT(options, CURLOPT_TCP_KEEPINTVL, 30L);
  KALVO_SETOPT(options, CURLOPT_CONNECTTIMEOUT_MS, 40000L);
  KALVO_SETOPT(options, CURLOPT_SOCKOPTFUNCTION, limitUnacknowledgedData);
  KALVO_SETOPT(options, CURLOPT_SOCKOPTDATA, &transfer);
}

}  // namespace

// ---- Deadline ---------------------------------------------------------------

Deadline::Deadline(std::chrono::nanoseconds timeout)
    : expiry_(std::chrono::steady_clock::now() + timeout) {}

std::chrono::nanoseconds Deadline::remaining() const {
  return expiry_ - std::chrono::steady_clock::now();
}

Error Deadline::err() const {
  if (cancelled_) return Error::text("context canceled");
  if (remaining() <= std::chrono::nanoseconds::zero()) {
    return Error::text("context deadline exceeded");
  }
  return Error();
}

// ---- Response, quoting, redirects --------------------------------------------

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [rune, length] = decodeUtf8(text);
    if (rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintable(rune)) {
      out.append(text.substr(0, length));
    } else {
      appendEscaped(out, rune);
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

Error refuseRedirect(std::string_view location) {
  return Error::text("Get " + quoteText(location) + ": redirection refusée");
}

// ---- Client -----------------------------------------------------------------

DownloadClient::DownloadClient(std::chrono::nanoseconds timeout)
    : timeout_(timeout),
      proxy_(firstSetVariable({"HTTPS_PROXY", "https_proxy"})),
      noProxy_(firstSetVariable({"NO_PROXY", "no_proxy"})),
      caFile_(firstSetVariable({"SSL_CERT_FILE"})),
      caDirectories_(firstSetVariable({"SSL_CERT_DIR"})) {}

Error DownloadClient::get(const Deadline& deadline, const std::string& url,
                          const std::vector<std::string>& headers, ResponseReader& reader) {
  const std::string failing = "Get " + quoteText(url) + ": ";
  if (Error expired = deadline.err()) return Error::text(failing + expired.message());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::text(failing + "cannot start the HTTPS client");
  std::unique_ptr<curl_slist, CurlDeleter> headerList;
  for (const std::string& line : headers) {
    curl_slist* longer = curl_slist_append(headerList.get(), line.c_str());
    if (longer == nullptr) return Error::text(failing + "out of memory");
    headerList.release();
    headerList.reset(longer);
  }
  // Whole milliseconds, rounded up so that a deadline a few nanoseconds away
  // does not turn into "no timeout" (0).
  auto limit = std::min(timeout_, deadline.remaining());
  long limitMs = static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  Transfer transfer(curl.get(), reader);
  char errorBuffer[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  CurlOptions options(c);
  KALVO_SETOPT(options, CURLOPT_ERRORBUFFER, errorBuffer);
  KALVO_SETOPT(options, CURLOPT_URL, url.c_str());
  KALVO_SETOPT(options, CURLOPT_HTTPGET, 1L);
  KALVO_SETOPT(options, CURLOPT_HTTPHEADER, headerList.get());
  KALVO_SETOPT(options, CURLOPT_USERAGENT, "kalvo-installer");
  // Only https, and no redirect is followed: refuseRedirect judges them.
  options.restrictToHttps();
  KALVO_SETOPT(options, CURLOPT_FOLLOWLOCATION, 0L);
  // The path is sent as written, so the request URL reads back unchanged.
  KALVO_SETOPT(options, CURLOPT_PATH_AS_IS, 1L);
  // The body is taken exactly as sent: a content coding stays visible to the
  // caller, which refuses it, instead of being undone here.
  KALVO_SETOPT(options, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  KALVO_SETOPT(options, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyReadSize));
  KALVO_SETOPT(options, CURLOPT_TIMEOUT_MS, limitMs);
  endSilentConnections(options, transfer);
  // An empty proxy turns off libcurl's own reading of the environment, which
  // would also honour ALL_PROXY and prefer the lower-case names.
  KALVO_SETOPT(options, CURLOPT_PROXY, proxy_.c_str());
  KALVO_SETOPT(options, CURLOPT_NOPROXY, noProxy_.c_str());
  KALVO_SETOPT(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Peer and host name always verified: without them anyone on the path
  // could serve a package (the digest check would still refuse it, but only
  // after the whole transfer).
  KALVO_SETOPT(options, CURLOPT_SSL_VERIFYPEER, 1L);
  KALVO_SETOPT(options, CURLOPT_SSL_VERIFYHOST, 2L);
  KALVO_SETOPT(options, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  KALVO_SETOPT(options, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  KALVO_SETOPT(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  options.trustRoots(caFile_, caDirectories_);
  KALVO_SETOPT(options, CURLOPT_HEADERFUNCTION, receiveHeader);
  KALVO_SETOPT(options, CURLOPT_HEADERDATA, &transfer);
  KALVO_SETOPT(options, CURLOPT_WRITEFUNCTION, receiveBody);
  KALVO_SETOPT(options, CURLOPT_WRITEDATA, &transfer);
  if (options.error()) return Error::text(failing + options.error().message());

  CURLcode code = curl_easy_perform(c);
  if (transfer.socketError) return Error::text(failing + transfer.socketError.message());
  if (transfer.stop) return transfer.stop;
  // An answer whose headers arrived is judged before the failure of its
  // body, as when the reader would have been given it before the body.
  if (!transfer.handedOver && (code == CURLE_OK || transfer.headersComplete)) {
    if (Error error = transfer.handOver()) return error;
  }
  if (code == CURLE_OK) return Error();
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (Error expired = deadline.err()) return Error::text(failing + expired.message());
  }
  return Error::text(failing + describe(code, errorBuffer));
}
