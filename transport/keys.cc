#include "transport/keys.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"
#include "common/strings.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kPrefixLen = sizeof kFingerprintPrefix - 1;
// 32 bytes are 256 bits: 43 characters of six bits, the last one padded.
constexpr std::size_t kDigestChars = 43;
static_assert(kPrefixLen + kDigestChars + 1 == kFingerprintSize);

int Base64Value(char c) {
  const char* p = c != '\0' ? strchr(kBase64, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kBase64) : -1;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The library's reason for the latest failure, and its queue emptied.
const char* Reason() {
  static char text[160];
  unsigned long e = ERR_get_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  snprintf(text, sizeof text, "%s", r != nullptr ? r : "unknown failure");
  ERR_clear_error();
  return text;
}

// The host's name as a certificate may carry it: letters, digits, dots,
// dashes and underscores, at most the 64 characters of a common name.
// Anything else, and a host without a name, becomes `fallback`.
void HostName(std::span<char> out, const char* fallback) {
  char name[HOST_NAME_MAX + 1] = "";
  bool ok = gethostname(name, sizeof name) == 0 && name[0] != '\0' && strlen(name) <= 64;
  for (const char* p = name; ok && *p != '\0'; ++p)
    ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
         *p == '.' || *p == '-' || *p == '_';
  snprintf(out.data(), out.size(), "%s", ok ? name : fallback);
}

int AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return -1;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? 0 : -1;
}

// The subjectAltName DNS:`name`, built directly: a name is never parsed
// as the configuration text that X509V3_EXT_conf_nid reads.
int AddDnsName(X509* cert, const char* name) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  int ok = names != nullptr && gn != nullptr && ia5 != nullptr &&
           ASN1_STRING_set(ia5, name, static_cast<int>(strlen(name))) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    ia5 = nullptr;
    ok = sk_GENERAL_NAME_push(names, gn) > 0;
    if (ok) gn = nullptr;
  }
  if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(gn);
  GENERAL_NAMES_free(names);
  return ok ? 0 : -1;
}

// A self-signed certificate for `key` naming this host.
Cert SelfSigned(EVP_PKEY* key, bool server) {
  Cert cert(X509_new());
  char host[72];
  HostName(host, server ? "agent" : "manager");
  // A random positive serial: two certificates of one name never share one.
  unsigned char serial[16];
  BIGNUM* bn = nullptr;
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x01);
  bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // An hour back, for a manager whose clock runs a little behind.
  ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_time_adj_ex(X509_getm_notAfter(cert.get()), kHostCertDays, 0, nullptr) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(host), -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") == 0 &&
       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") == 0 &&
       AddExtension(cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth") == 0 &&
       AddExtension(cert.get(), NID_subject_key_identifier, "hash") == 0 &&
       AddDnsName(cert.get(), host) == 0 && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

// Opens `path` for reading. Returns the file, null with errno ENOENT when
// it is not there, or null after a message.
Bio OpenPem(const char* path, std::span<char> err) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    if (saved != ENOENT)
      snprintf(err.data(), err.size(), "cannot read %s: %s", path, strerror(saved));
    errno = saved;
    return nullptr;
  }
  Bio bio(BIO_new_fd(fd, BIO_CLOSE));
  if (!bio) {
    close(fd);
    snprintf(err.data(), err.size(), "cannot read %s: out of memory", path);
    errno = ENOMEM;
  }
  return bio;
}

// Writes a PEM text, made by `write` into memory, as a new file `path`.
// Returns 0, 1 when a file of that name appeared meanwhile (EEXIST), or
// -1 with the reason in `err`.
template <typename Write>
int WritePem(const char* path, mode_t mode, Write write, std::span<char> err) {
  // Secure memory for a key: the library wipes it when freed.
  Bio mem(BIO_new(BIO_s_secmem()));
  char* data = nullptr;
  long len = mem && write(mem.get()) == 1 ? BIO_get_mem_data(mem.get(), &data) : 0;
  if (len <= 0) {
    snprintf(err.data(), err.size(), "cannot write %s: %s", path, Reason());
    return -1;
  }
  if (write_file_atomic(path, std::string_view(data, static_cast<std::size_t>(len)), mode,
                        AtomicMode::kKeepExisting) == 0)
    return 0;
  if (errno == EEXIST) return 1;
  snprintf(err.data(), err.size(), "cannot write %s: %s", path, strerror(errno));
  return -1;
}

