#include "transport/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>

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

}  // namespace

ssize_t transport_read(Transport* t, std::span<char> out) {
  if (t->tls == nullptr) return recv(t->fd, out.data(), out.size(), 0);
  int want = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
  errno = 0;
  int n = SSL_read(t->tls, out.data(), want);
  return n > 0 ? n : TlsFailure(t->tls, n);
}

ssize_t transport_write(Transport* t, std::string_view data) {
  if (t->tls == nullptr) return send(t->fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (data.empty()) return 0;
  int want = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  errno = 0;
  int n = SSL_write(t->tls, data.data(), want);
  if (n > 0) return n;
  ssize_t rc = TlsFailure(t->tls, n);
  if (rc == 0) {
    errno = EPIPE;
    return -1;
  }
  return rc;
}

const char* transport_last_error() { return last_error; }

const char* transport_protocol(const Transport* t) {
  return t->tls != nullptr ? SSL_get_version(t->tls) : "plain text";
}

void transport_end(Transport* t) {
  if (t->tls == nullptr) return;
  // One close_notify, not waiting for the peer's: the socket closes next.
  if (SSL_is_init_finished(t->tls)) SSL_shutdown(t->tls);
  ERR_clear_error();
  SSL_free(t->tls);
  t->tls = nullptr;
}
