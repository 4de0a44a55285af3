#include "lazy_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "digest.h"

TEST(LazyLibraryTest, MissingLibraryGivesTheLoaderReason) {
  Error error = loadLibrary("libkalvo-missing.so.9");
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message().rfind("dlopen libkalvo-missing.so.9: ", 0), 0u) << error.message();
  EXPECT_NE(error.message().find("No such file"), std::string::npos) << error.message();
  EXPECT_EQ(librarySymbol("libkalvo-missing.so.9", "anything"), nullptr);
  // Tried once; the same answer again.
  EXPECT_EQ(loadLibrary("libkalvo-missing.so.9").message(), error.message());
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
  EXPECT_EQ(digest.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
