#include "transport/transport.h"

#include <sys/socket.h>

#include "transport/tls_internal.h"

// The plain-text half; every TLS call lives in tls_io.cc (or, in a program
// built without TLS, in tls_none.cc, where no connection ever has `tls`).

ssize_t transport_read(Transport* t, std::span<char> out) {
  if (t->tls == nullptr) return recv(t->fd, out.data(), out.size(), 0);
  return tls_read(t->tls, out);
}

ssize_t transport_write(Transport* t, std::string_view data) {
  if (t->tls == nullptr) return send(t->fd, data.data(), data.size(), MSG_NOSIGNAL);
  return tls_write(t->tls, data);
}

bool transport_pending(const Transport* t) { return t->tls != nullptr && tls_pending(t->tls); }

const char* transport_protocol(const Transport* t) {
  return t->tls != nullptr ? tls_version(t->tls) : "plain text";
}

void transport_end(Transport* t) {
  if (t->tls == nullptr) return;
  tls_end(t->tls);
  t->tls = nullptr;
}
