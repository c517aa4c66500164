/*
 * Prepares what a run needs before connecting: the --source address to bind, and the TLS client
 * context. Each returns 0 on success, or -1 with a message in err.
 */
#include "agentctl/target.h"

#include <cstdio>

#include "common/strings.h"

int source_address(const Options& opt, SockAddr* out, const SockAddr** use, std::span<char> err) {
  *use = nullptr;
  if (opt.source == nullptr) return 0;
  IpAddress a;
  if (address_parse(opt.source, &a) != 0) {
    char shown[kEchoSize];
    snprintf(err.data(), err.size(), "--source: '%s' is not an IPv4 or IPv6 address",
             echo_text(shown, opt.source));
    return -1;
  }
  // A mapped address is its IPv4 address, bound on an IPv4 socket.
  address_unmap(&a);
  // Port 0 leaves the choice of local port to the system.
  address_sockaddr(a, 0, out);
  *use = out;
  return 0;
}

int tls_context(const Options& opt, bool wanted, bool unpinned, const std::string& cert_file,
                const std::string& key_file, TlsContext* out, std::span<char> err) {
  if (!wanted) return 0;
  // A key file is passed only with a certificate; an empty cert_file means none.
  bool own = !cert_file.empty();
  out->ctx = tls_client_context(opt.ca_file, own ? cert_file.c_str() : nullptr,
                                own ? key_file.c_str() : nullptr, err, unpinned);
  return out->ctx != nullptr ? 0 : -1;
}
