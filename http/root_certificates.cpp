#include "http/root_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/c_handle.h"
#include "base/fatal.h"
#include "base/settings.h"

namespace zuno::http {
namespace {

using Bio = CHandle<BIO, BIO_free>;
using Certificate = CHandle<X509, X509_free>;
using Name = CHandle<X509_NAME, X509_NAME_free>;

// ---- Finding a certificate's subject without decoding the certificate ----

struct DerElement {
  std::uint8_t tag = 0;
  std::size_t size = 0;  // header and contents
  std::string_view contents;
};

constexpr std::uint8_t der_integer = 0x02;
constexpr std::uint8_t der_sequence = 0x30;
constexpr std::uint8_t der_version = 0xa0;  // [0] EXPLICIT, absent from version 1 certificates

// The element `der` starts with. DER allows only definite lengths, and no certificate field
// before the subject needs a high tag number or a length beyond four bytes.
std::optional<DerElement> read_der_element(std::string_view der) {
  if (der.size() < 2) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(der[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = static_cast<std::uint8_t>(der[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < header + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(der[header + i]);
    }
    header += count;
  }
  if (der.size() - header < length) return std::nullopt;
  return DerElement{tag, header + length, der.substr(header, length)};
}

// The subject Name of a certificate, decoded on its own: Certificate and tbsCertificate
// SEQUENCEs, then version, serialNumber, signature, issuer and validity come before it. Decoding
// the name alone costs a small fraction of decoding the certificate.
Name read_subject(std::string_view der) {
  auto certificate = read_der_element(der);
  if (!certificate || certificate->tag != der_sequence) return nullptr;
  auto tbs = read_der_element(certificate->contents);
  if (!tbs || tbs->tag != der_sequence) return nullptr;
  std::string_view rest = tbs->contents;
  auto take = [&rest](std::uint8_t tag) -> std::optional<DerElement> {
    auto element = read_der_element(rest);
    if (!element || element->tag != tag) return std::nullopt;
    rest.remove_prefix(element->size);
    return element;
  };
  if (!rest.empty() && static_cast<std::uint8_t>(rest[0]) == der_version && !take(der_version)) {
    return nullptr;
  }
  for (std::uint8_t tag : {der_integer, der_sequence, der_sequence, der_sequence}) {
    if (!take(tag)) return nullptr;
  }
  const char* subject_start = rest.data();
  auto subject = take(der_sequence);
  if (!subject) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(subject_start);
  Name name{d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subject->size))};
  // A name that does not decode leaves an error behind; the certificate is just passed over.
  if (!name) ERR_clear_error();
  return name;
}

// Adds `certificate` to `store` with its extensions already worked out. OpenSSL works them out
// on a certificate's first use, under its lock, but later readers check that the work is done
// without taking the lock; done before the store publishes the certificate, verifiers on other
// threads never see it half made.
bool add_settled(X509_STORE* store, X509* certificate) {
  X509_check_purpose(certificate, -1, 0);
  return X509_STORE_add_cert(store, certificate) == 1;
}

// ---- The embedded roots, decoded on demand ----

// The built-in certificates by subject. Verification asks the store for an issuer by name; when
// the store has none, OpenSSL asks this index (through the lookup method below), which decodes
// every certificate of that name and adds it to the store, so the store answers that name by
// itself from then on. A connection needs one or two roots, so the rest are never decoded.
class RootIndex {
 public:
  // Keeps `der` when its subject can be read.
  void add(std::vector<std::uint8_t> der) {
    Name subject = read_subject({reinterpret_cast<const char*>(der.data()), der.size()});
    if (subject) entries_.push_back(Entry{std::move(der), std::move(subject), nullptr, false});
  }

  bool empty() const { return entries_.empty(); }

