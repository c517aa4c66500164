// The TLS connection itself: the socket under it, the settings both ends
// share, the handshake's steps, reading and writing.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "transport/tls_client.h"
#include "transport/tls_handshake.h"
#include "transport/tls_internal.h"

namespace {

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
constexpr int kHeadSize = static_cast<int>(kRecordHeaderSize);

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

}  // namespace

void tls_library_reason(std::span<char> out, const char* fallback) {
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

// that a session of a few commands does not need.
SSL_CTX* tls_new_context(const SSL_METHOD* method) {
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

int tls_check_readable(const char* path, std::span<char> message) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(message.data(), message.size(), "cannot read %s: %s", path, strerror(errno));
    return -1;
  }
  close(fd);
  return 0;
}
int tls_begin(Transport* t, SSL_CTX* ctx, int fd, std::span<char> err) {
  t->fd = fd;
  t->tls = SSL_new(ctx);
  BIO* bio = t->tls != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) {
    tls_library_reason(err, "out of memory");
    SSL_free(t->tls);
    t->tls = nullptr;
    return -1;
  }
  BIO_set_data(bio, new SocketBio{fd, 0, {}});
  SSL_set_bio(t->tls, bio, bio);
  return 0;
}

std::string_view tls_first_bytes(const Transport* t) {
  auto* bio = static_cast<const SocketBio*>(BIO_get_data(SSL_get_rbio(t->tls)));
  if (bio == nullptr) return {};
  return std::string_view(bio->head, static_cast<std::size_t>(bio->head_len));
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
    tls_library_reason(reason, "protocol error");
    long verify = SSL_get_verify_result(t->tls);
    if (verify != X509_V_OK)
      snprintf(err.data(), err.size(), "%s: %s", reason, X509_verify_cert_error_string(verify));
    else
      snprintf(err.data(), err.size(), "%s", reason);
    if (SSL_is_server(t->tls))
      tls_server_refusal_text(t, err);
    else
      tls_client_refusal_text(t, err);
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
