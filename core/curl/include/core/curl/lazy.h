// libcurl's functions that this program calls, each the library's own once
// it is loaded: the first call into any of them maps libcurl (and the two
// dozen libraries it needs, about 10 ms of a start here), so a run that
// makes no web request and sends no mail never pays for them. Callers use
// <curl/curl.h> as usual.
//
// When libcurl cannot be loaded, curl_easy_init and curl_url answer null,
// curl_global_init and the rest their library's failure code, and
// curl_easy_strerror the loader's reason. Thread-safe: the library is
// loaded once, whichever thread calls first.
#pragma once

#include <string>

#include "core/result.h"

namespace core::curl {

// The library's file name, as its package installs it.
inline constexpr const char* kLibrary = "libcurl.so.4";

// Loads libcurl if no call has yet; ok when it is there.
core::Status loaded();

namespace detail {
// Whether the named library opens and has every function used here, in a
// handle of its own that is closed again; the same reasons as loaded().
core::Status try_library(const char* file);
}  // namespace detail

}  // namespace core::curl
