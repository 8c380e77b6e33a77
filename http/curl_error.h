#pragma once

#include <curl/curl.h>

#include "http/http_client.h"

namespace zuno::http {

// What was known about a transfer when libcurl ended it.
struct TransferProgress {
  bool head_arrived = false;        // the final head had been handed over
  bool connection_ready = false;    // connected (and through TLS and any proxy tunnel)
  bool request_limit_over = false;  // the request's own time limit had run out
};

// The kind of error a libcurl result means at that point of the transfer.
ErrorKind error_kind(CURLcode code, TransferProgress progress);

}  // namespace zuno::http
