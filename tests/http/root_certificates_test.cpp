/*
 * Makes authorities and leaves in memory with OpenSSL, writes the authorities as PEM, builds a
 * store from that text with build_root_store and asks OpenSSL which chains verify against it.
 * Outcomes are compared as OpenSSL error codes, so a refusal must also happen for the expected
 * reason. Roots may be decoded only when a lookup first needs them, so the tests use fresh stores
 * as well as reused ones. The last two tests let several threads race on one fresh store, first
 * with direct verification and then through HTTPS connections made by libcurl.
 */
#include "http/root_certificates.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/curl_handles.h"
#include "support/shared_fixture.h"

namespace zuno::http {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so they are also released when an ASSERT
// leaves a test early.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using StoreContext = std::unique_ptr<X509_STORE_CTX, StoreContextDeleter>;
struct ChainDeleter {
  // The chain holds a reference to each certificate in it, so those are dropped along with the
  // stack; freeing the stack alone would leak them.
  void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainDeleter>;
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// A certificate with its private key, which is needed to issue further certificates under it. It
// can be moved but not copied, as both members are unique_ptr.
struct Issued {
  Key key;
  Certificate certificate;
};

// A certificate for a fresh P-256 key, named O=Zuno Test/CN=`name`, signed by `issuer` (itself
// when null). Authorities carry a subject key identifier and what they issue the matching
// authority key identifier, as public CAs do: it is how a verifier tells apart two authorities
// of one name. A version 1 certificate has no extensions at all.
Issued issue(const std::string& name, const Issued* issuer, bool authority, bool version1 = false) {
  // One counter for the whole process, so authorities that share a name, and the leaves issued
  // under them, still have different serial numbers.
  static std::atomic<long> serial = 1;
  Issued made{Key{EVP_EC_gen("P-256")}, Certificate{X509_new()}};
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, version1 ? X509_VERSION_1 : X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Both offsets are seconds from now: valid since an hour ago and for one more day, so the start
  // is already past when the certificate is verified.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  // This points into the certificate itself, so the entries added below change it directly and
  // there is nothing to free.
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Zuno Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // has to be complete by this point.
  X509_set_issuer_name(certificate,
                       issuer ? X509_get_subject_name(issuer->certificate.get()) : subject);
  X509_set_pubkey(certificate, made.key.get());
  if (!version1) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension values are computed from this context: "hash" digests the subject's public
    // key, which is why the key is set before, and "keyid:always" copies the issuer's subject key
    // identifier.
    X509V3_set_ctx(&context, issuer ? issuer->certificate.get() : certificate, certificate, nullptr,
                   nullptr, 0);
    std::vector<std::pair<int, const char*>> extensions = {
        {NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE"},
        {NID_key_usage, authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
    };
    // A version 1 issuer has no subject key identifier, and "keyid:always" fails without one, so
    // its leaves go without the extension. Self-signed roots, having no separate issuer, go
    // without it too.
    if (issuer && X509_get0_subject_key_id(issuer->certificate.get())) {
      extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
    }
    for (auto [nid, value] : extensions) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid.
  X509_sign(certificate, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

// With a null issuer, issue() uses the certificate's own name and key as the issuer's, which makes
// it self-signed.
Issued root(const std::string& name, bool version1 = false) {
  return issue(name, nullptr, true, version1);
}

// PEM_write_bio_X509 writes a fixed label, so another one is patched into the finished text. Both
// the BEGIN and the END line are changed, since a PEM reader pairs them by label.
std::string pem_of(X509* certificate, const char* label = "CERTIFICATE") {
  Bio bio{BIO_new(BIO_s_mem())};
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // data points into the memory BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  if (std::string_view(label) != "CERTIFICATE") {
    for (const char* edge : {"BEGIN ", "END "}) {
      // Lands on the word to replace, past the edge: in -----BEGIN CERTIFICATE----- the match is
      // at 5 and "BEGIN " is 6 long, so at is 11. Searching for the edge as well keeps the two
      // lines apart.
      const std::size_t at = text.find(std::string(edge) + "CERTIFICATE") + std::strlen(edge);
      text.replace(at, std::strlen("CERTIFICATE"), label);
    }
  }
  return text;
}

std::string der_of(X509* certificate) {
  // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied into the
  // string and the buffer goes back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// Wraps arbitrary bytes, where pem_of needs a real certificate. That allows blocks whose base64 is
// sound but whose contents are cut short or are something else entirely.
std::string pem_block(const std::string& label, const std::string& der) {
  Bio bio{BIO_new(BIO_s_mem())};
  PEM_write_bio(bio.get(), label.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// X509_V_OK when `leaf` verifies against `store` with the help of `untrusted`, else the
// verifier's error.
int verify(X509_STORE* store, X509* leaf, const std::vector<X509*>& untrusted = {}) {
  StoreContext context{X509_STORE_CTX_new()};
  Chain chain{sk_X509_new_null()};
  for (X509* certificate : untrusted) {
    // The chain's deleter drops one reference per certificate while the caller keeps its own, so
    // each push needs an extra one; otherwise the certificate would be freed while the caller
    // still holds it.
    X509_up_ref(certificate);
    sk_X509_push(chain.get(), certificate);
  }
  // -1 means that the context could not be set up. It equals none of the expected codes, so the
  // case fails instead of passing for a refusal.
  if (X509_STORE_CTX_init(context.get(), store, leaf, chain.get()) != 1) return -1;
  return X509_verify_cert(context.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
}

// A failed build is reported here and comes back as a null store, so callers check the result with
// ASSERT_TRUE before they use it.
X509Store store_of(const std::string& pem, const std::string& extra_file = "") {
  auto built = build_root_store(pem, extra_file);
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(built.value()) : X509Store{};
}

// A file that lasts as long as the object, so it has to outlive each build that reads its path.
// Copying is disabled because the first copy destroyed would remove the file from under the other.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/zuno-roots-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    // The unnamed stream is flushed and closed at the end of this statement, so the contents are
    // in the file before path() can be handed out.
    std::ofstream(path_) << contents;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RootStore, TrustsEveryCertificateOfThePemAndNothingElse) {
  const Issued first = root("First Root");
  const Issued second = root("Second Root");
  const Issued old_label = root("Old Label Root");
  const Issued version1 = root("Version 1 Root", true);
  const Issued outsider = root("Outside Root");
  const Issued first_leaf = issue("first.test", &first, false);
  const Issued intermediate = issue("Second Intermediate", &second, true);
  const Issued second_leaf = issue("second.test", &intermediate, false);
  const Issued old_label_leaf = issue("old.test", &old_label, false);
  const Issued version1_leaf = issue("v1.test", &version1, false);
  const Issued outsider_intermediate = issue("Outside Intermediate", &outsider, true);
  const Issued outsider_leaf = issue("outside.test", &outsider_intermediate, false);

  // Text and blocks of other kinds around and between the certificates, as bundles have.
  Bio key_pem{BIO_new(BIO_s_mem())};
  // The text contains the outsider's public key but not its certificate, so the outsider and what
  // it issued must still be refused.
  PEM_write_bio_PUBKEY(key_pem.get(), outsider.key.get());
  char* key_text = nullptr;
  const long key_size = BIO_get_mem_data(key_pem.get(), &key_text);
  const std::string pem = "Zuno test roots\n\n" + pem_of(first.certificate.get()) +
                          "\n# between blocks\n" + std::string(key_text, key_size) +
                          pem_of(second.certificate.get()) +
                          pem_of(old_label.certificate.get(), "X509 CERTIFICATE") + "\r\n" +
                          pem_of(version1.certificate.get()) + "trailing words";

  struct Case {
    const char* what;
    // These pointers are borrowed from the Issued objects above, which live until the end of the
    // test.
    X509* certificate;
    std::vector<X509*> untrusted;
    int error;
  };
  // The two kinds of refusal differ: a chain that stops at a certificate whose issuer is not found
  // gives UNABLE_TO_GET_ISSUER_CERT_LOCALLY, while a self-signed certificate presented as the leaf
  // and not in the store gives DEPTH_ZERO_SELF_SIGNED_CERT.
  const Case cases[] = {
      {"leaf of a root", first_leaf.certificate.get(), {}, X509_V_OK},
      {"leaf under an intermediate of a root",
       second_leaf.certificate.get(),
       {intermediate.certificate.get()},
       X509_V_OK},
      {"leaf of a root labelled X509 CERTIFICATE", old_label_leaf.certificate.get(), {}, X509_V_OK},
      {"leaf of a version 1 root", version1_leaf.certificate.get(), {}, X509_V_OK},
      {"a root on its own", second.certificate.get(), {}, X509_V_OK},
      {"leaf under an intermediate whose root is not in the set",
       outsider_leaf.certificate.get(),
       {outsider_intermediate.certificate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"leaf whose intermediate is not presented",
       second_leaf.certificate.get(),
       {},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a root not in the set",
       outsider.certificate.get(),
       {},
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  // Each case first on a store of its own, where it makes the first lookup, then all of them
  // twice on one store, where the roots found earlier are already decoded.
  for (const Case& c : cases) {
    X509Store store = store_of(pem);
    ASSERT_TRUE(store);
    EXPECT_EQ(verify(store.get(), c.certificate, c.untrusted), c.error) << c.what;
  }
  X509Store shared = store_of(pem);
  ASSERT_TRUE(shared);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(verify(shared.get(), c.certificate, c.untrusted), c.error)
          << c.what << ", round " << round;
    }
  }
}

TEST(RootStore, AuthoritiesSharingANameAreAllCandidates) {
  // Three keys, one name: a re-keyed root beside its predecessor, and an impostor.
  const Issued one = root("Twin Root");
  const Issued two = root("Twin Root");
  const Issued impostor = root("Twin Root");
  const Issued one_leaf = issue("one.test", &one, false);
  const Issued two_leaf = issue("two.test", &two, false);
  // This leaf names Twin Root as its issuer just like the other two; only the key identifier and
  // the signature tell it apart. It must fail, or the name alone would be enough.
  const Issued impostor_leaf = issue("impostor.test", &impostor, false);
  const std::string one_pem = pem_of(one.certificate.get());
  const std::string two_pem = pem_of(two.certificate.get());
  const TempFile one_file(one_pem);
  const TempFile two_file(two_pem);

  struct Source {
    const char* what;
    std::string pem;
    std::string extra_file;
  };
  // Each source holds both real twins, in either order or split between the PEM and the extra
  // file. A lookup that stopped at the first root with the right name would fail one of the two
  // leaves.
  const Source sources[] = {
      {"both built in", one_pem + two_pem, ""},
      {"both built in, the other order", two_pem + one_pem, ""},
      {"one built in, the other in the extra file", one_pem, two_file.path()},
      {"the other built in, one in the extra file", two_pem, one_file.path()},
  };
  struct Case {
    X509* leaf;
    int error;
  };
  const Case cases[] = {
      {one_leaf.certificate.get(), X509_V_OK},
      {two_leaf.certificate.get(), X509_V_OK},
      {impostor_leaf.certificate.get(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Source& source : sources) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // A store per leaf, so each leaf makes the first lookup of the shared name and gets no help
      // from what an earlier one found.
      X509Store store = store_of(source.pem, source.extra_file);
      ASSERT_TRUE(store);
      EXPECT_EQ(verify(store.get(), cases[i].leaf), cases[i].error)
          << source.what << ", leaf " << i;
    }
  }
}

TEST(RootStore, BlocksThatCannotBeReadArePassedOver) {
  const Issued first = root("First Root");
  const Issued second = root("Second Root");
  const Issued third = root("Third Root");
  const Issued first_leaf = issue("first.test", &first, false);
  const Issued second_leaf = issue("second.test", &second, false);
  const Issued third_leaf = issue("third.test", &third, false);

  const std::string first_der = der_of(first.certificate.get());
  // The third root with its notBefore time turned into an OCTET STRING: the subject still reads,
  // the certificate does not, and it comes before the intact copy of its name.
  std::string broken_third = der_of(third.certificate.get());
  {
    unsigned char* time = nullptr;
    const int size = i2d_ASN1_TIME(X509_get0_notBefore(third.certificate.get()), &time);
    // The search covers the whole encoded time, its tag included, so at is the offset of the tag
    // byte.
    const std::size_t at = broken_third.find(std::string(reinterpret_cast<char*>(time), size));
    OPENSSL_free(time);
    ASSERT_NE(at, std::string::npos);
    // Only the tag changes. All the lengths in the DER stay right, so the damage is confined to
    // this one field and the subject after it can still be found.
    broken_third[at] = 0x04;
  }
  // The text below uses this block without its BEGIN line, under a new one followed by an
  // encryption header. The second root appears nowhere else, so its leaf verifies only if that
  // header is ignored.
  const std::string good_block = pem_of(second.certificate.get());
  // The intact first and third roots stand behind all the damaged blocks except the unterminated
  // tail, so a reader that gave up at the first bad block would find neither.
  const std::string pem =
      pem_block("CERTIFICATE", first_der.substr(0, first_der.size() / 2)) +  // truncated
      "-----BEGIN CERTIFICATE-----\nMII*not base64*\n-----END CERTIFICATE-----\n" +
      pem_block("CERTIFICATE", "\x30\x03\x02\x01\x05") +  // a SEQUENCE, not a certificate
      pem_block("CERTIFICATE", broken_third) +
      // An encrypted body: the headers say so, whatever follows.
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
      good_block.substr(good_block.find('\n') + 1) +
      // A block whose end is missing is cut off by the next one.
      "-----BEGIN CERTIFICATE-----\nMIIB\n" + pem_of(first.certificate.get()) +
      pem_of(third.certificate.get()) + "-----BEGIN CERTIFICATE-----\nMIIB";

  struct Case {
    const char* what;
    X509* leaf;
    int error;
  };
  const Case cases[] = {
      {"after a truncated copy and an unterminated block", first_leaf.certificate.get(), X509_V_OK},
      {"after a copy whose body does not decode", third_leaf.certificate.get(), X509_V_OK},
      {"only inside an encrypted block", second_leaf.certificate.get(),
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    X509Store store = store_of(pem);
    ASSERT_TRUE(store);
    EXPECT_EQ(verify(store.get(), c.leaf), c.error) << c.what;
  }
}

// Each source given must yield at least one certificate by itself: a good extra file does not make
// up for unreadable built-in text, nor the other way round. Only an empty extra file name means
// that there is no such source.
TEST(RootStore, FailsWhenASourceYieldsNoCertificate) {
  const Issued authority = root("Only Root");
  const std::string good = pem_of(authority.certificate.get());
  // The length 2 is spelled out because the bytes include a zero, at which construction from a
  // plain literal would stop.
  const std::string noise =
      "no certificate here\n" + pem_block("PUBLIC KEY", std::string("\x30\x00", 2)) +
      pem_block("CERTIFICATE", "\x30\x03\x02\x01\x05") +
      pem_block("CERTIFICATE", der_of(authority.certificate.get()).substr(0, 100));
  const TempFile good_file(good);
  const TempFile noise_file(noise);
  // Built from the name of a file that exists, so the directory is there and opening fails only
  // because of the name.
  const std::string missing = good_file.path() + ".missing";

  struct Case {
    const char* what;
    std::string pem;
    std::string extra_file;
    std::string error;  // empty: builds
  };
  const Case cases[] = {
      {"nothing built in", "", "", "no built-in root certificate could be read"},
      {"nothing readable built in", noise, "", "no built-in root certificate could be read"},
      {"nothing readable built in, a good extra file", noise, good_file.path(),
       "no built-in root certificate could be read"},
      {"an extra file that does not open", good, missing,
       "cannot open the certificate file " + missing},
      {"nothing readable in the extra file", good, noise_file.path(),
       "no certificate in " + noise_file.path()},
      {"a good extra file", good, good_file.path(), ""},
      {"no extra file", good, "", ""},
  };
  for (const Case& c : cases) {
    auto built = build_root_store(c.pem, c.extra_file);
    if (c.error.empty()) {
      EXPECT_TRUE(built) << c.what << ": " << built.error();
    } else {
      // This has to be an ASSERT, as the next line reads an error that only a failed build has.
      ASSERT_FALSE(built) << c.what;
      EXPECT_EQ(built.error(), c.error) << c.what;
    }
  }
}

TEST(RootStore, EveryEmbeddedRootIsTrustedAsWhenAllAreDecodedUpFront) {
  // The embedded bundle's certificates, read the ordinary way and also added to a store the
  // ordinary way. Each one verifying as itself takes finding it by the subject read from its DER;
  // the bundle's own oddities (a root re-issued under the same name and key, which OpenSSL
  // refuses as a chain of its own) must come out as they do from the ordinary store.
  X509Store store = store_of(std::string(embedded_roots_pem));
  ASSERT_TRUE(store);
  X509Store reference{X509_STORE_new()};
  std::vector<Certificate> certificates;
  Bio bio{BIO_new_mem_buf(embedded_roots_pem.data(), static_cast<int>(embedded_roots_pem.size()))};
  while (Certificate certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    // The store takes a reference of its own, so the handle can be moved into the vector right
    // after.
    X509_STORE_add_cert(reference.get(), certificate.get());
    certificates.push_back(std::move(certificate));
  }
  // The loop ends when PEM_read_bio_X509 finds no further block, which leaves an entry in this
  // thread's OpenSSL error queue. It is cleared so that it cannot be mistaken for a later failure.
  ERR_clear_error();
  ASSERT_FALSE(certificates.empty());
  // The root is presented as the leaf with no other certificates to help, so the outcome depends
  // on what the store finds for its name.
  auto verify_as_itself = [](X509_STORE* against, X509* certificate) {
    StoreContext context{X509_STORE_CTX_new()};
    if (X509_STORE_CTX_init(context.get(), against, certificate, nullptr) != 1) return -1;
    // A bundle may still hold a root past its date; finding it is what is tested here.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
    return X509_verify_cert(context.get()) == 1 ? X509_V_OK
                                                : X509_STORE_CTX_get_error(context.get());
  };
  std::size_t trusted = 0;
  for (const Certificate& certificate : certificates) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), name, sizeof name);
    // The ordinary store sets the expectation, so a root that OpenSSL refuses there must be
    // refused with the same code here.
    const int expected = verify_as_itself(reference.get(), certificate.get());
    EXPECT_EQ(verify_as_itself(store.get(), certificate.get()), expected) << name;
    if (expected == X509_V_OK) ++trusted;
  }
  // Equal outcomes alone would also be reached if both stores refused everything, so more than
  // half of the roots must really verify.
  EXPECT_GT(trusted, certificates.size() / 2);
}

TEST(RootStore, ThreadsVerifyingAtOnceOnAFreshStoreAllSucceed) {
  std::vector<Issued> roots;
  for (int i = 0; i < 6; ++i) roots.push_back(root("Concurrent Root " + std::to_string(i)));
  // Two roots of one name, so threads also race on a lookup that has more than one candidate.
  roots.push_back(root("Concurrent Twin"));
  roots.push_back(root("Concurrent Twin"));
  std::string pem;
  std::vector<std::string> leaf_ders;
  for (const Issued& r : roots) {
    pem += pem_of(r.certificate.get());
    // The issued leaf is a temporary that lives until the end of this statement, long enough for
    // der_of to encode it; only the bytes are kept.
    leaf_ders.push_back(der_of(issue("leaf.test", &r, false).certificate.get()));
  }
  constexpr int thread_count = 8;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    // A new store each round, because the race is over the first lookups; once the roots are
    // decoded, later rounds on the same store would no longer exercise it.
    X509Store store = store_of(pem);
    ASSERT_TRUE(store);
    std::latch start(thread_count);
    // One vector per thread, all created before the threads start. Each thread appends only to its
    // own and the outer vector never grows, so no lock is needed.
    std::vector<std::vector<int>> errors(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        // A thread's leaves are its own, as a connection decodes the chain it receives; only the
        // store and its roots are shared, as in the client.
        std::vector<Certificate> leaves;
        for (const std::string& der : leaf_ders) {
          const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
          leaves.emplace_back(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
        }
        // The leaves are decoded before this point, so the threads leave the latch together and go
        // straight to verifying.
        start.arrive_and_wait();
        // Each thread starts on another root, so the first lookups of a name collide.
        for (std::size_t i = 0; i < leaves.size(); ++i) {
          // With eight leaves and eight threads, t / 2 starts threads 0 and 1 on leaf 0, 2 and 3
          // on leaf 1, and so on to 6 and 7 on leaf 3. Each pair meets on one name while the pairs
          // work on different ones, and the modulo wraps round so that each thread still checks
          // all eight.
          errors[t].push_back(verify(store.get(), leaves[(i + t / 2) % leaves.size()].get()));
        }
      });
    }
    // All threads are joined before errors is read and before the store they use goes out of
    // scope.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < thread_count; ++t) {
      EXPECT_EQ(errors[t], std::vector<int>(leaf_ders.size(), X509_V_OK))
          << "round " << round << ", thread " << t;
    }
  }
}

// CURLOPT_SSL_CTX_FUNCTION: the connection verifies against the store under test, the way the
// client's connections take the shared one.
CURLcode use_store(CURL*, void* ssl_context, void* store) {
  // The set1 form takes a reference of its own, so the caller's X509Store keeps ownership and
  // several connections can share the store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// CURLOPT_WRITEFUNCTION: the body does not matter here.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  // libcurl treats any other count than the one it offered as a write error, so the whole chunk is
  // reported as taken.
  return size * count;
}

CURLcode get_verified_by(X509_STORE* store, const std::string& url) {
  CurlEasy easy{curl_easy_init()};
  if (!easy) return CURLE_FAILED_INIT;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // "*" rules out a proxy for every host, so proxy settings in the environment cannot divert the
  // request.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  // Clearing both default CA locations leaves the store installed by use_store as the one that
  // decides.
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_FUNCTION, &use_store);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_DATA, store);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 30L);
  return curl_easy_perform(easy.get());
}

TEST(RootStore, ConnectionsOnSeveralThreadsVerifyTheServerByABuiltInRoot) {
  auto& fixture = zuno::testing::shared_fixture();
  ASSERT_TRUE(fixture.ready()) << "the HTTPS fixture did not start";
  // Global setup is finished before the threads start, so none of them sets it off from inside
  // curl_easy_init.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::string before;
  std::string after;
  // Roots 0 and 2 go before and 1 and 3 after, so the fixture's CA ends up in the middle of the
  // text and not at an edge.
  for (int i = 0; i < 4; ++i) {
    (i % 2 ? after : before) +=
        pem_of(root("Unrelated Root " + std::to_string(i)).certificate.get());
  }
  std::ifstream ca_in(fixture.ca_file());
  const std::string fixture_ca{std::istreambuf_iterator<char>(ca_in), {}};
  // Checked here because an empty or unreadable CA file would otherwise surface later as a
  // verification failure.
  ASSERT_NE(fixture_ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const std::string url = fixture.https("/echo", "localhost");

  X509Store without = store_of(before + after);
  ASSERT_TRUE(without);
  // The same request must fail without the fixture's CA; this shows that the successes below come
  // from that root and not from some other source of trust.
  EXPECT_EQ(get_verified_by(without.get(), url), CURLE_PEER_FAILED_VERIFICATION);

  // The fixture's CA among the built-in roots, so it is decoded inside the first handshakes.
  for (int round = 0; round < 5; ++round) {
    X509Store with = store_of(before + fixture_ca + after);
    ASSERT_TRUE(with);
    constexpr int thread_count = 6;
    std::latch start(thread_count);
    // Every slot starts as a failure, so a request that stored no result cannot pass for a
    // success. Each thread writes only its own element.
    std::vector<CURLcode> results(thread_count, CURLE_FAILED_INIT);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = get_verified_by(with.get(), url);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<CURLcode>(thread_count, CURLE_OK)) << "round " << round;
  }
  curl_global_cleanup();
}

}  // namespace
}  // namespace zuno::http
