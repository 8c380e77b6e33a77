#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include "base/c_handle.h"

namespace zuno::http {

// The libcurl and OpenSSL handles this layer keeps.
using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlShare = CHandle<CURLSH, curl_share_cleanup>;
using X509Store = CHandle<X509_STORE, X509_STORE_free>;

// A header list grows by appending; curl_slist_append returns the new head (or null on failure,
// leaving the old list intact), so the owner is updated in one place.
class CurlSlist {
 public:
  bool append(const char* line) {
    curl_slist* head = curl_slist_append(list_.get(), line);
    if (!head) return false;
    list_.release();
    list_.reset(head);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  CHandle<curl_slist, curl_slist_free_all> list_;
};

}  // namespace zuno::http
