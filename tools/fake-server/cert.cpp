// A throw-away certificate for HTTPS tests: self-signed, valid for loopback names, its own trust anchor.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "fake_server.h"

namespace qm::fakeserver {

namespace {

// Generates a fresh P-256 key, fills in an X.509 certificate, signs it with that same key and
// writes both out as PEM files. The key and the certificate live in unique_ptrs whose deleter type
// carries the matching OpenSSL free function, so an early return on error releases them. The
// fields and extensions must be set before the signing step, because the signature covers them. A
// failure at a checked step ends the work with an error naming what went wrong.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The context names the certificate as both issuer and subject, as fits a self-signed one, and
// lets "hash" find the public key. X509_add_ext stores a copy, so the extension is freed here
// whether or not adding it worked.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<CertFiles> makeTestCertificate(const std::string& dir) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail("test certificate: key generation failed");
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate acceptable to a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillmoss test server"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The public key must already be set, since the subject key identifier is a hash of it.
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !addExt(cert.get(), NID_subject_key_identifier, "hash")) {
    return fail("test certificate: extensions failed");
  }
  // X509_sign returns the signature's length, so zero is the failure value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail("test certificate: signing failed");

  CertFiles out{dir + "/test-server-cert.pem", dir + "/test-server-key.pem"};
  auto write = [](const std::string& path, auto fn) -> Status {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return fail(fmt::format("test certificate: cannot write {}", path));
    bool ok = fn(f);
    std::fclose(f);
    if (!ok) return fail(fmt::format("test certificate: cannot write {}", path));
    return qm::ok();
  };
  if (auto st = write(out.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }); !st) {
    return fail(st.error());
  }
  if (auto st = write(out.keyFile,
                      [&](FILE* f) {
                        // The null cipher leaves the key unencrypted, so loading it needs no
                        // passphrase.
                        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                      });
      !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace qm::fakeserver
