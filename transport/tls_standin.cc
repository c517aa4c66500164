// The session side's stand-in for the agent's key: the certificate's
// public key, whose signatures are made elsewhere (tls_server_use_signer).
//
// It is an OpenSSL provider of its own, loaded into a library context of
// its own, so that nothing else the session's library fetches by name can
// come to it. Its key manager holds the public half only and answers what
// the library asks of a key (its size, curve, default digest) from it; its
// signature takes the whole content libssl signs in one call (digest_sign,
// which libssl uses for every handshake signature) and hands it, split into
// its parts, to the signer. The side that holds the key builds the signed
// bytes again from those parts and refuses anything that is not a server's
// handshake (transport/tls_sign.h).
//
// A legacy EC_KEY or RSA method would see only a digest, or a raw RSA
// block; a legacy EVP_PKEY_METHOD would take over every key of its type in
// the process. Ed25519 and Ed448 fit this the same way as EC and RSA.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "transport/tls_internal.h"
#include "transport/tls_server.h"

namespace {

constexpr char kProvider[] = "agent-standin";
constexpr char kProperties[] = "provider=agent-standin";

// The stand-in's way to a signature.
TlsSigner signer = nullptr;

// A stand-in key: the certificate's public key (of the default provider).
struct StandIn {
  TlsKeyKind kind;
  EVP_PKEY* pub;
};

// For each kind served: its name as the default provider knows it, and the
// name of the stand-in's signature for it, which no other provider has, so
// that the library finds that signature only through a stand-in key.
struct KindNames {
  TlsKeyKind kind;
  const char* key_type;
  const char* signature;
};
constexpr KindNames kKindNames[] = {
    {TlsKeyKind::kEc, "EC", "STANDIN-ECDSA"},
    {TlsKeyKind::kRsa, "RSA", "STANDIN-RSA"},
    {TlsKeyKind::kEd25519, "ED25519", "STANDIN-ED25519"},
    {TlsKeyKind::kEd448, "ED448", "STANDIN-ED448"},
};

constexpr const KindNames* NamesOf(TlsKeyKind kind) {
  for (const KindNames& n : kKindNames)
    if (n.kind == kind) return &n;
  return nullptr;
}

using Function = void (*)();

template <typename F>
Function Fn(F* f) {
  return reinterpret_cast<Function>(f);
}

// --- The key manager ---

template <TlsKeyKind K>
void* KeyNew(void*) {
  auto* k = static_cast<StandIn*>(OPENSSL_zalloc(sizeof(StandIn)));
  if (k != nullptr) k->kind = K;
  return k;
}

void KeyFree(void* keydata) {
  auto* k = static_cast<StandIn*>(keydata);
  if (k == nullptr) return;
  EVP_PKEY_free(k->pub);
  OPENSSL_free(k);
}

// The stand-in stands for the whole key pair.
int KeyHas(const void* keydata, int) {
  const auto* k = static_cast<const StandIn*>(keydata);
  return k != nullptr && k->pub != nullptr ? 1 : 0;
}

// Takes the public half only: a private key never comes here.
int KeyImport(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* k = static_cast<StandIn*>(keydata);
  if (k == nullptr || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, NamesOf(k->kind)->key_type, nullptr);
  EVP_PKEY* pub = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return 0;
  EVP_PKEY_free(k->pub);
  k->pub = pub;
  return 1;
}

// Gives the public half only, so that the library can compare the
// stand-in with the certificate's key. Asked for the private half (as when
// the library tries a signature of another provider first), it fails.
int KeyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* arg) {
  const auto* k = static_cast<const StandIn*>(keydata);
  if (k == nullptr || k->pub == nullptr || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0)
    return 0;
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(k->pub, EVP_PKEY_PUBLIC_KEY, &params) != 1) return 0;
  int ok = callback(params, arg);
  OSSL_PARAM_free(params);
  return ok;
}

// The public fields of every kind served.
const OSSL_PARAM* KeyTypes(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

// What the library asks of a key (size, security bits, curve, point
// format, default digest), answered by the public key itself.
int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
  const auto* k = static_cast<const StandIn*>(keydata);
  return k != nullptr && k->pub != nullptr && EVP_PKEY_get_params(k->pub, params) == 1 ? 1 : 0;
}

const OSSL_PARAM* KeyGettableParams(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return gettable;
}

template <TlsKeyKind K>
const char* KeyOperationName(int operation) {
  return operation == OSSL_OP_SIGNATURE ? NamesOf(K)->signature : nullptr;
}

