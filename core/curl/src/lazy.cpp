#include "core/curl/lazy.h"

#include <dlfcn.h>

#include <cstdarg>

// This file defines the libcurl functions the program calls. Hidden, so
// they never stand in for the library's own inside the library, whoever
// loads it; the callers' macro checks of option types stay on elsewhere.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace core::curl {
namespace {

// One pointer per function, typed from the library's own declarations.
struct Api {
  void* lib = nullptr;
  std::string error;  // why lib is null
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

template <class F>
bool find(void* lib, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out) error = std::string("libcurl has no ") + name;
  return out != nullptr;
}

// Opens `file` and resolves every function; on any failure the handle is
// closed again and only the reason is kept.
Api open_api(const char* file) {
  Api a;
  void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    a.error = std::string("libcurl could not be loaded: ") + (why ? why : file);
    return a;
  }
  const bool all = find(lib, "curl_global_init", a.global_init, a.error) &&
                   find(lib, "curl_easy_init", a.easy_init, a.error) &&
                   find(lib, "curl_easy_setopt", a.easy_setopt, a.error) &&
                   find(lib, "curl_easy_perform", a.easy_perform, a.error) &&
                   find(lib, "curl_easy_cleanup", a.easy_cleanup, a.error) &&
                   find(lib, "curl_easy_getinfo", a.easy_getinfo, a.error) &&
                   find(lib, "curl_easy_strerror", a.easy_strerror, a.error) &&
                   find(lib, "curl_easy_escape", a.easy_escape, a.error) && find(lib, "curl_free", a.free, a.error) &&
                   find(lib, "curl_slist_append", a.slist_append, a.error) &&
                   find(lib, "curl_slist_free_all", a.slist_free_all, a.error) &&
                   find(lib, "curl_url", a.url, a.error) && find(lib, "curl_url_cleanup", a.url_cleanup, a.error) &&
                   find(lib, "curl_url_get", a.url_get, a.error) && find(lib, "curl_url_set", a.url_set, a.error);
  if (!all) {
    ::dlclose(lib);
    return a;
  }
  a.lib = lib;
  return a;
}

// The process's one loading, on the first call from any thread; kept open.
const Api& api() {
  static const Api a = open_api(kLibrary);
  return a;
}

// The loaded functions, or null when libcurl is not there.
const Api* ready() {
  const Api& a = api();
  return a.lib ? &a : nullptr;
}

}  // namespace

core::Status loaded() {
  if (ready()) return core::ok();
  return core::fail(api().error);
}

namespace detail {
core::Status try_library(const char* file) {
  Api a = open_api(file);
  if (!a.lib) return core::fail(a.error);
  ::dlclose(a.lib);
  return core::ok();
}
}  // namespace detail

}  // namespace core::curl

using core::curl::ready;

// The two variadic functions start their argument list after an enum, as
// their declarations (and libcurl's own definitions) have it.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* a = ready();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* a = ready();
  return a ? a->easy_init() : nullptr;
}

// The one argument after the option has the type its number names, as
// libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  auto* a = ready();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      rc = a->easy_setopt(c, option, va_arg(ap, long));
      break;
    case CURLOPTTYPE_FUNCTIONPOINT:
      rc = a->easy_setopt(c, option, va_arg(ap, void (*)()));
      break;
    case CURLOPTTYPE_OFF_T:
      rc = a->easy_setopt(c, option, va_arg(ap, curl_off_t));
      break;
    default:  // object pointers, and a blob's
      rc = a->easy_setopt(c, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  auto* a = ready();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a->easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* c) {
  auto* a = ready();
  return a ? a->easy_perform(c) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* c) {
  if (auto* a = ready()) a->easy_cleanup(c);
}

const char* curl_easy_strerror(CURLcode code) {
  auto* a = ready();
  return a ? a->easy_strerror(code) : core::curl::api().error.c_str();
}

char* curl_easy_escape(CURL* c, const char* s, int length) {
  auto* a = ready();
  return a ? a->easy_escape(c, s, length) : nullptr;
}

void curl_free(void* p) {
  if (auto* a = ready()) a->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  auto* a = ready();
  return a ? a->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* a = ready()) a->slist_free_all(list);
}

CURLU* curl_url() {
  auto* a = ready();
  return a ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (auto* a = ready()) a->url_cleanup(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  auto* a = ready();
  return a ? a->url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  auto* a = ready();
  return a ? a->url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
