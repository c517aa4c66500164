#include "transport/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/io.h"
#include "common/session_data.h"
#include "protocol/frame.h"
#include "transport/tls_internal.h"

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

// The index of a manager's AgentKeyCheck among a connection's data.
int CheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The reason of the last failure, for a caller that reports it.
char last_error[256] = "";

// Turns a failed TLS call into the errno a socket call would have given.
ssize_t TlsFailure(SSL* ssl, int rc) {
  int saved = errno;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // The socket under it was interrupted or had nothing yet.
      errno = saved == EINTR ? EINTR : EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // The peer closed without saying goodbye: an end, as with a socket.
      if (saved == 0) return 0;
      errno = saved;
      return -1;
    default: {
      unsigned long e = ERR_get_error();
      const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
      snprintf(last_error, sizeof last_error, "%s", reason != nullptr ? reason : "protocol error");
      ERR_clear_error();
      errno = EPROTO;
      return -1;
    }
  }
}

// TLS 1.2 suites with forward secrecy and an AEAD; TLS 1.3's are all so.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The first bytes a connection received (as many as a record header), so
// that a plain greeting where a TLS record was expected can be named as
// such.
constexpr int kHeadSize = 5;

struct SocketBio {
  int fd;
  int head_len;
  char head[kHeadSize];
};

// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone must be
// an error to report, never SIGPIPE.
int BioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* out, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = recv(s->fd, out, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  for (ssize_t i = 0; i < n && s->head_len < kHeadSize; ++i) s->head[s->head_len++] = out[i];
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int BioDestroy(BIO* b) {
  delete static_cast<SocketBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

// The oldest error of the library's queue, as text, and the queue emptied.
void LibraryReason(std::span<char> out, const char* fallback) {
  unsigned long e = ERR_get_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (reason != nullptr) {
    snprintf(out.data(), out.size(), "%s", reason);
  } else if (e != 0) {
    ERR_error_string_n(e, out.data(), out.size());
  } else {
    snprintf(out.data(), out.size(), "%s", fallback);
  }
  ERR_clear_error();
}

// Puts the key of `key_path` beside the certificate already loaded from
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
  LibraryReason(reason, "no key");
  snprintf(message.data(), message.size(), "%s: not a usable private key (%s)", key_path, reason);
  return -1;
}

// Settings both ends share: TLS 1.2 and 1.3 only, modern suites, nothing
// that a session of a few commands does not need.
SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // Each session process ends with its session: nothing to resume.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // An encrypted key is never asked for on a terminal: it fails to load.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  return ctx;
}

// Checks that `path` can be opened for reading, naming it when not.
int CheckReadable(const char* path, std::span<char> message) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(message.data(), message.size(), "cannot read %s: %s", path, strerror(errno));
    return -1;
  }
  close(fd);
  return 0;
}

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

int Begin(Transport* t, SSL_CTX* ctx, int fd, std::span<char> err) {
  t->fd = fd;
  t->tls = SSL_new(ctx);
  BIO* bio = t->tls != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    LibraryReason(err, "out of memory");
    SSL_free(t->tls);
    t->tls = nullptr;
    return -1;
  }
  BIO_set_data(bio, new SocketBio{fd, 0, {}});
  SSL_set_bio(t->tls, bio, bio);
  return 0;
}

