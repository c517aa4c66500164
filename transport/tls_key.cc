// The agent's private key, held by the privileged listener alone
// (tls_key_load), and the one thing it signs: a server's handshake, whose
// signed bytes it builds itself from the parts a session sends
// (tls_key_sign, transport/tls_sign.h). The sessions sign through a
// stand-in (tls_standin.cc).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "transport/tls_internal.h"
#include "transport/tls_server.h"

namespace {

// The privileged side's key (null elsewhere), its kind, and its curve for
// an EC key.
EVP_PKEY* private_key = nullptr;
TlsKeyKind key_kind = TlsKeyKind::kNone;
char key_curve[64] = "";

// The library's reason for the last failure, and its queue emptied.
const char* Reason(const char* fallback) {
  unsigned long e = ERR_get_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r != nullptr ? r : fallback;
}

// The length of the folder part of `path`, for its neighbour's name.
int FolderLength(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? static_cast<int>(slash - path) : 0;
}

}  // namespace

TlsKeyKind tls_key_kind(const EVP_PKEY* key) {
  // An RSA-PSS key is no "RSA" key: it may sign only under its own
  // restrictions, which the stand-in does not carry.
  if (EVP_PKEY_is_a(key, "EC")) return TlsKeyKind::kEc;
  if (EVP_PKEY_is_a(key, "RSA")) return TlsKeyKind::kRsa;
  if (EVP_PKEY_is_a(key, "ED25519")) return TlsKeyKind::kEd25519;
  if (EVP_PKEY_is_a(key, "ED448")) return TlsKeyKind::kEd448;
  return TlsKeyKind::kNone;
}

int tls_key_load(std::span<char> message) {
  SSL_CTX* ctx = tls_server_context();
  const char* path = tls_server_key_path();
  X509* cert = ctx != nullptr ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (cert == nullptr) {
    snprintf(message.data(), message.size(), "TLS is not set up");
    return -1;
  }
  UniqueFile f(fopen(path, "re"));
  if (!f) {
    snprintf(message.data(), message.size(), "cannot read %s: %s", path, strerror(errno));
    return -1;
  }
  // An encrypted key is never asked for on a terminal: it fails to load.
  EVP_PKEY* key = PEM_read_PrivateKey(
      f.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (key == nullptr) {
    snprintf(message.data(), message.size(), "%s: not a usable private key (%s)", path,
             Reason("no key"));
    return -1;
  }
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    EVP_PKEY_free(key);
    // The certificate's file is the key's neighbour.
    snprintf(message.data(), message.size(), "%s does not match the certificate in %.*s/%s", path,
             FolderLength(path), path, kAgentCertFile);
    return -1;
  }
  TlsKeyKind kind = tls_key_kind(key);
  if (kind == TlsKeyKind::kNone) {
    snprintf(message.data(), message.size(),
             "%s: a key of type %s, which the agent does not serve (EC, RSA, Ed25519 or Ed448)",
             path, EVP_PKEY_get0_type_name(key));
    EVP_PKEY_free(key);
    return -1;
  }
  key_curve[0] = '\0';
  if (kind == TlsKeyKind::kEc &&
      EVP_PKEY_get_group_name(key, key_curve, sizeof key_curve, nullptr) != 1)
    key_curve[0] = '\0';
  ERR_clear_error();
  EVP_PKEY_free(private_key);
  private_key = key;
  key_kind = kind;
  return 0;
}

bool tls_key_loaded() { return private_key != nullptr; }

int tls_key_sign(const TlsSignParts& parts, std::span<unsigned char> out, const char** why) {
  if (private_key == nullptr) {
    *why = "no key is loaded";
    return -1;
  }
  unsigned char signed_bytes[kTlsSignedMax];
  int n = tls_sign_content(parts, key_kind, key_curve, signed_bytes, why);
  if (n < 0) return -1;
  const TlsScheme* scheme = tls_scheme_find(parts.scheme);
  // The library hashes what it signs, and for RSA builds the DigestInfo or
  // the PSS encoding itself: no raw block is ever transformed.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pkey = nullptr;
  std::size_t len = out.size();
  bool ok = md != nullptr && EVP_DigestSignInit_ex(md, &pkey, scheme->digest, nullptr, nullptr,
                                                   private_key, nullptr) == 1;
  if (ok && scheme->key == TlsKeyKind::kRsa)
    ok = EVP_PKEY_CTX_set_rsa_padding(
             pkey, scheme->pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
         (!scheme->pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(pkey, RSA_PSS_SALTLEN_DIGEST) == 1);
  ok = ok && EVP_DigestSign(md, out.data(), &len, signed_bytes, static_cast<std::size_t>(n)) == 1;
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok || len > out.size()) {
    *why = "the key could not sign";
    return -1;
  }
  return static_cast<int>(len);
}

int tls_sign_here(const TlsSignParts& parts, unsigned char* out, std::size_t out_size) {
  const char* why = nullptr;
  return tls_key_sign(parts, std::span<unsigned char>(out, out_size), &why);
}
