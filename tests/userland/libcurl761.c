/* A stand-in for libcurl 7.61.1, the version of RHEL 8 and its rebuilds,
 * for a root that has a newer one: soname libcurl.so.4, every entry point
 * the installer calls, passed on to the real library, which is opened by its
 * full path REAL_LIBCURL, and version 7.61.1 from curl_version_info.
 *
 * Like 7.61, it has no URL API (curl_url and the rest came with 7.62). A
 * copy of the real file with those names renamed would not do: the real
 * library calls its own curl_url and would no longer load.
 *
 * Built on the build host, run in a Debian 11 root (glibc 2.31): dlopen and
 * dlsym are bound to their first version, which every glibc has, rather
 * than to the one glibc 2.34 moved into libc. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>

__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");

/* Where the userland test puts the root's real libcurl. */
#define REAL_LIBCURL "/usr/local/lib/kalvo-real-libcurl.so.4"

/* The real library's `name`, or NULL when it cannot be had. */
static void* real(const char* name) {
  static void* library;
  if (library == NULL) library = dlopen(REAL_LIBCURL, RTLD_NOW | RTLD_LOCAL);
  return library != NULL ? dlsym(library, name) : NULL;
}

#define REAL(type, name) ((type)real(#name))

CURL* curl_easy_init(void) {
  CURL* (*f)(void) = REAL(CURL * (*)(void), curl_easy_init);
  return f != NULL ? f() : NULL;
}

void curl_easy_cleanup(CURL* curl) {
  void (*f)(CURL*) = REAL(void (*)(CURL*), curl_easy_cleanup);
  if (f != NULL) f(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  CURLcode (*f)(CURL*) = REAL(CURLcode(*)(CURL*), curl_easy_perform);
  return f != NULL ? f(curl) : CURLE_FAILED_INIT;
}

/* curl_easy_setopt and curl_easy_getinfo: one argument follows the code.
 * Here, on x86-64 only, every kind of it (long, pointer, function pointer,
 * curl_off_t) travels as one 64-bit integer, so it is passed on as it came. */
_Static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(curl_off_t) == 8,
               "an LP64 host");
#define FORWARD_ONE_ARGUMENT(name, Code)                                        \
  CURLcode name(CURL* curl, Code code, ...) {                                   \
    CURLcode (*f)(CURL*, Code, ...) = REAL(CURLcode(*)(CURL*, Code, ...), name); \
    if (f == NULL) return CURLE_FAILED_INIT;                                    \
    va_list arguments;                                                          \
    va_start(arguments, code);                                                  \
    CURLcode result = f(curl, code, va_arg(arguments, long));                   \
    va_end(arguments);                                                          \
    return result;                                                              \
  }
FORWARD_ONE_ARGUMENT(curl_easy_setopt, CURLoption)
FORWARD_ONE_ARGUMENT(curl_easy_getinfo, CURLINFO)

const char* curl_easy_strerror(CURLcode code) {
  const char* (*f)(CURLcode) = REAL(const char* (*)(CURLcode), curl_easy_strerror);
  return f != NULL ? f(code) : "no real libcurl";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  struct curl_slist* (*f)(struct curl_slist*, const char*) =
      REAL(struct curl_slist * (*)(struct curl_slist*, const char*), curl_slist_append);
  return f != NULL ? f(list, text) : NULL;
}

void curl_slist_free_all(struct curl_slist* list) {
  void (*f)(struct curl_slist*) = REAL(void (*)(struct curl_slist*), curl_slist_free_all);
  if (f != NULL) f(list);
}

void curl_free(void* pointer) {
  void (*f)(void*) = REAL(void (*)(void*), curl_free);
  if (f != NULL) f(pointer);
}

/* The real library's description with 7.61.1's version, at the first age:
 * the fields every caller may read. */
curl_version_info_data* curl_version_info(CURLversion age) {
  static curl_version_info_data data;
  curl_version_info_data* (*f)(CURLversion) =
      REAL(curl_version_info_data * (*)(CURLversion), curl_version_info);
  curl_version_info_data* from = f != NULL ? f(age) : NULL;
  if (from != NULL) {
    data.host = from->host;
    data.features = from->features;
    data.ssl_version = from->ssl_version;
    data.libz_version = from->libz_version;
    data.protocols = from->protocols;
  }
  data.age = CURLVERSION_FIRST;
  data.version = "7.61.1";
  data.version_num = 0x073d01;
  return &data;
}
