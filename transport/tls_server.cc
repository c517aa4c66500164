// The agent's TLS server: the context loaded once at start from the TLS
// directory, how a manager is admitted (a listed key or a CA), and the
// warm-up that lets every session find the library's algorithms looked up.
#include "transport/tls_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/session_data.h"
#include "transport/tls_internal.h"
#include "transport/tls_session.h"

namespace {

// The agent's context, loaded once before the listener forks: the
// certificate chain and the managers' CAs; the key is the signer's.
SSL_CTX* server_ctx = nullptr;
bool server_mutual = false;
// Where tls_key_load finds the key: the file that tls_server_load checked.
char server_key_path[4096] = "";
char server_fingerprint[kFingerprintSize] = "";
bool server_warmed = false;

// What admits a manager: its key listed in managers.pins, or its
// certificate signed by a CA of managers.crt (loaded into the context).
std::vector<KeyPin> manager_pins;
bool manager_cas = false;

// How the manager of the current handshake was judged. A session process
// runs one handshake; the listener only its warm-up, which accepts any
// manager so that the refusal paths cannot stop it from warming the rest.
enum class ManagerKey { kNone, kListed, kCa, kRefused };
struct ManagerCheck {
  ManagerKey how = ManagerKey::kNone;
  KeyPin seen{};
};
SESSION_WRITTEN ManagerCheck manager_check;
bool warming_up = false;

// Longest managers.pins read: a line a key, some thousands of managers.
constexpr std::size_t kPinsFileMax = 1 << 20;

// A certificate's end or start as "2026-12-13 16:38:02 UTC".
void TimeText(const ASN1_TIME* t, std::span<char> out) {
  struct tm tm;
  if (ASN1_TIME_to_tm(t, &tm) != 1 || strftime(out.data(), out.size(), "%F %T UTC", &tm) == 0)
    snprintf(out.data(), out.size(), "an unreadable date");
}

// Judges a manager's certificate in place of the library's own check: a
// listed key admits it whatever its certificate says; else a CA must.
int VerifyManager(X509_STORE_CTX* store, void*) {
  manager_check = ManagerCheck{};
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool seen = leaf != nullptr && key_pin_of_cert(leaf, &manager_check.seen) == 0;
  for (const KeyPin& pin : manager_pins) {
    if (seen && pin == manager_check.seen) {
      manager_check.how = ManagerKey::kListed;
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  }
  int ok = 0;
  if (manager_cas)
    ok = X509_verify_cert(store) == 1 ? 1 : 0;
  else
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  manager_check.how = ok ? ManagerKey::kCa : ManagerKey::kRefused;
  if (!warming_up) return ok;
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Reads managers.pins into manager_pins. Returns 0, or -1 with `message`.
int LoadPins(const char* path, std::span<char> message) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  int rc = fd >= 0 ? read_whole(fd, kPinsFileMax, &text) : -1;
  int saved = errno;
  if (fd >= 0) close(fd);
  if (rc != 0) {
    snprintf(message.data(), message.size(), "cannot read %s: %s", path, strerror(saved));
    return -1;
  }
  std::vector<KeyPin> pins;
  int bad = 0;
  if (key_pins_parse(text, &pins, &bad) < 0) {
    snprintf(message.data(), message.size(),
             "%s line %d: not a key fingerprint (SHA256: and 43 base64 characters)", path, bad);
    return -1;
  }
  manager_pins = std::move(pins);
  return 0;
}

// Loads the agent's certificate chain, and the managers' CA certificates
// when `cas` is not null. The private key is not the sessions' to hold: it
// goes to the privileged side (tls_key_load), and the context signs through
// it (tls_server_use_signer). Returns 0, or -1 with `message`.
int UseFiles(SSL_CTX* ctx, const char* cert, const char* cas, std::span<char> message) {
  char reason[256];
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    tls_library_reason(reason, "no certificate");
    snprintf(message.data(), message.size(), "%s: not a usable certificate chain (%s)", cert,
             reason);
    return -1;
  }
  if (cas == nullptr) return 0;
  // The CA names sent to a manager help it pick its certificate.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cas);
  if (SSL_CTX_load_verify_file(ctx, cas) != 1 || names == nullptr) {
    tls_library_reason(reason, "no certificate found");
    snprintf(message.data(), message.size(), "%s: not a usable CA certificate file (%s)", cas,
             reason);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return -1;
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return 0;
}

// Offers for ECDHE the groups of kTlsGroups, which are those the key's side
// signs TLS 1.2 parameters of. Returns 0, or -1 with `message`.
int UseGroups(SSL_CTX* ctx, std::span<char> message) {
  char list[128] = "";
  std::size_t at = 0;
  for (const TlsGroup& g : kTlsGroups) {
    int n = snprintf(list + at, sizeof list - at, "%s%s", at == 0 ? "" : ":", g.name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof list - at) break;
    at += static_cast<std::size_t>(n);
  }
  if (SSL_CTX_set1_groups_list(ctx, list) == 1) return 0;
  char reason[256];
  tls_library_reason(reason, "no group");
  snprintf(message.data(), message.size(), "TLS: cannot offer the groups %s (%s)", list, reason);
  return -1;
}

// Gives the warm-up's manager a throwaway P-256 key and a certificate of
// it, issued by itself: the agent's key signs a server's handshake only,
// never a client's. Returns true when the context holds them.
bool ThrowawayIdentity(SSL_CTX* client) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_NAME* name = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  bool ok = key != nullptr && name != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -60) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("warm-up"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
            X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(client, cert) == 1 &&
            SSL_CTX_use_PrivateKey(client, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// One handshake of the context with itself over a socket pair. OpenSSL
// looks its algorithms up on first use in each process; done once in the
// session forker before it forks, every session inherits them found. The
// agent's key signs through its stand-in, as in a session.
// With mutual TLS, the manager's side of it presents a throwaway
// certificate, neither listed nor signed: VerifyManager runs its checks as
// for a manager, then admits it.
// Returns true when both ends completed.
bool WarmUp(SSL_CTX* server) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return false;
  SSL_CTX* client = tls_new_context(TLS_client_method());
  if (client != nullptr && SSL_CTX_get_verify_mode(server) != SSL_VERIFY_NONE &&
      !ThrowawayIdentity(client)) {
    SSL_CTX_free(client);
    client = nullptr;
  }
  warming_up = true;
  int ra = 0, rb = 0;
  Transport a, b;
  char err[kTlsMessageSize];
  if (client != nullptr && tls_begin(&a, server, sv[0], err) == 0 &&
      tls_begin(&b, client, sv[1], err) == 0) {
    SSL_set_accept_state(a.tls);
    SSL_set_connect_state(b.tls);
    short events;
    for (int turn = 0; turn < 20 && (ra == 0 || rb == 0); ++turn) {
      if (rb == 0) rb = tls_handshake_step(&b, &events, err);
      if (ra == 0) ra = tls_handshake_step(&a, &events, err);
    }
  }
  warming_up = false;
  manager_check = ManagerCheck{};
  transport_end(&a);
  transport_end(&b);
  SSL_CTX_free(client);
  ERR_clear_error();
  close(sv[0]);
  close(sv[1]);
  return ra == 1 && rb == 1;
}

}  // namespace

void tls_server_refusal_text(const Transport*, std::span<char> err) {
  char seen[kFingerprintSize];
  std::size_t len = strlen(err.data());
  if (manager_check.how != ManagerKey::kRefused || (manager_pins.empty() && manager_cas)) return;
  key_pin_text(manager_check.seen, seen);
  if (manager_cas)
    snprintf(err.data() + len, err.size() - len, "; its key %s is not in %s", seen,
             kManagersPinsFile);
  else
    snprintf(err.data(), err.size(), "the manager's key %s is not in %s", seen, kManagersPinsFile);
}

int tls_server_load(const char* dir, std::span<char> message) {
  message[0] = '\0';
  char cert[4096], key[4096], cas[4096], pins[4096];
  // managers.pins is the longest of the four names.
  if (snprintf(pins, sizeof pins, "%s/%s", dir, kManagersPinsFile) >=
      static_cast<int>(sizeof pins)) {
    snprintf(message.data(), message.size(), "directory name too long: %s", dir);
    return -1;
  }
  snprintf(cert, sizeof cert, "%s/%s", dir, kAgentCertFile);
  snprintf(key, sizeof key, "%s/%s", dir, kAgentKeyFile);
  snprintf(cas, sizeof cas, "%s/%s", dir, kManagersCaFile);
  if (tls_check_readable(cert, message) != 0 || tls_check_readable(key, message) != 0) return -1;
  snprintf(server_key_path, sizeof server_key_path, "%s", key);
  struct stat st;
  bool with_cas = stat(cas, &st) == 0 || errno != ENOENT;
  if (with_cas && tls_check_readable(cas, message) != 0) return -1;
  bool with_pins = stat(pins, &st) == 0 || errno != ENOENT;
  manager_pins.clear();
  if (with_pins && LoadPins(pins, message) != 0) return -1;
  bool mutual = with_cas || with_pins;

  SSL_CTX* ctx = tls_new_context(TLS_server_method());
  char reason[256];
  if (ctx == nullptr) {
    tls_library_reason(reason, "cannot set up TLS");
    snprintf(message.data(), message.size(), "TLS: %s", reason);
    return -1;
  }
  // The agent's order of suites (AES-GCM first, which hosts do in hardware)
  // decides, not a manager's.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (UseFiles(ctx, cert, with_cas ? cas : nullptr, message) != 0 || UseGroups(ctx, message) != 0) {
    SSL_CTX_free(ctx);
    return -1;
  }
  if (mutual) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyManager, nullptr);
  }
  manager_cas = with_cas;

  // Managers refuse a certificate out of its dates; say so, but serve.
  X509* own = SSL_CTX_get0_certificate(ctx);
  char when[64];
  int rc = 0;
  if (X509_cmp_current_time(X509_get0_notAfter(own)) < 0) {
    TimeText(X509_get0_notAfter(own), when);
    snprintf(message.data(), message.size(), "the certificate in %s expired on %s", cert, when);
    rc = 1;
  } else if (X509_cmp_current_time(X509_get0_notBefore(own)) > 0) {
    TimeText(X509_get0_notBefore(own), when);
    snprintf(message.data(), message.size(), "the certificate in %s is not valid before %s", cert,
             when);
    rc = 1;
  } else if (with_pins && manager_pins.empty() && !with_cas) {
    snprintf(message.data(), message.size(), "%s lists no key: no manager can connect", pins);
    rc = 1;
  }
  KeyPin own_pin;
  if (key_pin_of_cert(own, &own_pin) == 0)
    key_pin_text(own_pin, server_fingerprint);
  else
    server_fingerprint[0] = '\0';
  SSL_CTX_free(server_ctx);
  server_ctx = ctx;
  server_mutual = mutual;
  return rc;
}

