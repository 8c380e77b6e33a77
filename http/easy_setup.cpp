#include "http/easy_setup.h"

#include <openssl/ssl.h>

#include <string>

#include "base/text.h"
#include "http/root_certificates.h"
#include "http/tls_read_ahead.h"

namespace zuno::http::detail {
namespace {

constexpr long connect_limit_ms = 15000;
// libcurl allocates the upload buffer for every transfer over TLS; bodies are the exception.
constexpr long small_upload_buffer = 16 * 1024;
constexpr long body_upload_buffer = 64 * 1024;

// CURLOPT_SSL_CTX_FUNCTION: every connection verifies against the one shared store.
CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  SSL_CTX_set1_cert_store(context, shared_root_store());
  read_ahead_by_default(context);
  return CURLE_OK;
}

}  // namespace

CurlEasy new_easy_handle(CURLSH* share, curl_write_callback on_header,
                         curl_write_callback on_body) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy.get(), option, value) == CURLE_OK;
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share);
  // An empty file name switches the cookie engine on without reading anything.
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the transfer, not by libcurl: it keeps a custom method across 301
  // to 303 and carries no notion of which headers to drop.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, user_agent);
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No certificate file or directory of the machine: the built-in store comes in through
  // the SSL context callback.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_WRITEFUNCTION, on_body);
  if (!ok) return CurlEasy();
  return easy;
}

bool configure_hop(CURL* easy, const Hop& hop) {
  const Request& r = hop.request;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, hop.owner);
  set(CURLOPT_URL, r.url.c_str());
  // The address is already in its final form; libcurl must not resolve dot segments again.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_ERRORBUFFER, hop.error_text);
  set(CURLOPT_HEADERDATA, hop.owner);
  set(CURLOPT_WRITEDATA, hop.owner);
  set(CURLOPT_TIMEOUT_MS, hop.timeout_ms.value_or(0L));
  // Set even when empty: the empty text is what stops libcurl reading the environment itself.
  const std::string proxy(hop.proxy);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOBODY, r.method == "HEAD" ? 1L : 0L);
  bool custom = r.method != "HEAD" && (r.method != "GET" || r.body || hop.form);
  set(CURLOPT_CUSTOMREQUEST, custom ? r.method.c_str() : static_cast<const char*>(nullptr));
  set(CURLOPT_UPLOAD_BUFFERSIZE, r.body ? body_upload_buffer : small_upload_buffer);
  bool has_content_type = false;
  for (const Header& header : r.headers) {
    if (equals_ignoring_ascii_case(header.name, "Content-Type")) has_content_type = true;
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    ok = ok && hop.header_lines.append(line.c_str());
  }
  ok = ok && set_form_body(easy, hop.form);
  if (r.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    set(CURLOPT_POSTFIELDS, r.body->data());
    // A body gets no form-urlencoded type that its sender didn't choose.
    if (!has_content_type) ok = ok && hop.header_lines.append("Content-Type:");
  }
  // libcurl would announce bodies over 1 MiB with "Expect: 100-continue" and then wait for
  // the server.
  ok = ok && hop.header_lines.append("Expect:");
  set(CURLOPT_HTTPHEADER, hop.header_lines.get());
  return ok;
}

}  // namespace zuno::http::detail