// Loads the agent's certificate chain, and the managers' CA certificates
// when `cas` is not null. The private key is not the sessions' to hold: it
// goes to the privileged side (tls_key_load), and the context signs through
// it (tls_server_use_signer). Returns 0, or -1 with `message`.
int UseFiles(SSL_CTX* ctx, const char* cert, const char* cas, std::span<char> message) {
  char reason[256];
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    LibraryReason(reason, "no certificate");
    snprintf(message.data(), message.size(), "%s: not a usable certificate chain (%s)", cert,
             reason);
    return -1;
  }
  if (cas == nullptr) return 0;
  // The CA names sent to a manager help it pick its certificate.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cas);
  if (SSL_CTX_load_verify_file(ctx, cas) != 1 || names == nullptr) {
    LibraryReason(reason, "no certificate found");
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
  LibraryReason(reason, "no group");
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
  SSL_CTX* client = NewContext(TLS_client_method());
  if (client != nullptr && SSL_CTX_get_verify_mode(server) != SSL_VERIFY_NONE &&
      !ThrowawayIdentity(client)) {
    SSL_CTX_free(client);
    client = nullptr;
  }
  warming_up = true;
  int ra = 0, rb = 0;
  Transport a, b;
  char err[kTlsMessageSize];
  if (client != nullptr && Begin(&a, server, sv[0], err) == 0 &&
      Begin(&b, client, sv[1], err) == 0) {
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

// Says which key a handshake refused, in place of the library's bare
// "certificate rejected", or beside a CA's reason.
void KeyText(const Transport* t, std::span<char> err) {
  char seen[kFingerprintSize], pinned[kFingerprintSize];
  std::size_t len = strlen(err.data());
  if (SSL_is_server(t->tls)) {
    if (manager_check.how != ManagerKey::kRefused || (manager_pins.empty() && manager_cas)) return;
    key_pin_text(manager_check.seen, seen);
    if (manager_cas)
      snprintf(err.data() + len, err.size() - len, "; its key %s is not in %s", seen,
               kManagersPinsFile);
    else
      snprintf(err.data(), err.size(), "the manager's key %s is not in %s", seen,
               kManagersPinsFile);
    return;
  }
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

}  // namespace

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
  if (CheckReadable(cert, message) != 0 || CheckReadable(key, message) != 0) return -1;
  snprintf(server_key_path, sizeof server_key_path, "%s", key);
  struct stat st;
  bool with_cas = stat(cas, &st) == 0 || errno != ENOENT;
  if (with_cas && CheckReadable(cas, message) != 0) return -1;
  bool with_pins = stat(pins, &st) == 0 || errno != ENOENT;
  manager_pins.clear();
  if (with_pins && LoadPins(pins, message) != 0) return -1;
  bool mutual = with_cas || with_pins;

  SSL_CTX* ctx = NewContext(TLS_server_method());
  char reason[256];
  if (ctx == nullptr) {
    LibraryReason(reason, "cannot set up TLS");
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
  if (Begin(t, server_ctx, fd, err) != 0) return -1;
  SSL_set_accept_state(t->tls);
  return 0;
}

SSL_CTX* tls_client_context(const char* ca_file, const char* cert_file, const char* key_file,
                            std::span<char> err, bool system_store) {
  err[0] = '\0';
  if ((cert_file == nullptr) != (key_file == nullptr)) {
    snprintf(err.data(), err.size(), "a certificate and its key go together");
    return nullptr;
  }
  for (const char* path : {ca_file, cert_file, key_file})
    if (path != nullptr && CheckReadable(path, err) != 0) return nullptr;
  SSL_CTX* ctx = NewContext(TLS_client_method());
  char reason[256];
  if (ctx == nullptr) {
    LibraryReason(reason, "cannot set up TLS");
    snprintf(err.data(), err.size(), "TLS: %s", reason);
    return nullptr;
  }
  int ok = 1;
  if (ca_file != nullptr) {
    if (SSL_CTX_load_verify_file(ctx, ca_file) != 1) {
      LibraryReason(reason, "no CA certificate");
      snprintf(err.data(), err.size(), "%s: not a usable CA certificate file (%s)", ca_file,
               reason);
      ok = 0;
    }
  } else if (system_store && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    LibraryReason(reason, "no system store");
    snprintf(err.data(), err.size(), "the system's CA store: %s", reason);
    ok = 0;
  }
  if (ok && cert_file != nullptr) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) != 1) {
      LibraryReason(reason, "no certificate");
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
  if (Begin(t, ctx, fd, err) != 0) return -1;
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
    LibraryReason(err, "cannot check the host name");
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

int tls_handshake_step(Transport* t, short* events, std::span<char> err) {
  errno = 0;
  int rc = SSL_do_handshake(t->tls);
  if (rc == 1) return 1;
  int saved = errno;
  int code = SSL_get_error(t->tls, rc);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    *events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return 0;
  }
  if (tls_peer_plain(t)) {
    ERR_clear_error();
    snprintf(err.data(), err.size(), "the agent speaks plain text on this port, not TLS");
    return -1;
  }
  if (code == SSL_ERROR_SSL) {
    char reason[256];
    LibraryReason(reason, "protocol error");
    long verify = SSL_get_verify_result(t->tls);
    if (verify != X509_V_OK)
      snprintf(err.data(), err.size(), "%s: %s", reason, X509_verify_cert_error_string(verify));
    else
      snprintf(err.data(), err.size(), "%s", reason);
    KeyText(t, err);
  } else if (code == SSL_ERROR_SYSCALL && saved != 0) {
    ERR_clear_error();
    snprintf(err.data(), err.size(), "%s", strerror(saved));
  } else {
    ERR_clear_error();
    snprintf(err.data(), err.size(), "connection closed during the handshake");
  }
  return -1;
}

bool tls_peer_silent(const Transport* t) {
  if (t->tls == nullptr) return false;
  auto* bio = static_cast<const SocketBio*>(BIO_get_data(SSL_get_rbio(t->tls)));
  return bio != nullptr && bio->head_len == 0;
}

bool tls_peer_plain(const Transport* t) {
  if (t->tls == nullptr || SSL_is_server(t->tls)) return false;
  auto* bio = static_cast<const SocketBio*>(BIO_get_data(SSL_get_rbio(t->tls)));
  // Five bytes of a greeting are its beginning: the record header that
  // the handshake read, and no TLS record begins with a letter.
  char key[kSessionKeySize];
  return bio != nullptr && bio->head_len == kHeadSize &&
         parse_greeting(std::string_view(bio->head, kHeadSize), key) == 0;
}

int tls_handshake(Transport* t, int timeout_ms, std::span<char> err, int watch_fd) {
  int flags = fcntl(t->fd, F_GETFL);
  if (flags < 0 || fcntl(t->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    snprintf(err.data(), err.size(), "%s", strerror(errno));
    return -1;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int rc;
  for (;;) {
    short events = 0;
    rc = tls_handshake_step(t, &events, err);
    if (rc != 0) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) {
      snprintf(err.data(), err.size(), "no complete handshake within %g s",
               static_cast<double>(timeout_ms) / 1000.0);
      rc = -1;
      break;
    }
    pollfd p[2] = {{t->fd, events, 0}, {watch_fd, POLLIN, 0}};
    if (poll(p, watch_fd >= 0 ? 2 : 1, static_cast<int>(timeout_ms - spent)) < 0 &&
        errno != EINTR) {
      snprintf(err.data(), err.size(), "%s", strerror(errno));
      rc = -1;
      break;
    }
    if (watch_fd >= 0 && p[1].revents != 0) {
      snprintf(err.data(), err.size(), "the agent stops");
      rc = -1;
      break;
    }
  }
  fcntl(t->fd, F_SETFL, flags);
  return rc < 0 ? -1 : 0;
}

ssize_t tls_read(SSL* tls, std::span<char> out) {
  int want = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
  errno = 0;
  int n = SSL_read(tls, out.data(), want);
  return n > 0 ? n : TlsFailure(tls, n);
}

ssize_t tls_write(SSL* tls, std::string_view data) {
  if (data.empty()) return 0;
  int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  errno = 0;
  int n = SSL_write(tls, data.data(), want);
  if (n > 0) return n;
  ssize_t rc = TlsFailure(tls, n);
  if (rc == 0) {
    errno = EPIPE;
    return -1;
  }
  return rc;
}

const char* tls_version(const SSL* tls) { return SSL_get_version(tls); }

bool tls_pending(const SSL* tls) { return SSL_pending(tls) > 0; }

void tls_end(SSL* tls) {
  // One close_notify, not waiting for the peer's: the socket closes next.
  if (SSL_is_init_finished(tls)) SSL_shutdown(tls);
  ERR_clear_error();
  SSL_free(tls);
}

const char* transport_last_error() { return last_error; }

bool tls_built_in() { return true; }