template <TlsKeyKind K>
const OSSL_DISPATCH kKeyFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, Fn(KeyNew<K>)},
    {OSSL_FUNC_KEYMGMT_FREE, Fn(KeyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, Fn(KeyHas)},
    {OSSL_FUNC_KEYMGMT_IMPORT, Fn(KeyImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Fn(KeyTypes)},
    {OSSL_FUNC_KEYMGMT_EXPORT, Fn(KeyExport)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Fn(KeyTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, Fn(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Fn(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Fn(KeyOperationName<K>)},
    {0, nullptr},
};

// --- The signature ---

struct SignContext {
  const StandIn* key;
  const char* digest;  // the schemes' name of the hash; null for EdDSA
  bool pss;            // RSA: PSS asked for
};

void* SignNew(void*, const char*) { return OPENSSL_zalloc(sizeof(SignContext)); }

void SignFree(void* ctx) { OPENSSL_free(ctx); }

// Takes what libssl sets: RSA's padding (PSS or PKCS #1 v1.5) and PSS's
// salt, as long as the digest. Anything else fails the signature.
int SignSetParams(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<SignContext*>(vctx);
  if (params == nullptr) return 1;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
  if (p != nullptr) {
    int mode = 0;
    const char* name = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name))
      mode = strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0       ? RSA_PKCS1_PSS_PADDING
             : strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0 ? RSA_PKCS1_PADDING
                                                                 : 0;
    else if (!OSSL_PARAM_get_int(p, &mode))
      return 0;
    if (c->key == nullptr || c->key->kind != TlsKeyKind::kRsa ||
        (mode != RSA_PKCS1_PSS_PADDING && mode != RSA_PKCS1_PADDING))
      return 0;
    c->pss = mode == RSA_PKCS1_PSS_PADDING;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN);
  if (p != nullptr) {
    int len = 0;
    const char* name = nullptr;
    bool digest = OSSL_PARAM_get_utf8_string_ptr(p, &name)
                      ? strcmp(name, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) == 0
                      : OSSL_PARAM_get_int(p, &len) && len == RSA_PSS_SALTLEN_DIGEST;
    if (!digest) return 0;
  }
  return 1;
}

const OSSL_PARAM* SignSettableParams(void*, void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

// The schemes' name of `mdname` for a key of `kind`, or null when no
// scheme signs with it (libssl then passes over the schemes of that
// digest). EdDSA takes no digest: "" for it.
const char* DigestOf(TlsKeyKind kind, const char* mdname) {
  if (kind == TlsKeyKind::kEd25519 || kind == TlsKeyKind::kEd448)
    return mdname == nullptr || mdname[0] == '\0' ? "" : nullptr;
  if (mdname == nullptr) return nullptr;
  EVP_MD* md = EVP_MD_fetch(nullptr, mdname, nullptr);
  const char* found = nullptr;
  for (const TlsScheme& s : kTlsSchemes)
    if (found == nullptr && md != nullptr && s.key == kind && EVP_MD_is_a(md, s.digest))
      found = s.digest;
  EVP_MD_free(md);
  ERR_clear_error();
  return found;
}

int SignInit(void* vctx, const char* mdname, void* keydata, const OSSL_PARAM params[]) {
  auto* c = static_cast<SignContext*>(vctx);
  c->key = static_cast<const StandIn*>(keydata);
  c->pss = false;
  c->digest = c->key != nullptr ? DigestOf(c->key->kind, mdname) : nullptr;
  if (c->digest == nullptr) return 0;
  return SignSetParams(vctx, params);
}

// The scheme of the signature asked for.
const TlsScheme* SchemeOf(const SignContext& c) {
  for (const TlsScheme& s : kTlsSchemes) {
    bool same_digest = s.digest == nullptr ? c.digest[0] == '\0' : strcmp(s.digest, c.digest) == 0;
    if (s.key == c.key->kind && same_digest && s.pss == c.pss) return &s;
  }
  return nullptr;
}

int Sign(void* vctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
         const unsigned char* tbs, std::size_t tbslen) {
  const auto* c = static_cast<const SignContext*>(vctx);
  if (c->key == nullptr || c->digest == nullptr) return 0;
  if (sig == nullptr) {
    int size = EVP_PKEY_get_size(c->key->pub);
    if (size <= 0) return 0;
    *siglen = static_cast<std::size_t>(size);
    return 1;
  }
  const TlsScheme* scheme = SchemeOf(*c);
  TlsSignParts parts{};
  if (signer == nullptr || scheme == nullptr ||
      tls_sign_split(std::span<const unsigned char>(tbs, tbslen), &parts) != 0)
    return 0;
  parts.scheme = scheme->code;
  int n = signer(parts, sig, sigsize);
  if (n <= 0) return 0;
  *siglen = static_cast<std::size_t>(n);
  return 1;
}

const OSSL_DISPATCH kSignFunctions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, Fn(SignNew)},
    {OSSL_FUNC_SIGNATURE_FREECTX, Fn(SignFree)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, Fn(SignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, Fn(Sign)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, Fn(SignSetParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, Fn(SignSettableParams)},
    {0, nullptr},
};

// --- The provider ---

// The key managers carry the names the library knows each kind by, so
// that libssl takes a stand-in for a key of that kind.
const OSSL_ALGORITHM kKeyManagers[] = {
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kProperties, kKeyFunctions<TlsKeyKind::kEc>,
     "stand-in EC key"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProperties, kKeyFunctions<TlsKeyKind::kRsa>,
     "stand-in RSA key"},
    {"ED25519:1.3.101.112", kProperties, kKeyFunctions<TlsKeyKind::kEd25519>,
     "stand-in Ed25519 key"},
    {"ED448:1.3.101.113", kProperties, kKeyFunctions<TlsKeyKind::kEd448>, "stand-in Ed448 key"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kSignatures[] = {
    {kKindNames[0].signature, kProperties, kSignFunctions, "signed elsewhere"},
    {kKindNames[1].signature, kProperties, kSignFunctions, "signed elsewhere"},
    {kKindNames[2].signature, kProperties, kSignFunctions, "signed elsewhere"},
    {kKindNames[3].signature, kProperties, kSignFunctions, "signed elsewhere"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* Query(void*, int operation, int* no_store) {
  *no_store = 0;
  if (operation == OSSL_OP_KEYMGMT) return kKeyManagers;
  if (operation == OSSL_OP_SIGNATURE) return kSignatures;
  return nullptr;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(Query)},
    {0, nullptr},
};

int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) {
  static int context;
  *out = kProviderFunctions;
  *provctx = &context;
  return 1;
}

// The stand-in's library context, holding its provider alone.
OSSL_LIB_CTX* StandInLibrary() {
  static OSSL_LIB_CTX* library = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l != nullptr && (OSSL_PROVIDER_add_builtin(l, kProvider, ProviderInit) != 1 ||
                         OSSL_PROVIDER_load(l, kProvider) == nullptr)) {
      OSSL_LIB_CTX_free(l);
      l = nullptr;
    }
    return l;
  }();
  return library;
}

// A stand-in of `pub`, a key of `kind`; null when it cannot be made.
EVP_PKEY* StandInOf(EVP_PKEY* pub, TlsKeyKind kind) {
  OSSL_LIB_CTX* library = StandInLibrary();
  if (library == nullptr) return nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(library, NamesOf(kind)->key_type, kProperties);
  EVP_PKEY* standin = nullptr;
  if (ctx == nullptr || EVP_PKEY_todata(pub, EVP_PKEY_PUBLIC_KEY, &params) != 1 ||
      EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &standin, EVP_PKEY_PUBLIC_KEY, params) != 1)
    standin = nullptr;
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  return standin;
}

}  // namespace

