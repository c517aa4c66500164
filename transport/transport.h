// One connection as the session and agentctl read and write it: a socket,
// with TLS over it or not. Past the handshake the callers cannot tell the
// two apart, so the protocol inside is the same byte for byte.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <span>
#include <string_view>

/// A connection. The socket belongs to whoever opened it; the transport
/// only borrows it and never closes it.
struct Transport {
  int fd = -1;
  /// TLS over `fd` from the start of a handshake on; null for plain text.
  SSL* tls = nullptr;
};

/// Reads what one receive brings (for TLS: one record's text), at most
/// `out.size()` bytes. Returns the count, 0 when the peer has ended the
/// connection, or -1 with errno set: EAGAIN when a non-blocking socket has
/// nothing yet, EPROTO for a TLS failure, else the socket's error.
ssize_t transport_read(Transport* t, std::span<char> out);

/// Writes `data` in one send (for TLS: one record). Returns the count
/// written, or -1 with errno set as for transport_read (EPIPE, ECONNRESET
/// when the peer has gone). Never raises SIGPIPE. After EAGAIN the same
/// data must be offered again.
ssize_t transport_write(Transport* t, std::string_view data);

/// The library's reason for the last TLS failure that transport_read or
/// transport_write reported as EPROTO ("tlsv13 alert certificate required").
const char* transport_last_error();

/// True when bytes already received wait to be read (TLS keeps what came
/// with a record it has read); a poll on the socket would not show them.
bool transport_pending(const Transport* t);

/// The protocol spoken: "TLSv1.3", "TLSv1.2", or "plain text".
const char* transport_protocol(const Transport* t);

/// Ends TLS on the connection, if any: says goodbye (close_notify) when the
/// handshake was complete, without waiting for the peer's, and frees the
/// TLS state. The socket stays open for its owner.
void transport_end(Transport* t);
