// libcurl, opened at the first transfer of the run instead of linked into the program: with it
// come OpenSSL and, through its LDAP and RTMP support, GnuTLS and p11-kit, whose set-ups at load
// time keep about 4 MB resident in a window that has not made a request yet (the sign-in screen
// makes none). The updater and the native HTTP of the page call it through this table.
#pragma once

#include <curl/curl.h>

namespace quorella::updater {

struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, opened and globally set up once (its global set-up, OpenSSL's with it, at the
// first transfer and not at start); nullptr when it cannot be opened or set up. Safe from any
// thread. The reason of a failure goes to stderr once.
const Curl* curl();

}  // namespace quorella::updater
