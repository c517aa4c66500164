// What the TLS files share among themselves and nobody else needs.
#pragma once

#include <openssl/types.h>

#include "transport/tls_sign.h"

/// The agent's context (null before tls_server_load).
SSL_CTX* tls_server_context();

/// The key file that tls_server_load found ("" before).
const char* tls_server_key_path();

/// The kind of `key`, kNone for a kind the agent does not serve (DSA,
/// RSA-PSS, SM2...).
TlsKeyKind tls_key_kind(const EVP_PKEY* key);
