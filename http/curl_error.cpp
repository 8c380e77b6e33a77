#include "http/curl_error.h"

namespace zuno::http {

ErrorKind error_kind(CURLcode code, TransferProgress progress) {
  const bool head = progress.head_arrived;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      // The connection limit and the request's own limit end with the same code; a connection
      // that never got ready before the request's limit ran out is a connection failure.
      return (!head && !progress.connection_ready && !progress.request_limit_over)
                 ? ErrorKind::connect
                 : ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return head ? ErrorKind::body : ErrorKind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return head ? ErrorKind::body : ErrorKind::builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::redirect;
    default:
      return head ? ErrorKind::body : ErrorKind::request;
  }
}

}  // namespace zuno::http
