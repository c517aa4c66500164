// What the TLS files share among themselves and nobody else needs.
#pragma once

#include <openssl/types.h>

/// The agent's context (null before tls_server_load).
SSL_CTX* tls_server_context();

/// The key file that tls_server_load found ("" before).
const char* tls_server_key_path();
