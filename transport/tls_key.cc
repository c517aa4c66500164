// The agent's private key and the handshakes' signatures. The key lives in
// the privileged listener alone (tls_key_load, tls_key_sign); the session
// processes hold a stand-in of it, the certificate's public key with a
// signing method that asks for each signature (tls_server_use_signer), as
// OpenBSD's relayd keeps its keys in a process of their own.
//
// The stand-in uses OpenSSL's EC_KEY and RSA methods, deprecated in
// OpenSSL 3 but kept: a key with such a method stays on the library's
// legacy path, which calls the method for each signature. A provider of
// its own would do the same in several hundred lines.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "transport/tls.h"
#include "transport/tls_internal.h"

namespace {

// The privileged side's key (null elsewhere).
EVP_PKEY* private_key = nullptr;
// The stand-in's way to a signature.
TlsSigner signer = nullptr;

int ProxyEcSign(int, const unsigned char* digest, int digest_len, unsigned char* sig,
                unsigned int* sig_len, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  if (signer == nullptr || digest_len < 0) return 0;
  int n = signer(kTlsSignEc, 0, digest, static_cast<std::size_t>(digest_len), sig,
                 static_cast<std::size_t>(ECDSA_size(ec)));
  if (n <= 0) return 0;
  *sig_len = static_cast<unsigned int>(n);
  return 1;
}

int ProxyRsaEncrypt(int len, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  if (signer == nullptr || len < 0) return -1;
  int n = signer(kTlsSignRsa, padding, from, static_cast<std::size_t>(len), to,
                 static_cast<std::size_t>(RSA_size(rsa)));
  return n > 0 ? n : -1;
}

EC_KEY_METHOD* EcMethod() {
  static EC_KEY_METHOD* m = [] {
    EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    if (method != nullptr) {
      decltype(ProxyEcSign)* sign = nullptr;
      int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
      ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) =
          nullptr;
      EC_KEY_METHOD_get_sign(method, &sign, &setup, &sign_sig);
      EC_KEY_METHOD_set_sign(method, ProxyEcSign, setup, sign_sig);
    }
    return method;
  }();
  return m;
}

RSA_METHOD* RsaMethod() {
  static RSA_METHOD* m = [] {
    RSA_METHOD* method = RSA_meth_dup(RSA_get_default_method());
    if (method != nullptr) RSA_meth_set_priv_enc(method, ProxyRsaEncrypt);
    return method;
  }();
  return m;
}

// The stand-in of the certificate's key; null for a kind of key it cannot
// stand in for.
EVP_PKEY* StandIn(EVP_PKEY* pub) {
  EVP_PKEY* proxy = EVP_PKEY_new();
  if (proxy == nullptr) return nullptr;
  int ok = 0;
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_EC: {
      EC_KEY* ec = EVP_PKEY_get1_EC_KEY(pub);
      ok = ec != nullptr && EcMethod() != nullptr && EC_KEY_set_method(ec, EcMethod()) == 1 &&
           EVP_PKEY_assign_EC_KEY(proxy, ec) == 1;
      if (!ok) EC_KEY_free(ec);
      break;
    }
    case EVP_PKEY_RSA: {
      RSA* rsa = EVP_PKEY_get1_RSA(pub);
      ok = rsa != nullptr && RsaMethod() != nullptr && RSA_set_method(rsa, RsaMethod()) == 1 &&
           EVP_PKEY_assign_RSA(proxy, rsa) == 1;
      if (!ok) RSA_free(rsa);
      break;
    }
    default:
      break;
  }
  if (!ok) {
    EVP_PKEY_free(proxy);
    return nullptr;
  }
  return proxy;
}

// The library's reason for the last failure, and its queue emptied.
const char* Reason(const char* fallback) {
  unsigned long e = ERR_get_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r != nullptr ? r : fallback;
}

}  // namespace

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
             static_cast<int>(strrchr(path, '/') != nullptr ? strrchr(path, '/') - path : 0), path,
             kAgentCertFile);
    return -1;
  }
  EVP_PKEY_free(private_key);
  private_key = key;
  return 0;
}

bool tls_key_loaded() { return private_key != nullptr; }

int tls_key_sign(int kind, int padding, const unsigned char* in, std::size_t in_len,
                 unsigned char* out, std::size_t out_size) {
  if (private_key == nullptr) return -1;
  int type = EVP_PKEY_get_base_id(private_key);
  // The stand-in asks only what its own kind of key does.
  if (!(kind == kTlsSignEc && type == EVP_PKEY_EC && padding == 0) &&
      !(kind == kTlsSignRsa && type == EVP_PKEY_RSA &&
        (padding == RSA_PKCS1_PADDING || padding == RSA_NO_PADDING)))
    return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, private_key, nullptr);
  std::size_t len = out_size;
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
            (kind != kTlsSignRsa || EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1) &&
            EVP_PKEY_sign(ctx, out, &len, in, in_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok && len <= out_size ? static_cast<int>(len) : -1;
}

int tls_server_use_signer(TlsSigner sign, std::span<char> message) {
  message[0] = '\0';
  SSL_CTX* ctx = tls_server_context();
  X509* cert = ctx != nullptr ? SSL_CTX_get0_certificate(ctx) : nullptr;
  if (cert == nullptr) {
    snprintf(message.data(), message.size(), "TLS is not set up");
    return -1;
  }
  EVP_PKEY* proxy = StandIn(X509_get0_pubkey(cert));
  if (proxy == nullptr) {
    // An Ed25519 key, say: no method to stand in for it. The sessions then
    // hold the key themselves, as they did before it was kept apart.
    const char* path = tls_server_key_path();
    if (SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      snprintf(message.data(), message.size(), "%s: not a usable private key (%s)", path,
               Reason("no key"));
      return -1;
    }
    snprintf(message.data(), message.size(),
             "the key in %s is neither EC nor RSA: the session processes hold it", path);
    return 1;
  }
  int rc = SSL_CTX_use_PrivateKey(ctx, proxy);
  EVP_PKEY_free(proxy);
  if (rc != 1) {
    snprintf(message.data(), message.size(), "TLS: %s", Reason("cannot use the key"));
    return -1;
  }
  signer = sign;
  return 0;
}

int tls_sign_here(uint32_t kind, int padding, const unsigned char* in, std::size_t in_len,
                  unsigned char* out, std::size_t out_size) {
  return tls_key_sign(static_cast<int>(kind), padding, in, in_len, out, out_size);
}