SSL_CTX* tls_server_context() { return server_ctx; }

const char* tls_server_key_path() { return server_key_path; }

void tls_server_warm_up() {
  if (server_ctx != nullptr) server_warmed = WarmUp(server_ctx);
}

void tls_server_fingerprint(std::span<char, kFingerprintSize> out) {
  snprintf(out.data(), out.size(), "%s", server_ctx != nullptr ? server_fingerprint : "");
}

bool tls_server_warmed() { return server_ctx != nullptr && server_warmed; }

void tls_peer_text(const Transport* t, std::span<char> out) {
  out[0] = '\0';
  if (t->tls == nullptr || !SSL_is_server(t->tls) || !server_mutual) return;
  X509* peer = SSL_get0_peer_certificate(t->tls);
  bool admitted = manager_check.how == ManagerKey::kListed || manager_check.how == ManagerKey::kCa;
  if (peer == nullptr || !admitted) return;
  char fingerprint[kFingerprintSize];
  key_pin_text(manager_check.seen, fingerprint);
  if (manager_check.how == ManagerKey::kListed) {
    snprintf(out.data(), out.size(), "key %s listed in %s", fingerprint, kManagersPinsFile);
    return;
  }
  char subject[256] = "";
  BIO* mem = BIO_new(BIO_s_mem());
  // RFC 2253 text escapes control and non-ASCII bytes.
  if (mem != nullptr &&
      X509_NAME_print_ex(mem, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
    int n = BIO_read(mem, subject, sizeof subject - 1);
    subject[n > 0 ? n : 0] = '\0';
  }
  BIO_free(mem);
  snprintf(out.data(), out.size(), "key %s, certificate %s signed by a CA of %s", fingerprint,
           subject, kManagersCaFile);
}

bool tls_server_enabled() { return server_ctx != nullptr; }

bool tls_server_mutual() { return server_ctx != nullptr && server_mutual; }

const char* tls_server_admission() {
  if (!tls_server_mutual()) return "";
  bool pins = !manager_pins.empty();
  if (pins && manager_cas)
    return "a key listed in managers.pins or a certificate signed by a CA of managers.crt";
  return manager_cas ? "a certificate signed by a CA of managers.crt"
                     : "a key listed in managers.pins";
}

int tls_server_start(Transport* t, int fd, std::span<char> err) {
  if (server_ctx == nullptr) {
    snprintf(err.data(), err.size(), "TLS is not set up");
    return -1;
  }
  manager_check = ManagerCheck{};
  if (tls_begin(t, server_ctx, fd, err) != 0) return -1;
  SSL_set_accept_state(t->tls);
  return 0;
}