// The key at `key_path`, or null: errno ENOENT when there is none, else
// after a message.
Key ReadKey(const char* key_path, std::span<char> err) {
  Bio in = OpenPem(key_path, err);
  if (!in) return nullptr;
  // An encrypted key is never asked for on a terminal: it fails to read.
  Key key(PEM_read_bio_PrivateKey(
      in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    snprintf(err.data(), err.size(), "%s: not a usable private key (%s)", key_path, Reason());
    errno = EINVAL;
  }
  return key;
}

// Uses the key that is there: the certificate beside it must carry it,
// and is made when missing. Returns 0, 1 when a certificate appeared
// while this one was made, or -1 with `err`.
int UseKey(EVP_PKEY* key, const char* key_path, const char* cert_path, bool server, KeyPin* pin,
           std::span<char> err) {
  Bio in = OpenPem(cert_path, err);
  if (!in && errno != ENOENT) return -1;
  Cert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (in && !cert) {
    snprintf(err.data(), err.size(), "%s: not a usable certificate (%s)", cert_path, Reason());
    return -1;
  }
  if (!cert) {
    cert = SelfSigned(key, server);
    if (!cert) {
      snprintf(err.data(), err.size(), "cannot make a certificate for %s: %s", key_path, Reason());
      return -1;
    }
    int rc = WritePem(
        cert_path, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }, err);
    if (rc != 0) return rc;
  }
  if (X509_check_private_key(cert.get(), key) != 1) {
    ERR_clear_error();
    snprintf(err.data(), err.size(), "%s does not match the certificate in %s", key_path,
             cert_path);
    return -1;
  }
  return key_pin_of_cert(cert.get(), pin) == 0 ? 0 : -1;
}

}  // namespace

bool operator==(const KeyPin& a, const KeyPin& b) {
  return CRYPTO_memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0;
}

void key_pin_text(const KeyPin& pin, std::span<char, kFingerprintSize> out) {
  char* p = out.data();
  memcpy(p, kFingerprintPrefix, kPrefixLen);
  p += kPrefixLen;
  const unsigned char* d = pin.sha256;
  constexpr std::size_t n = sizeof pin.sha256;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(d[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(d[i + 1]) << 8;
    if (i + 2 < n) v |= d[i + 2];
    *p++ = kBase64[(v >> 18) & 63];
    *p++ = kBase64[(v >> 12) & 63];
    if (i + 1 < n) *p++ = kBase64[(v >> 6) & 63];
    if (i + 2 < n) *p++ = kBase64[v & 63];
  }
  *p = '\0';
}

int key_pin_parse(std::string_view text, KeyPin* out) {
  if (text.size() != kPrefixLen + kDigestChars || text.substr(0, kPrefixLen) != kFingerprintPrefix)
    return -1;
  KeyPin pin{};
  unsigned bits = 0;
  int held = 0;
  std::size_t at = 0;
  for (char c : text.substr(kPrefixLen)) {
    int v = Base64Value(c);
    if (v < 0) return -1;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      pin.sha256[at++] = static_cast<unsigned char>(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  // The two bits past the digest are zero in the one text of a digest.
  if (bits != 0) return -1;
  *out = pin;
  return 0;
}

int key_pins_parse(std::string_view text, std::vector<KeyPin>* out, int* bad_line) {
  int line = 0, count = 0;
  std::string_view l;
  while (next_setting_line(&text, &line, &l)) {
    KeyPin pin;
    if (key_pin_parse(l, &pin) != 0) {
      *bad_line = line;
      return -1;
    }
    out->push_back(pin);
    ++count;
  }
  return count;
}

int key_pin_of_cert(const X509* cert, KeyPin* out) {
  // The SubjectPublicKeyInfo as the certificate encodes it.
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return -1;
  SHA256(der, static_cast<std::size_t>(len), out->sha256);
  OPENSSL_free(der);
  return 0;
}

int make_host_key(const char* dir, const HostKeyFiles& files,
                  std::span<char, kFingerprintSize> fingerprint, std::span<char> err) {
  err[0] = '\0';
  char key_path[PATH_MAX], cert_path[PATH_MAX];
  if (snprintf(key_path, sizeof key_path, "%s/%s", dir, files.key) >= PATH_MAX ||
      snprintf(cert_path, sizeof cert_path, "%s/%s", dir, files.cert) >= PATH_MAX) {
    snprintf(err.data(), err.size(), "folder name too long: %s", dir);
    return -1;
  }
  if (make_folders(dir, 0700) != 0) {
    snprintf(err.data(), err.size(), "cannot make %s: %s", dir, strerror(errno));
    return -1;
  }
  KeyPin pin;
  bool made = false;
  // Another round only when another run wrote a file between our look and
  // our write: its files are then the ones to use.
  for (int round = 0; round < 3; ++round) {
    Key key = ReadKey(key_path, err);
    if (!key && errno != ENOENT) return -1;
    struct stat st;
    if (!key && lstat(cert_path, &st) == 0) {
      // Another run may have written both since we looked for the key.
      if (lstat(key_path, &st) == 0) continue;
      // A certificate without its key is someone's: not ours to replace.
      snprintf(err.data(), err.size(),
               "%s is there without its key %s: remove it, or put its key beside it", cert_path,
               key_path);
      return -1;
    }
    if (!key) {
      key.reset(EVP_EC_gen("P-256"));
      if (!key) {
        snprintf(err.data(), err.size(), "cannot make a key: %s", Reason());
        return -1;
      }
      int rc = WritePem(
          key_path, 0600,
          [&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          },
          err);
      if (rc == 1) continue;
      if (rc != 0) return -1;
      made = true;
    }
    int rc = UseKey(key.get(), key_path, cert_path, files.server, &pin, err);
    if (rc == 1) continue;
    if (rc != 0) return -1;
    key_pin_text(pin, fingerprint);
    return made ? 1 : 0;
  }
  snprintf(err.data(), err.size(), "%s or %s keeps changing (or is a link to nothing)", key_path,
           cert_path);
  return -1;
}
