#include <curl/curl.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

bool CurlLoaded() {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// Before main and any test: what the program's start pays for.
const bool loaded_at_start = CurlLoaded();

// The first call loads libcurl, and each kind of option value (number,
// pointer, file size) reaches it as given, as its answers to good and bad
// values show.
TEST(CurlLibrary, LoadedOnTheFirstCallWithOptionsPassedThrough) {
  EXPECT_FALSE(loaded_at_start) << "libcurl is linked again: every start pays for loading it";
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(CurlLoaded());

  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(-1)), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:9/a b"), CURLE_OK);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:9/a b");
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(c);
}

}  // namespace
