// What the TLS files share among themselves and nobody else needs.
#pragma once

#include <openssl/ssl.h>
#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "transport/tls_sign.h"
#include "transport/transport.h"

/// The agent's context (null before tls_server_load).
SSL_CTX* tls_server_context();

/// The key file that tls_server_load found ("" before).
const char* tls_server_key_path();

/// The kind of `key`, kNone for a kind the agent does not serve (DSA,
/// RSA-PSS, SM2...).
TlsKeyKind tls_key_kind(const EVP_PKEY* key);

/// The TLS halves of transport_read, transport_write, transport_protocol
/// and transport_end, for a connection whose `tls` is set.
ssize_t tls_read(SSL* tls, std::span<char> out);
ssize_t tls_write(SSL* tls, std::string_view data);
const char* tls_version(const SSL* tls);
void tls_end(SSL* tls);

/// True when TLS holds application data already read from the socket.
bool tls_pending(const SSL* tls);

/// A context with the settings both ends share (TLS 1.2 and 1.3, modern
/// suites, no tickets or compression); null when the library fails.
SSL_CTX* tls_new_context(const SSL_METHOD* method);

/// Begins a connection of `ctx` on `fd` through the transport's socket
/// BIO. Returns 0, or -1 with the reason in `err`.
int tls_begin(Transport* t, SSL_CTX* ctx, int fd, std::span<char> err);

/// The oldest error of the library's queue as text (`fallback` when it is
/// empty), and the queue emptied.
void tls_library_reason(std::span<char> out, const char* fallback);

/// Checks that `path` can be opened for reading. Returns 0, or -1 with
/// the path and why in `message`.
int tls_check_readable(const char* path, std::span<char> message);

/// The length of a TLS record's header.
inline constexpr std::size_t kRecordHeaderSize = 5;

/// The first bytes the connection received, as many as a record header.
std::string_view tls_first_bytes(const Transport* t);

/// Adds to a failed handshake's `err` which key was refused, in place of
/// the library's bare "certificate rejected" or beside a CA's reason: the
/// server's side and the client's.
void tls_server_refusal_text(const Transport* t, std::span<char> err);
void tls_client_refusal_text(const Transport* t, std::span<char> err);