  // Orders the index by subject and adds to `store` every certificate whose subject another one
  // shares (a root re-issued under its old name). The store stops asking the index about a name
  // once it holds one certificate of it, so namesakes added one by one on demand could leave a
  // verifier on another thread, looking in between, with only the first. Namesakes keep the
  // bundle's order, which decides the one a verifier tries first.
  void prepare(X509_STORE* store) {
    std::stable_sort(entries_.begin(), entries_.end(), BySubject{});
    for (auto run = entries_.begin(); run != entries_.end();) {
      auto run_end = std::upper_bound(run, entries_.end(), run->subject.get(), BySubject{});
      if (run_end - run > 1) {
        for (auto entry = run; entry != run_end; ++entry) decode(store, *entry);
      }
      run = run_end;
    }
  }

  // Puts every certificate named `subject` into `store`: one of them, still owned by the index,
  // or null when none decodes. The store's verifiers call this from any thread; the lock also
  // keeps two of them from decoding the same certificate.
  X509* add_to_store(X509_STORE* store, const X509_NAME* subject) {
    std::lock_guard lock(mutex_);
    X509* found = nullptr;
    auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), subject, BySubject{});
    for (auto entry = first; entry != last; ++entry) {
      if (!entry->certificate && !entry->unreadable) decode(store, *entry);
      if (entry->certificate && !found) found = entry->certificate.get();
    }
    return found;
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> der;  // until decoded
    Name subject;
    Certificate certificate;
    bool unreadable;
  };

  // X509_NAME_cmp orders names by their canonical encodings, which d2i_X509_NAME has cached.
  struct BySubject {
    static const X509_NAME* name(const Entry& entry) { return entry.subject.get(); }
    static const X509_NAME* name(const X509_NAME* subject) { return subject; }
    bool operator()(const auto& a, const auto& b) const {
      return X509_NAME_cmp(name(a), name(b)) < 0;
    }
  };

  static void decode(X509_STORE* store, Entry& entry) {
    // Runs inside a handshake's verification: a failure here must not leave errors in the
    // thread's queue for the TLS layer to mistake for its own.
    ERR_set_mark();
    const unsigned char* bytes = entry.der.data();
    Certificate certificate{d2i_X509(nullptr, &bytes, static_cast<long>(entry.der.size()))};
    if (certificate && add_settled(store, certificate.get())) {
      entry.certificate = std::move(certificate);
    } else {
      entry.unreadable = true;
    }
    ERR_pop_to_mark();
    entry.der = {};
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

RootIndex* index_of(const X509_LOOKUP* lookup) {
  return static_cast<RootIndex*>(X509_LOOKUP_get_method_data(lookup));
}

// X509_LOOKUP_meth_set_get_by_subject: called without the store's lock when the store holds no
// certificate of `name`.
int find_roots_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                          X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  RootIndex* index = index_of(lookup);
  if (!index) return 0;
  X509* certificate = index->add_to_store(X509_LOOKUP_get_store(lookup), name);
  if (!certificate || X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
  // The caller takes its own reference from `found` and never releases this one, as with
  // OpenSSL's own lookups; the store and the index keep the certificate alive meanwhile.
  X509_free(certificate);
  return 1;
}

// X509_LOOKUP_meth_set_free: the index goes with the store it serves.
void free_root_index(X509_LOOKUP* lookup) {
  delete index_of(lookup);
}

// One method for every store, never freed: a store's lookup refers to it until the store goes.
X509_LOOKUP_METHOD* root_index_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("zuno embedded roots");
    if (made && X509_LOOKUP_meth_set_get_by_subject(made, &find_roots_by_subject) == 1 &&
        X509_LOOKUP_meth_set_free(made, &free_root_index) == 1) {
      return made;
    }
    X509_LOOKUP_meth_free(made);
    return static_cast<X509_LOOKUP_METHOD*>(nullptr);
  }();
  return method;
}

