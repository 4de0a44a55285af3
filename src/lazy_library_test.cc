/*
 * Checks how a list of sonames is resolved to one open library, then uses libcurl and libcrypto
 * through calls whose results show that arguments and data got across. The outcome for a list is
 * remembered by the list's address for the rest of the process, so the first call on a list does
 * the opening and later calls in that test read the stored result.
 */
#include "lazy_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "digest.h"

constexpr const char* kMissing[] = {"libkalvo-missing.so.9", "libkalvo-missing.so.8", nullptr};

TEST(LazyLibraryTest, MissingFlavoursGiveEachLoaderReasonOnOneLine) {
  Error error = loadLibrary(kMissing);
  ASSERT_TRUE(error);
  const std::string& text = error.message();
  const std::string start =
      "dlopen libkalvo-missing.so.9, libkalvo-missing.so.8: libkalvo-missing.so.9: ";
  // rfind from position 0 can match only at the start, so this is a prefix check: both names come
  // first, then the first reason.
  EXPECT_EQ(text.rfind(start, 0), 0u) << text;
  EXPECT_NE(text.find("; libkalvo-missing.so.8: cannot open shared object file"), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(loadedSoname(kMissing), nullptr);
  EXPECT_EQ(librarySymbol(kMissing, "anything"), nullptr);
  // Tried once; the same answer again.
  EXPECT_EQ(loadLibrary(kMissing).message(), text);
}

TEST(LazyLibraryTest, TheFirstFlavourThatLoadsIsUsed) {
  constexpr const char* kSecondLoads[] = {"libkalvo-missing.so.9", "libc.so.6", "libm.so.6",
                                          nullptr};
  EXPECT_FALSE(loadLibrary(kSecondLoads));
  // libm.so.6 is not tried, as the search stops at the first handle it gets.
  EXPECT_STREQ(loadedSoname(kSecondLoads), "libc.so.6");
  EXPECT_NE(librarySymbol(kSecondLoads, "getpid"), nullptr);
}

TEST(LazyLibraryTest, BothLibrariesOpenAndMissingSymbolsAreNull) {
  EXPECT_FALSE(loadLibrary(kLibcurl)) << loadLibrary(kLibcurl).message();
  EXPECT_FALSE(loadLibrary(kLibcrypto)) << loadLibrary(kLibcrypto).message();
  EXPECT_NE(librarySymbol(kLibcurl, "curl_easy_init"), nullptr);
  EXPECT_EQ(librarySymbol(kLibcurl, "kalvo_no_such_function"), nullptr);
}

// curl_easy_setopt reads its one argument as the type of the option's number
// range: libcurl's answer to a valid and an invalid value of each kind shows
// the value arrived whole.
TEST(LazyLibraryTest, SetoptPassesEachKindOfArgumentOn) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
            CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_SSLVERSION, 999L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40),
            CURLE_OK);
  // Cut to 32 bits and zero-extended, -1 would arrive as 4294967295, a valid size, and the call
  // would succeed.
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(-1)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_PRIVATE, &marker), CURLE_OK);
  void* stored = nullptr;
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_PRIVATE, &stored), CURLE_OK);
  EXPECT_EQ(stored, &marker);
  curl_easy_cleanup(curl);
}

TEST(LazyLibraryTest, DigestThroughTheOpenedLibcrypto) {
  Sha256 digest;
  digest.update("abc");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(digest.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
