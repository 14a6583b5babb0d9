// libcurl reached through the loader: mapped only by the first call, and
// every kind of option argument handed on as the library reads it.
#include "core/curl/lazy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/temp_dir.h"

namespace {

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find("libcurl") != std::string::npos;
}

// First in this file: each case runs in a process of its own under CTest.
TEST(CurlLoader, NothingIsMappedBeforeTheFirstCall) {
  EXPECT_FALSE(curl_mapped());
  ASSERT_TRUE(core::curl::loaded().ok()) << core::curl::loaded().error();
  EXPECT_TRUE(curl_mapped());
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A file read through file://, with a long, pointers, a function and an
// off_t among its options: the off_t is where the read resumes.
TEST(CurlLoader, EachKindOfOptionReachesTheLibrary) {
  testsupport::TempDir dir("curl-loader");
  const std::string path = dir / "body.txt", text = std::string(4000, 'x') + std::string(1000, 'y');
  std::ofstream(path) << text;
  struct Case {
    curl_off_t from;
    CURLcode want;
    std::string got;
  } cases[] = {{0, CURLE_OK, text}, {4000, CURLE_OK, std::string(1000, 'y')}, {6000, CURLE_BAD_DOWNLOAD_RESUME, ""}};
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  for (const Case& c : cases) {
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string got;
    const std::string url = "file://" + path;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, c.from), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(easy), c.want) << c.from;
    EXPECT_EQ(got, c.got) << c.from;
    curl_off_t size = -1;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, static_cast<curl_off_t>(c.got.size())) << c.from;
    curl_easy_cleanup(easy);
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_BAD_DOWNLOAD_RESUME), "Couldn't resume download");
}

TEST(CurlLoader, UrlsEscapesAndListsGoThroughToo) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://Example.org:8443/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.org");
  curl_free(host);
  curl_url_cleanup(u);

  CURL* easy = curl_easy_init();
  char* escaped = curl_easy_escape(easy, "a b&c", 0);
  EXPECT_STREQ(escaped, "a%20b%26c");
  curl_free(escaped);
  curl_easy_cleanup(easy);

  curl_slist* list = curl_slist_append(nullptr, "one");
  list = curl_slist_append(list, "two");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->next->data, "two");
  curl_slist_free_all(list);
}

TEST(CurlLoader, AMissingLibraryIsAReasonNotACrash) {
  auto st = core::curl::detail::try_library("libtovu-no-such-curl.so.4");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("libcurl could not be loaded: "), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("libtovu-no-such-curl.so.4"), std::string::npos) << st.error();
  // A library without curl's functions is refused by name.
  auto other = core::curl::detail::try_library("libz.so.1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "libcurl has no curl_global_init");
  EXPECT_TRUE(core::curl::detail::try_library(core::curl::kLibrary).ok());
}

}  // namespace
