/*
 * Builds the share handle that lets a profile's loops use common cookies, DNS answers and TLS
 * sessions, with callbacks that take one mutex per kind of data, so different kinds don't wait for
 * each other.
 */
#include "http/profile_core.h"

#include "base/fatal.h"

namespace zuno::http::detail {
namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* core) {
  static_cast<ProfileCore*>(core)->locks[data].unlock();
}

}  // namespace

ProfileCore::ProfileCore(bool direct) : direct(direct), share(curl_share_init()) {
  if (!share) fatal("unable to build the HTTP client: out of memory");
  // libcurl hands `this` back to the callbacks, so the core must keep its address while the share
  // is in use.
  bool ok = curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK;
  // Cookies make the jar; DNS answers and TLS sessions just save round trips.
  for (curl_lock_data data :
       {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) fatal("unable to build the HTTP client: cannot share the cookie jar");
}

}  // namespace zuno::http::detail
