#include "http/root_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "base/fatal.h"
#include "base/settings.h"

namespace zuno::http {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// Adds every certificate the BIO holds; the count of those added.
int add_certificates(X509_STORE* store, BIO* bio) {
  int added = 0;
  while (Certificate certificate{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  // The loop ends on the "no start line" error at the end of the input.
  ERR_clear_error();
  return added;
}

}  // namespace

Result<X509Store, std::string> build_root_store(std::string_view pem,
                                                const std::string& extra_file) {
  using Out = Result<X509Store, std::string>;
  X509Store store{X509_STORE_new()};
  if (!store) return Out::failure("cannot allocate a certificate store");
  Bio builtin{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
  if (!builtin || add_certificates(store.get(), builtin.get()) == 0) {
    return Out::failure("no built-in root certificate could be read");
  }
  if (!extra_file.empty()) {
    Bio file{BIO_new_file(extra_file.c_str(), "r")};
    if (!file) return Out::failure("cannot open the certificate file " + extra_file);
    if (add_certificates(store.get(), file.get()) == 0) {
      return Out::failure("no certificate in " + extra_file);
    }
  }
  return store;
}

X509_STORE* shared_root_store() {
  // Never freed: every connection's SSL context holds a reference to it.
  static X509_STORE* const store = [] {
    auto built = build_root_store(embedded_roots_pem, extra_ca_file());
    if (!built) fatal("unable to build the HTTP client: " + built.error());
    return built.value().release();
  }();
  return store;
}

}  // namespace zuno::http
