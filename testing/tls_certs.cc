/*
 * Builds test certificates with OpenSSL. MakeCa writes a self-signed P-256 authority as
 * <dir>/<name>.crt and <dir>/<name>.key. MakeCert reads that pair back, makes a key of the chosen
 * kind, fills a certificate through NewCert and AddExtension, signs it with the authority's key
 * and writes it the same way under the leaf's name. Keys and certificates sit in unique_ptrs with
 * OpenSSL's free functions, so each return releases them.
 */
#include "testing/tls_certs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testing_support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The issuer in the context lets a "keyid" or "hash" value be derived from its key; X509_add_ext
// stores a copy, so ext is freed here.
int AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return -1;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? 0 : -1;
}

// A certificate for `key` named `cn`, its dates and serial set, unsigned.
Cert NewCert(EVP_PKEY* key, const std::string& cn, long from_days, long to_days) {
  Cert cert(X509_new());
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER-encoded serial positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), X509_VERSION_3);
  // Dates are days from now: -1 backdates notBefore by a day, and a negative to_days gives a
  // certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

int WritePem(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  std::string crt_path = dir + "/" + name + ".crt", key_path = dir + "/" + name + ".key";
  FILE* f = fopen(crt_path.c_str(), "w");
  if (f == nullptr) return -1;
  int ok = PEM_write_X509(f, cert);
  // A failed close may mean buffered PEM data never reached the file, so it counts as a failure;
  // ok ends as 1 only when every step succeeded.
  if (fclose(f) != 0) ok = 0;
  // The agent takes no key that others may read (as sshd does).
  int fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) return -1;
  ok &= PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (fclose(f) != 0) ok = 0;
  return ok == 1 ? 0 : -1;
}

// One reader serves both file kinds: the PEM_read function passed in decides the type, and a
// missing or unreadable file gives null.
template <typename T, typename Free>
std::unique_ptr<T, Free> ReadPem(const std::string& path,
                                 T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  std::unique_ptr<T, Free> v(read(f, nullptr, nullptr, nullptr));
  fclose(f);
  return v;
}

// A new key of `kind` (see CertFields::key).
Key NewKey(const std::string& kind) {
  if (kind == "RSA") return Key(EVP_RSA_gen(2048));
  if (kind == "ED25519" || kind == "ED448")
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, kind.c_str()));
  if (kind == "RSA-PSS") {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1)
      EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Key(key);
  }
  // Any other kind is taken as a curve name, such as "P-384"; an unknown name gives a null key,
  // which MakeCert turns into -1.
  return Key(EVP_EC_gen(kind.c_str()));
}

}  // namespace

int MakeCa(const std::string& dir, const std::string& name) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return -1;
  Cert cert = NewCert(key.get(), name, -1, 3650);
  // An issuer equal to the subject, plus a signature by its own key, makes the certificate
  // self-signed, valid from a day ago for 3650 days.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") != 0 ||
      AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") != 0 ||
      AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") != 0 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return -1;
  return WritePem(dir, name, cert.get(), key.get());
}

int MakeCert(const std::string& dir, const std::string& ca, const CertFields& fields) {
  auto ca_cert = ReadPem<X509, CertFree>(dir + "/" + ca + ".crt", PEM_read_X509);
  auto ca_key = ReadPem<EVP_PKEY, KeyFree>(dir + "/" + ca + ".key", PEM_read_PrivateKey);
  Key key = NewKey(fields.key);
  // The authority's files must already exist in the same dir, as MakeCa wrote them.
  if (!ca_cert || !ca_key || !key) return -1;
  Cert cert = NewCert(key.get(), fields.name, fields.valid_from_days, fields.valid_to_days);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string alt;
  for (const auto& a : fields.alt) alt += (alt.empty() ? "" : ",") + a;
  if (AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE") != 0 ||
      AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, fields.usage.c_str()) != 0 ||
      AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid") != 0 ||
      (!alt.empty() &&
       AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt.c_str()) != 0) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return -1;
  return WritePem(dir, fields.name, cert.get(), key.get());
}

}  // namespace testing_support
