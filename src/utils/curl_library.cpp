// The libcurl calls the program makes, answered by libcurl loaded on the
// first of them. Linked at start, libcurl and the ~27 libraries it needs
// cost every process about 20 ms before main, though most starts (and the
// supervisor) never make a call. Without the library every call fails as
// libcurl's own calls fail: no handle, CURLE_FAILED_INIT.
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "utils/http_client.h"
#include "utils/log.h"

// Ours alone: the loaded library must never bind its own calls to these.
#pragma GCC visibility push(hidden)
#include <curl/curl.h>

namespace {

struct Library {
  std::string error;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
};

template <typename F>
bool Resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

constexpr const char* kLibraryName = "libcurl.so.4";

Library Load() {
  Library lib;
  void* h = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    lib.error = std::string("libcurl could not be loaded: ") + (e ? e : "unknown error");
    // Once, here: every later call only fails.
    utils::Logf("Failed to load %s (%s); every outgoing HTTP call fails", kLibraryName, e ? e : "unknown error");
    return lib;
  }
  // All or none: a half-resolved library would fail in odd places.
  const bool all =
      Resolve(h, "curl_global_init", lib.global_init) && Resolve(h, "curl_easy_init", lib.easy_init) &&
      Resolve(h, "curl_easy_setopt", lib.easy_setopt) && Resolve(h, "curl_easy_perform", lib.easy_perform) &&
      Resolve(h, "curl_easy_cleanup", lib.easy_cleanup) && Resolve(h, "curl_easy_getinfo", lib.easy_getinfo) &&
      Resolve(h, "curl_easy_strerror", lib.easy_strerror) && Resolve(h, "curl_slist_append", lib.slist_append) &&
      Resolve(h, "curl_slist_free_all", lib.slist_free_all) && Resolve(h, "curl_url", lib.url) &&
      Resolve(h, "curl_url_cleanup", lib.url_cleanup) && Resolve(h, "curl_url_set", lib.url_set) &&
      Resolve(h, "curl_url_get", lib.url_get) && Resolve(h, "curl_url_strerror", lib.url_strerror) &&
      Resolve(h, "curl_free", lib.free);
  if (!all) {
    lib = Library{};
    lib.error = "libcurl could not be loaded: a function is missing";
    utils::Logf("Failed to load %s (a function is missing); every outgoing HTTP call fails", kLibraryName);
  }
  return lib;
}

const Library& Curl() {
  static const Library lib = Load();
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& l = Curl();
  return l.global_init ? l.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto& l = Curl();
  return l.easy_init ? l.easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& l = Curl();
  if (!l.easy_setopt) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = l.easy_setopt(curl, option, va_arg(ap, long));
  else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    rc = l.easy_setopt(curl, option, va_arg(ap, curl_off_t));
  else  // data, function and blob pointers
    rc = l.easy_setopt(curl, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& l = Curl();
  return l.easy_perform ? l.easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  const auto& l = Curl();
  if (l.easy_cleanup) l.easy_cleanup(curl);
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& l = Curl();
  if (!l.easy_getinfo) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return l.easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& l = Curl();
  return l.easy_strerror ? l.easy_strerror(code) : l.error.c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const auto& l = Curl();
  return l.slist_append ? l.slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  const auto& l = Curl();
  if (l.slist_free_all) l.slist_free_all(list);
}

CURLU* curl_url(void) {
  const auto& l = Curl();
  return l.url ? l.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  const auto& l = Curl();
  if (l.url_cleanup) l.url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto& l = Curl();
  return l.url_set ? l.url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto& l = Curl();
  return l.url_get ? l.url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto& l = Curl();
  return l.url_strerror ? l.url_strerror(code) : l.error.c_str();
}

void curl_free(void* p) {
  const auto& l = Curl();
  if (l.free) l.free(p);
}

}  // extern "C"

#pragma GCC visibility pop

namespace utils {

Result<void> HttpClientReady() {
  const auto& l = Curl();
  if (l.easy_init) return {};
  return Fail(l.error);
}

}  // namespace utils
