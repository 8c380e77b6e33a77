#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "http/curl_handles.h"

namespace zuno::http {

// The public roots (and any development roots) compiled into the program.
extern const std::string_view embedded_roots_pem;

// A certificate store that trusts every certificate of `pem` and, when `extra_file` is not
// empty, of that PEM file. Only the subjects of `pem`'s certificates are read up front; each is
// decoded and added to the store the first time a verification looks for its subject, from
// whichever thread. Fails when a source yields no certificate.
Result<X509Store, std::string> build_root_store(std::string_view pem,
                                                const std::string& extra_file);

// The store every TLS connection verifies against, built once and never per connection. Fatal if
// it cannot be built.
X509_STORE* shared_root_store();
// Builds the shared store ahead of its first use, when it can be built; a failure is left for
// that first use to report, as it always has been. Whether the store is ready.
bool prepare_shared_root_store();

}  // namespace zuno::http
