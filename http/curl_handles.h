#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>

namespace zuno::http {

// One move-only owner per libcurl / OpenSSL handle type. Copying an owning holder is how
// double frees start, so none of these can be copied.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;
using CurlShare = std::unique_ptr<CURLSH, ShareDeleter>;
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;
using X509Store = std::unique_ptr<X509_STORE, X509StoreDeleter>;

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
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

}  // namespace zuno::http
