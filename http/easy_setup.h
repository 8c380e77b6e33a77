#pragma once

#include <curl/curl.h>

#include <optional>
#include <string_view>

#include "http/curl_handles.h"
#include "http/form_reader.h"
#include "http/http_client.h"

namespace zuno::http::detail {

// A new easy handle with what every transfer of a profile keeps: the profile's cookie jar,
// HTTP/1.1 only, redirects left to us, the built-in root store and the head and body callbacks
// (their data is set per hop). Null when libcurl refuses.
CurlEasy new_easy_handle(CURLSH* share, curl_write_callback on_header, curl_write_callback on_body);

// What one hop sets on its handle; every setting an earlier hop on the same handle may have
// changed is set again.
struct Hop {
  const Request& request;
  FormReader* form;
  // Empty for none.
  std::string_view proxy;
  // Unset: no limit.
  std::optional<long> timeout_ms;
  // Given to libcurl's callbacks and CURLINFO_PRIVATE.
  void* owner;
  char* error_text;
  CurlSlist& header_lines;
};

// False when libcurl refused a setting (out of memory).
bool configure_hop(CURL* easy, const Hop& hop);

}  // namespace zuno::http::detail
