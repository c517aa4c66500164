// Turning the addresses of the command line into socket addresses.
#pragma once

#include <netinet/in.h>

#include <span>
#include <string>

#include "agentctl/args.h"
#include "common/address.h"
#include "transport/tls_client.h"

/// The local address of --source (port 0), IPv4 or IPv6, or null without
/// one. Returns 0, or -1 with the reason in `err` for a text that is no
/// address.
int source_address(const Options& opt, SockAddr* out, const SockAddr** use, std::span<char> err);

/// The family the agent's address must have to be reached from `source`
/// (null: any, AF_UNSPEC).
inline int source_family(const SockAddr* source) {
  return source != nullptr ? source->sa.sa_family : AF_UNSPEC;
}

/// The port for a host that names none: -p, or the agent's default.
inline int default_port(const Options& opt) { return opt.port > 0 ? opt.port : kDefaultPort; }

/// The TLS context of a run, freed with its holder; null for plain text.
struct TlsContext {
  SSL_CTX* ctx = nullptr;
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() { tls_context_free(ctx); }
};

/// Fills `out`, when `wanted`, with a context that checks agents against
/// --ca (or, when `unpinned`, the system's store: a run whose agents all
/// have pins reads no store) and presents the manager's `cert_file` and
/// `key_file` ("" for none). Returns 0, or -1 with the file and the reason
/// in `err`.
int tls_context(const Options& opt, bool wanted, bool unpinned, const std::string& cert_file,
                const std::string& key_file, TlsContext* out, std::span<char> err);
