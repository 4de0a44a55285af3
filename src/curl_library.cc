// The part of libcurl's interface that the download uses, defined here and
// passed on to libcurl, which is opened on the first call (lazy_library.h).
// The program is therefore not linked with libcurl: only a run that
// downloads loads it and the libraries it depends on. Without libcurl each
// function fails as libcurl itself reports a failure (a null handle, an
// error code); fetch asks loadLibrary(kLibcurl) first for the reason.
#define CURL_DISABLE_TYPECHECK  // the definitions below would read as its macros
#include <curl/curl.h>

#include <cstdarg>

#include "lazy_library.h"

static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8,
              "libcurl.so.4 is the soname of libcurl 7 and 8");

namespace {

// Declares `real`, the libcurl function `name`, or nullptr without libcurl.
#define KALVO_CURL_FUNCTION(name)                    \
  static decltype(&::name) cache_##name = nullptr; \
  auto* real = lazyFunction(cache_##name, kLibcurl, #name)

using AnyFunction = void (*)();

// The handle type of curl_url_get, whose constness differs between versions.
template <typename>
struct FirstParameter;
template <typename Result, typename First, typename... Rest>
struct FirstParameter<Result (*)(First, Rest...)> {
  using type = First;
};
using UrlToRead = FirstParameter<decltype(&::curl_url_get)>::type;

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  KALVO_CURL_FUNCTION(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  KALVO_CURL_FUNCTION(curl_easy_cleanup);
  if (real != nullptr) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  KALVO_CURL_FUNCTION(curl_easy_perform);
  return real != nullptr ? real(curl) : CURLE_FAILED_INIT;
}

// curl_easy_setopt and curl_easy_getinfo. curl.h declares the parameter
// before their "..." as an enum, which default argument promotions turn into
// an int: va_start on such a parameter is undefined behaviour (clang's
// -Wvarargs). These take an int instead, a type that promotions leave alone
// and that the calling convention passes exactly as the enum, a 32-bit
// integer of the same value in the same register, and they pass the value on
// with its enum type. A C function cannot be declared twice with different
// parameter types in one unit, so they have C++ names of their own and the
// symbol names the rest of the program calls (with curl.h's declarations) as
// their assembler names.
CURLcode forwardEasySetopt(CURL* curl, int option, ...) __asm__("curl_easy_setopt");
CURLcode forwardEasyGetinfo(CURL* curl, int info, ...) __asm__("curl_easy_getinfo");

// One argument follows the option, of the type that the option's number
// range names; it is read as that type and passed on as it is.
CURLcode forwardEasySetopt(CURL* curl, int option, ...) {
  KALVO_CURL_FUNCTION(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  const auto code = static_cast<CURLoption>(option);
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, code, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, code, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, code, va_arg(arguments, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, code, va_arg(arguments, curl_off_t));
  } else {
    result = real(curl, code, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every piece of information is written through one pointer argument.
CURLcode forwardEasyGetinfo(CURL* curl, int info, ...) {
  KALVO_CURL_FUNCTION(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  CURLcode result = real(curl, static_cast<CURLINFO>(info), va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  KALVO_CURL_FUNCTION(curl_easy_strerror);
  return real != nullptr ? real(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  KALVO_CURL_FUNCTION(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  KALVO_CURL_FUNCTION(curl_slist_free_all);
  if (real != nullptr) real(list);
}

CURLU* curl_url() {
  KALVO_CURL_FUNCTION(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  KALVO_CURL_FUNCTION(curl_url_cleanup);
  if (real != nullptr) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  KALVO_CURL_FUNCTION(curl_url_set);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(UrlToRead url, CURLUPart part, char** text, unsigned int flags) {
  KALVO_CURL_FUNCTION(curl_url_get);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* pointer) {
  KALVO_CURL_FUNCTION(curl_free);
  if (real != nullptr) real(pointer);
}

}  // extern "C"
