// A manager's TLS: its context, and the check of an agent's key by a pin,
// a CA, or trust on first contact.
#include "transport/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "protocol/frame.h"
#include "transport/tls_internal.h"

namespace {

// The index of a manager's AgentKeyCheck among a connection's data.
int CheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// `cert_path`. Returns 0, or -1 with what failed in `message`.
int UseKey(SSL_CTX* ctx, const char* key_path, const char* cert_path, std::span<char> message) {
  int loaded = SSL_CTX_use_PrivateKey_file(ctx, key_path, SSL_FILETYPE_PEM);
  if (loaded == 1 && SSL_CTX_check_private_key(ctx) == 1) return 0;
  unsigned long e = ERR_peek_error();
  if (loaded == 1 || ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    snprintf(message.data(), message.size(), "%s does not match the certificate in %s", key_path,
             cert_path);
    return -1;
  }
  char reason[256];
  tls_library_reason(reason, "no key");
  snprintf(message.data(), message.size(), "%s: not a usable private key (%s)", key_path, reason);
  return -1;
}

// Judges an agent's certificate by the connection's AgentKeyCheck, if it
// has one: a pin decides alone; else a CA, else trust_new.
int VerifyAgent(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check =
      ssl != nullptr ? static_cast<AgentKeyCheck*>(SSL_get_ex_data(ssl, CheckIndex())) : nullptr;
  if (check == nullptr) return X509_verify_cert(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || key_pin_of_cert(leaf, &check->seen) != 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  if (check->pin != nullptr) {
    bool same = *check->pin == check->seen;
    check->verdict = same ? AgentKey::kPinned : AgentKey::kChanged;
    X509_STORE_CTX_set_error(store, same ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return same ? 1 : 0;
  }
  if (X509_verify_cert(store) == 1) {
    check->verdict = AgentKey::kCa;
    return 1;
  }
  if (!check->trust_new) {
    check->verdict = AgentKey::kUnknown;
    return 0;
  }
  check->verdict = AgentKey::kNew;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

void tls_client_refusal_text(const Transport* t, std::span<char> err) {
  char seen[kFingerprintSize], pinned[kFingerprintSize];
  std::size_t len = strlen(err.data());
  auto* check = static_cast<const AgentKeyCheck*>(SSL_get_ex_data(t->tls, CheckIndex()));
  if (check == nullptr) return;
  key_pin_text(check->seen, seen);
  if (check->verdict == AgentKey::kChanged) {
    key_pin_text(*check->pin, pinned);
    snprintf(err.data(), err.size(), "the agent's key has changed: it presents %s, pinned is %s",
             seen, pinned);
  } else if (check->verdict == AgentKey::kUnknown) {
    snprintf(err.data() + len, err.size() - len, "; the agent's key is %s", seen);
  }
}

SSL_CTX* tls_client_context(const char* ca_file, const char* cert_file, const char* key_file,
                            std::span<char> err, bool system_store) {
  err[0] = '\0';
  if ((cert_file == nullptr) != (key_file == nullptr)) {
    snprintf(err.data(), err.size(), "a certificate and its key go together");
    return nullptr;
  }
  for (const char* path : {ca_file, cert_file, key_file})
    if (path != nullptr && tls_check_readable(path, err) != 0) return nullptr;
  SSL_CTX* ctx = tls_new_context(TLS_client_method());
  char reason[256];
  if (ctx == nullptr) {
    tls_library_reason(reason, "cannot set up TLS");
    snprintf(err.data(), err.size(), "TLS: %s", reason);
    return nullptr;
  }
  int ok = 1;
  if (ca_file != nullptr) {
    if (SSL_CTX_load_verify_file(ctx, ca_file) != 1) {
      tls_library_reason(reason, "no CA certificate");
      snprintf(err.data(), err.size(), "%s: not a usable CA certificate file (%s)", ca_file,
               reason);
      ok = 0;
    }
  } else if (system_store && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    tls_library_reason(reason, "no system store");
    snprintf(err.data(), err.size(), "the system's CA store: %s", reason);
    ok = 0;
  }
  if (ok && cert_file != nullptr) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
      tls_library_reason(reason, "no certificate");
      snprintf(err.data(), err.size(), "%s: not a usable certificate chain (%s)", cert_file,
               reason);
      ok = 0;
    } else if (UseKey(ctx, key_file, cert_file, err) != 0) {
      ok = 0;
    }
  }
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // No switch turns this off: a manager talks only to an agent it knows,
  // by a CA or by a pinned key (tls_client_check).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyAgent, nullptr);
  return ctx;
}

void tls_context_free(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

int tls_client_start(Transport* t, int fd, SSL_CTX* ctx, const char* host, std::span<char> err) {
  if (tls_begin(t, ctx, fd, err) != 0) return -1;
  IpAddress addr;
  int named;
  // An address of either family is matched against the certificate's IP
  // addresses, never its names, and is sent as no server name.
  if (address_parse(host, &addr) == 0) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->tls), host);
  } else {
    SSL_set_hostflags(t->tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set1_host(t->tls, host) == 1 && SSL_set_tlsext_host_name(t->tls, host) == 1;
  }
  if (named != 1) {
    tls_library_reason(err, "cannot check the host name");
    SSL_free(t->tls);
    t->tls = nullptr;
    return -1;
  }
  SSL_set_connect_state(t->tls);
  return 0;
}

void tls_client_check(Transport* t, AgentKeyCheck* check) {
  check->verdict = AgentKey::kUnchecked;
  SSL_set_ex_data(t->tls, CheckIndex(), check);
}

bool tls_peer_plain(const Transport* t) {
  if (t->tls == nullptr || SSL_is_server(t->tls)) return false;
  // Five bytes of a greeting are its beginning: the record header that
  // the handshake read, and no TLS record begins with a letter.
  std::string_view head = tls_first_bytes(t);
  char key[kSessionKeySize];
  return head.size() == kRecordHeaderSize && parse_greeting(head, key) == 0;
}