int tls_server_use_signer(TlsSigner sign, std::span<char> message) {
  message[0] = '\0';
  SSL_CTX* ctx = tls_server_context();
  X509* cert = ctx != nullptr ? SSL_CTX_get0_certificate(ctx) : nullptr;
  EVP_PKEY* pub = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
  if (pub == nullptr) {
    snprintf(message.data(), message.size(), "TLS is not set up");
    return -1;
  }
  TlsKeyKind kind = tls_key_kind(pub);
  if (kind == TlsKeyKind::kNone) {
    // Never loaded here instead: a session holds no key of any kind.
    snprintf(message.data(), message.size(),
             "%s: a key of type %s, which the agent does not serve (EC, RSA, Ed25519 or Ed448)",
             tls_server_key_path(), EVP_PKEY_get0_type_name(pub));
    return -1;
  }
  EVP_PKEY* standin = StandInOf(pub, kind);
  int rc = standin != nullptr ? SSL_CTX_use_PrivateKey(ctx, standin) : 0;
  EVP_PKEY_free(standin);
  if (rc != 1) {
    unsigned long e = ERR_get_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    snprintf(message.data(), message.size(), "TLS: cannot use the key's stand-in (%s)",
             reason != nullptr ? reason : "no reason given");
    ERR_clear_error();
    return -1;
  }
  signer = sign;
  return 0;
}