// The bytes of a block's base64 body, white space removed. OpenSSL's table-driven decoder reads
// the bundle several times faster than the character-at-a-time one for JSON payloads, and the
// index reads all of it. It turns each '=' of padding into a zero byte, dropped here.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  // EVP_DecodeBlock lets '=' stand anywhere in the last four characters.
  const std::size_t padding_at = std::min(text.find('='), text.size());
  const std::size_t padding = text.size() - padding_at;
  if (padding > 2 || text.find_first_not_of('=', padding_at) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0) {
    return std::nullopt;
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Indexes the DER of every certificate block of `pem`. Like PEM_read_bio_X509, it passes over
// text between blocks and blocks of other kinds; unlike it, a block that cannot be read ends
// nothing but that block.
void index_certificates(std::string_view pem, RootIndex& index) {
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view dashes = "-----";
  const std::vector<std::string_view> lines = lines_of(pem);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view first = lines[i];
    if (!first.starts_with(begin) || !first.ends_with(dashes) ||
        first.size() < begin.size() + dashes.size()) {
      continue;
    }
    const std::string_view label =
        first.substr(begin.size(), first.size() - begin.size() - dashes.size());
    std::string base64;
    bool has_headers = false;
    std::size_t next = i + 1;
    for (; next < lines.size() && !lines[next].starts_with(dashes); ++next) {
      // RFC 1421 headers mark an encrypted body, which holds no certificate to read.
      if (lines[next].find(':') != std::string_view::npos) has_headers = true;
      for (char c : lines[next]) {
        if (c != ' ' && c != '\t') base64 += c;
      }
    }
    const bool ended =
        next < lines.size() && lines[next] == "-----END " + std::string(label) + "-----";
    // A block cut short by the next one's first line leaves that line to start it.
    i = ended ? next : next - 1;
    if (!ended || has_headers || (label != "CERTIFICATE" && label != "X509 CERTIFICATE")) continue;
    if (auto der = decode_base64(base64)) index.add(std::move(*der));
  }
}

// Adds every certificate the BIO holds; the count of those added. Each one's namesakes among
// the built-in roots join it at once: the store consults the index only for names it holds none
// of, so those would otherwise never be found.
int add_certificates(X509_STORE* store, BIO* bio, RootIndex& roots) {
  int added = 0;
  while (Certificate certificate{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)}) {
    if (add_settled(store, certificate.get())) {
      ++added;
      roots.add_to_store(store, X509_get_subject_name(certificate.get()));
    }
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
  auto index = std::make_unique<RootIndex>();
  index_certificates(pem, *index);
  if (index->empty()) return Out::failure("no built-in root certificate could be read");
  RootIndex& roots = *index;
  roots.prepare(store.get());
  X509_LOOKUP_METHOD* method = root_index_method();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store.get(), method) : nullptr;
  if (!lookup || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    return Out::failure("cannot attach the built-in root certificates to the store");
  }
  index.release();
  if (!extra_file.empty()) {
    Bio file{BIO_new_file(extra_file.c_str(), "r")};
    if (!file) {
      ERR_clear_error();
      return Out::failure("cannot open the certificate file " + extra_file);
    }
    if (add_certificates(store.get(), file.get(), roots) == 0) {
      return Out::failure("no certificate in " + extra_file);
    }
  }
  return store;
}

namespace {

// The store every connection shares, once built. Never freed: every connection's SSL context
// holds a reference to it, and its lookup's index lives as long as it does.
std::atomic<X509_STORE*> shared_store{nullptr};
std::mutex shared_store_lock;

Result<X509_STORE*, std::string> build_shared_root_store() {
  using Out = Result<X509_STORE*, std::string>;
  if (X509_STORE* store = shared_store.load(std::memory_order_acquire)) return store;
  std::lock_guard guard(shared_store_lock);
  if (X509_STORE* store = shared_store.load(std::memory_order_relaxed)) return store;
  auto built = build_root_store(embedded_roots_pem, extra_ca_file());
  if (!built) return Out::failure(built.error());
  X509_STORE* store = built.value().release();
  shared_store.store(store, std::memory_order_release);
  return store;
}

}  // namespace

X509_STORE* shared_root_store() {
  auto store = build_shared_root_store();
  if (!store) fatal("unable to build the HTTP client: " + store.error());
  return store.value();
}

bool prepare_shared_root_store() {
  return static_cast<bool>(build_shared_root_store());
}

}  // namespace zuno::http
